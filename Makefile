# Set-up, build, serve and test. Every entry point runs set-up first, so a
# fresh Debian 12 machine needs nothing but these commands.
BUILD ?= build
SAN_BUILD ?= build-sanitize
CLANG_BUILD ?= build-clang
JOBS ?= $(shell nproc)
# Extra configure options, e.g. CMAKE_ARGS=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON (CI).
CMAKE_ARGS ?=

.PHONY: setup setup-serve build test test-cpp test-node test-web test-sanitize test-clang serve bench fuzz clean

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: setup $(BUILD)/build.ninja
	scripts/web-build
	cmake --build $(BUILD) -j $(JOBS)

test: build
	$(MAKE) --no-print-directory test-cpp test-node test-web

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-node:
	scripts/node-tests $(BUILD)

test-web:
	scripts/web-tests $(BUILD)

test-sanitize: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) --timeout 900

# The CRDT library on its own, built by clang (19: libstdc++ 12's <expected> needs it), warnings as errors.
test-clang: setup
	cmake -S crdt -B $(CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build $(CLANG_BUILD) -j $(JOBS)
	ctest --test-dir $(CLANG_BUILD) --output-on-failure -j $(JOBS) --timeout 600

# Serving needs the programs and the front-end only; make test builds the rest.
# Ports: VANTRY_HTTP_PORT, VANTRY_WS_PORT; other server options: ARGS="--no-mdns".
serve: setup-serve $(BUILD)/build.ninja
	scripts/web-build
	cmake --build $(BUILD) -j $(JOBS) --target programs
	scripts/serve $(BUILD) $(ARGS)

setup-serve:
	@scripts/setup serve

bench: build
	scripts/bench $(BUILD)

fuzz: setup
	scripts/fuzz

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(CLANG_BUILD)

// What the host's fuzz targets share: the check that stops a run, and helpers
// to feed a reader that takes a file or a coroutine body source.
// host/tests/fuzz/host_fuzz_regressions_test.cpp defines VANTRY_FUZZ_CHECK as
// a test expectation and replays each corpus through the same entry functions.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#ifndef VANTRY_FUZZ_CHECK
#define VANTRY_FUZZ_CHECK(cond)        \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)
#endif

namespace vantry_fuzz {

// The input as a file in memory, named by a path the readers can open.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
        VANTRY_FUZZ_CHECK(fd_ >= 0);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            VANTRY_FUZZ_CHECK(n > 0);
            done += static_cast<std::size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// Runs one coroutine to its end on an io_context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace vantry_fuzz

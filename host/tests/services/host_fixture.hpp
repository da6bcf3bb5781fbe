// A started host on free ports for tests: a temporary office and web root.
#pragma once

#include "services/host.hpp"
#include "http_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace vantry_test {

namespace fs = std::filesystem;

// Builds the surroundings the host tests run in, all below one temporary directory with a random
// part in its name, so that parallel runs do not meet. make_web_root fills in small static files,
// Office opens an office directory, and StartedHost joins both with a runtime and a running host,
// which it stops before deleting the files.
inline fs::path temp_dir(std::string_view tag) {
    std::random_device rd;
    fs::path p = fs::temp_directory_path() / fmt::format("vantry-{}-{:x}", tag, rd());
    fs::create_directories(p);
    return p;
}

inline void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A file that is missing or cannot be opened reads as an empty string.
inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The web root: index.html, 200.html, app.js and a directory with its index.
inline fs::path make_web_root(const fs::path& base) {
    fs::path root = base / "web";
    write_file(root / "index.html", "<h1>index</h1>");
    write_file(root / "200.html", "<h1>app shell</h1>");
    write_file(root / "app.js", "console.log(1)");
    write_file(root / "manual" / "index.html", "<h1>manual</h1>");
    return root;
}

struct Office {
    explicit Office(const fs::path& dir, std::string_view name = "Test office")
        : handle(std::move(*vantry_host::office::open_office_dir(dir, name))) {}
    vantry_host::office::OfficeHandle handle;
};

class StartedHost {
public:
    explicit StartedHost(std::string_view tag = "host")
        : rt(4, 4), base(temp_dir(tag)), web_root(make_web_root(base)),
          state(vantry_host::host::new_host_state(rt.executor(), rt.blocking_executor())),
          office(base / "office") {
        // Port 0 without strict mode takes free ports; served then holds the real ones.
        auto s = vantry_host::host::start_host_blocking(web_root, *state, office.handle, 0, 0, false);
        if (!s) throw std::runtime_error(s.error().text());
        served = *s;
    }
    ~StartedHost() {
        // The host is stopped while the runtime, state and office still exist, and before its
        // files are removed.
        vantry_host::host::stop_host_blocking(*state);
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    std::uint16_t port() const { return served.http_port; }
    fs::path office_dir() const { return served.office_dir; }

    // The order of these members matters: each is built from those above it, and destruction runs
    // the other way, so the runtime goes last.
    vantry_host::Runtime rt;
    fs::path base;
    fs::path web_root;
    std::unique_ptr<vantry_host::host::HostState> state;
    Office office;
    vantry_host::host::ServedOffice served;
};

}  // namespace vantry_test

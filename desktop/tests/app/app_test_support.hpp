// Temporary directories, a log capture and a ServerState for the app's tests.
#pragma once

#include "app/server_state.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace app_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vantry-app-XXXXXX").string();
        // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
        char* made = ::mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        // Links in the temporary path are resolved, so that tests can compare with paths the code
        // has resolved.
        path_ = fs::canonical(made);
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken away rights on the directory; the owner gets them back first. The
        // error codes keep the destructor from throwing.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A missing file reads as an empty string, not as an error.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct LogLine {
    vantry_host::log::Level level;
    std::string target;
    std::string message;
};

class LogCapture : public vantry_host::log::Logger {
public:
    bool enabled(vantry_host::log::Level, std::string_view) const override { return true; }
    void log(const vantry_host::log::Record& r) override {
        std::lock_guard lock(m);
        // The record's text is copied, so a line stays valid after the call that logged it.
        lines.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::vector<LogLine> take() {
        std::lock_guard lock(m);
        // Hands out the lines and leaves the list empty, so the next take() sees only newer ones.
        return std::exchange(lines, {});
    }
    std::mutex m;
    std::vector<LogLine> lines;
};

// Installs a capture for the test's life.
struct ScopedLogCapture {
    ScopedLogCapture() : capture(std::make_shared<LogCapture>()) { vantry_host::log::set_logger(capture); }
    // Clears the logger rather than restoring an earlier one, so captures do not nest.
    ~ScopedLogCapture() { vantry_host::log::set_logger(nullptr); }
    std::shared_ptr<LogCapture> capture;
};

// A ServerState with its own small runtime; `with_paths` stores app paths
// under `data_dir`.
struct StateFixture {
    StateFixture()
        : runtime(1, 1),
          state(vantry_host::host::new_host_state_fixed_list(runtime.executor(), runtime.blocking_executor())) {}
    // The runtime stops while state still exists; state is then destroyed before runtime, being
    // declared after it.
    ~StateFixture() { runtime.shutdown(); }
    void with_paths(const fs::path& data_dir, const fs::path& web_dir = {}) {
        state.paths.set({data_dir / "offices.json", data_dir, web_dir});
    }
    vantry_host::Runtime runtime;
    app_lib::ServerState state;
};

}  // namespace app_test

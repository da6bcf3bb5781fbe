// Shared helpers of the export tests: a scratch directory and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace export_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // Two random numbers in the name keep test processes that run side by side out of each
        // other's directory.
        path_ = fs::temp_directory_path() / ("vantry-export-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overloads report failure without throwing, as an exception leaving a
        // destructor would end the whole test run.
        std::error_code ec;
        // Tests take permissions away; give them back so the tree can go.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // A directory gets its permissions back while the iterator stands on it, before
            // increment tries to open it and go down.
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& s) const { return path_ / s; }

private:
    fs::path path_;
};

// Missing parent directories are created and an existing file is replaced. The stream closes on
// return, so a following read sees the whole content.
inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that can't be opened yields an empty string, the same as an empty file.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names directly inside a directory, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    // A directory that is missing or can't be read gives an empty list instead of an exception.
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        out.push_back(it->path().filename().string());
    }
    // Directory order is unspecified, so tests can compare the list only once it is sorted.
    std::sort(out.begin(), out.end());
    return out;
}

// Holds its own strings, so a line stays readable after the log call has returned.
struct LogLine {
    vantry_host::log::Level level;
    std::string target;
    std::string message;
};

class CaptureLog : public vantry_host::log::Logger {
public:
    bool enabled(vantry_host::log::Level, std::string_view) const override { return true; }
    void log(const vantry_host::log::Record& r) override {
        // The lock lets code under test log from other threads while the test reads; lines() hands
        // out a copy for the same reason.
        std::lock_guard lock(m_);
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    mutable std::mutex m_;
    std::vector<LogLine> lines_;
};

// Installs a capturing logger for the scope.
class ScopedCapture {
public:
    ScopedCapture() : log_(std::make_shared<CaptureLog>()) { vantry_host::log::set_logger(log_); }
    // The logger is reset to null, not to the one installed before, so captures must not be
    // nested: the end of an inner one also stops the outer one.
    ~ScopedCapture() { vantry_host::log::set_logger(nullptr); }
    std::vector<LogLine> lines() const { return log_->lines(); }

private:
    std::shared_ptr<CaptureLog> log_;
};

}  // namespace export_test

// A logger that keeps every record, for tests that check log lines.
#pragma once

#include "log/log.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantry_test {

// The strings are copies, so a line does not depend on the lifetime of the record it came from.
struct CapturedLine {
    vantry_host::log::Level level;
    std::string target;
    std::string message;
};

class CaptureLogger : public vantry_host::log::Logger {
public:
    explicit CaptureLogger(vantry_host::log::Level max = vantry_host::log::Level::Trace) : max_(max) {}
    // A level passes when it compares no greater than max_. log() does not repeat this test: a
    // record handed to it directly is kept whatever its level.
    bool enabled(vantry_host::log::Level level, std::string_view) const override { return level <= max_; }
    void log(const vantry_host::log::Record& r) override {
        std::lock_guard lock(mu_);
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    // Returns a copy made under the lock, so a test can walk it while server threads go on
    // logging.
    std::vector<CapturedLine> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::vector<std::string> messages_of(std::string_view target) const {
        std::vector<std::string> out;
        // lines() takes the lock itself; holding mu_ here as well would deadlock, as the mutex is
        // not recursive.
        for (auto& l : lines()) if (l.target == target) out.push_back(l.message);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    vantry_host::log::Level max_;
    mutable std::mutex mu_;
    std::vector<CapturedLine> lines_;
};

// Installs a CaptureLogger for the lifetime of the object.
class ScopedCapture {
public:
    explicit ScopedCapture(vantry_host::log::Level max = vantry_host::log::Level::Trace)
        : logger_(std::make_shared<CaptureLogger>(max)) {
        vantry_host::log::set_logger(logger_);
    }
    // Installs null, not the logger that was there before, so the end of an inner capture also
    // ends an outer one.
    ~ScopedCapture() { vantry_host::log::set_logger(nullptr); }
    CaptureLogger& operator*() { return *logger_; }
    CaptureLogger* operator->() { return logger_.get(); }

private:
    std::shared_ptr<CaptureLogger> logger_;
};

}  // namespace vantry_test

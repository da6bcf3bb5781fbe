/*
 * Keeps one process-wide logger in an atomic slot and passes records to it. The slot starts with a
 * stderr logger and is never null, so callers use it unchecked. Replacing the logger is possible
 * while other threads write.
 */
#include "log/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vantry_host::log {
namespace {

// Until a program installs its own: info and above, one line each on stderr.
class DefaultLogger final : public Logger {
public:
    bool enabled(Level level, std::string_view) const override { return level <= Level::Info; }
    void log(const Record& r) override {
        // Held over print and flush so that lines from several threads do not mix.
        std::lock_guard lock(mutex_);
        fmt::print(stderr, "{:<5} {}: {}\n", level_name(r.level), r.target, r.message);
        std::fflush(stderr);
    }

private:
    std::mutex mutex_;
};

std::shared_ptr<Logger> default_logger() {
    static auto logger = std::make_shared<DefaultLogger>();
    return logger;
}

// Built on first use, so logging works even during static initialisation.
std::atomic<std::shared_ptr<Logger>>& slot() {
    static std::atomic<std::shared_ptr<Logger>> s{default_logger()};
    return s;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

void set_logger(std::shared_ptr<Logger> logger) {
    slot().store(logger ? std::move(logger) : default_logger());
}

std::shared_ptr<Logger> current_logger() { return slot().load(); }

bool enabled(Level level, std::string_view target) { return slot().load()->enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
    // One copy serves both calls and keeps the logger alive if set_logger replaces it meanwhile.
    auto logger = slot().load();
    if (!logger->enabled(level, target)) return;
    logger->log(Record{level, target, message});
}

}  // namespace vantry_host::log

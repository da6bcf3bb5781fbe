/*
 * Builds a whole log line first, then writes and flushes it to standard error under one
 * process-wide mutex, so that lines logged by several threads do not run into each other.
 */
#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vantry_desktop {

void write_log_line(std::string_view level, std::string_view target, std::string_view message) {
    static std::mutex m;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = fmt::format("{} {:<5} {}: {}\n", stamp, level, target, message);
    std::lock_guard lock(m);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace vantry_desktop

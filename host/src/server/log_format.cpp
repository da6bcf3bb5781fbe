/*
 * Builds the server's log lines, with a UTC time and level for files and terminals or a priority
 * prefix for the journal, and detects whether standard error leads to that journal.
 */
#include "server/log_format.hpp"

#include "server/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace vantry_server {

using vantry_host::log::Level;

// Second 0 gives 1970-01-01T00:00:00Z. Years outside 0 to 9999 give an empty text, which keeps the
// year at four digits.
std::string log_timestamp(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return {};
    long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (year < 0 || year > 9999) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void log_line_format(LineForm form, Level level, std::string_view message,
                     fmt::memory_buffer& out) {
    if (form == LineForm::Journal) {
        // The journal reads the number as a syslog priority and adds its own time, so neither time
        // nor level name is written. Debug and Trace share <7>, the lowest priority.
        std::string_view prefix = "<6>";
        switch (level) {
            case Level::Error: prefix = "<3>"; break;
            case Level::Warn: prefix = "<4>"; break;
            case Level::Info: prefix = "<6>"; break;
            case Level::Debug:
            case Level::Trace: prefix = "<7>"; break;
        }
        fmt::format_to(std::back_inserter(out), "{}{}\n", prefix, message);
        return;
    }
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    fmt::format_to(std::back_inserter(out), "{} {:<5} {}\n", log_timestamp(secs),
                   vantry_host::log::level_name(level), message);
}

// The variable holds "device:inode", such as "8:1234". Child processes inherit it even when their
// standard error is redirected, so both numbers must match the open descriptor; a missing or
// malformed value means no.
bool stderr_is_journal() {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) return false;
    std::string_view text(value);
    if (!is_valid_utf8(text)) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto dev = parse_u64_plus(text.substr(0, colon));
    auto ino = parse_u64_plus(text.substr(colon + 1));
    if (!dev || !ino) return false;
    return *dev == static_cast<std::uint64_t>(st.st_dev) &&
           *ino == static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace vantry_server

/*
 * Decides which log records pass and writes them to standard error or a rotating file.
 * LogFilter::parse turns text such as "warn,net=debug" into directives, and enabled picks the one
 * that decides for a target. ServerLogger::log does not consult the filter itself, so callers must
 * ask enabled first. Its mutex keeps lines from different threads apart.
 */
#include "server/log_setup.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vantry_server {

using vantry_host::log::Level;

namespace {

// The name may be in upper or lower case. enabled compares these numbers with Level cast to int,
// so the two scales must stay in step.
std::optional<int> level_of(std::string_view name) {
    auto eq = [&](std::string_view w) {
        if (w.size() != name.size()) return false;
        for (std::size_t i = 0; i < w.size(); ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != w[i]) return false;
        }
        return true;
    };
    if (eq("off")) return 0;
    if (eq("error")) return 1;
    if (eq("warn")) return 2;
    if (eq("info")) return 3;
    if (eq("debug")) return 4;
    if (eq("trace")) return 5;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Faulty directives are skipped with a warning and the others still apply. "warn,net=debug" gives
// a bare level 2 and level 4 for "net", with a maximum of 4.
LogFilter LogFilter::parse(std::string_view text, std::vector<std::string>* warnings) {
    LogFilter f;
    if (trim(text).empty()) {
        // Set but empty: errors only.
        f.directives_.push_back({std::nullopt, 1});
        f.max_level_ = 1;
        return f;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string_view part =
            trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                    : comma - start));
        // Going one past the size ends the loop after the last part. The loop test admits start ==
        // size, so "info," yields one more, empty part, which is skipped.
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;
        auto warn = [&](std::string_view why) {
            if (warnings) warnings->push_back(fmt::format("Ignoring the log directive '{}': {}", part, why));
        };
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto lvl = level_of(part)) {
                f.directives_.push_back({std::nullopt, *lvl});
            } else {
                warn("not a level (off, error, warn, info, debug or trace), nor a target=level");
            }
            continue;
        }
        std::string_view target = trim(part.substr(0, eq));
        std::string_view level = trim(part.substr(eq + 1));
        auto lvl = level_of(level);
        if (target.empty() || !lvl || level.find('=') != std::string_view::npos) {
            warn("a directive is a level, or a target, \"=\" and a level");
            continue;
        }
        f.directives_.push_back({std::string(target), *lvl});
    }
    // The highest level of all directives lets enabled turn away more detailed records without
    // searching the list.
    for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
    return f;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    int want = static_cast<int>(level);
    if (want > max_level_) return false;
    const Directive* best = nullptr;
    const Directive* bare = nullptr;
    for (const auto& d : directives_) {
        if (!d.target) {
            bare = &d;  // the last bare level counts
            continue;
        }
        // The longest matching target wins, and the later one on a tie. The match is a plain text
        // prefix, so "net" also covers "network".
        if (target.starts_with(*d.target) && (best == nullptr || d.target->size() >= best->target->size()))
            best = &d;
    }
    const Directive* decides = best ? best : bare;
    // A matching target outranks the bare level even when it is stricter. With neither, as for
    // target "db" under "net=debug", the record is refused.
    return decides != nullptr && want <= decides->level;
}

// Unset means "info", but a variable set to nothing is passed on as it is, and parse then allows
// errors only.
std::string log_filter_text() {
    const char* v = std::getenv(kLogFilterVariable);
    return v == nullptr ? std::string("info") : std::string(v);
}

LogStyle read_log_style() {
    const char* v = std::getenv(kLogStyleVariable);
    if (v == nullptr) return LogStyle::Auto;
    std::string_view s(v);
    if (s == "always") return LogStyle::Always;
    if (s == "never") return LogStyle::Never;
    return LogStyle::Auto;
}

ServerLogger::ServerLogger(LogFilter filter, LineForm form) : filter_(std::move(filter)), form_(form) {}

ServerLogger::ServerLogger(LogFilter filter, RotatingLogFile file)
    : filter_(std::move(filter)), form_(LineForm::Timestamped), file_(std::move(file)) {}

bool ServerLogger::enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
}

// The line is formatted before the lock is taken, so threads wait for each other only while
// writing.
void ServerLogger::log(const vantry_host::log::Record& record) {
    fmt::memory_buffer line;
    try {
        log_line_format(form_, record.level, record.message, line);
    } catch (...) {
        return;  // a record that cannot be formatted is dropped
    }
    std::string_view rest(line.data(), line.size());
    std::lock_guard lock(mutex_);
    // A write may take only part of the line, so the loop sends the rest while still holding the
    // lock. Interrupted writes are retried; another error, or a write of 0 bytes, gives up the
    // remainder instead of looping forever.
    while (!rest.empty()) {
        if (file_) {
            auto w = rotating_log_write(*file_, rest);
            if (!w) {
                if (w.error() == std::errc::interrupted) continue;
                return;
            }
            if (*w == 0) return;
            rest.remove_prefix(*w);
        } else {
            ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (w == 0) return;
            rest.remove_prefix(static_cast<std::size_t>(w));
        }
    }
}

}  // namespace vantry_server

/*
 * Gathers what the process can learn about itself at start and turns it into the app's logging,
 * its paths and the office to open. current_setup_facts runs first and only reads; setup_app then
 * takes those facts, installs the logger and fills the shared state. From then on log records
 * arrive through AppLogger::log, where one mutex guards the output stream and the rotating file.
 */
#include "setup_hook.hpp"

#include "app_paths.hpp"
#include "host_api.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace app_lib {

namespace fs = std::filesystem;
using vantry_host::log::Level;

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                            std::string_view message) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // Filled into a local tm, so threads that format at the same time share no buffer; log calls
    // this before it takes its lock.
    gmtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0: tm_year 126 with tm_mon 0 prints as 2026-01.
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, vantry_host::log::level_name(level),
                       message);
}

std::expected<std::shared_ptr<AppLogger>, std::string> AppLogger::open(std::optional<fs::path> log_dir,
                                                                       std::FILE* out, std::uint64_t max_bytes) {
    // The constructor is private, so make_shared could not reach it.
    std::shared_ptr<AppLogger> logger(new AppLogger());
    logger->out_ = out;
    // Without a directory file_ stays empty and log writes to the stream alone.
    if (log_dir) {
        if (auto made = vantry_host::office::create_dir_all(*log_dir); !made) {
            return std::unexpected(fmt::format("Cannot make the log directory {}: {}", log_dir->string(),
                                               made.error().text()));
        }
        fs::path file = *log_dir / std::string(kLogFileName);
        auto opened = vantry_host::log::RotatingLogFile::open(file, max_bytes, ".old");
        if (!opened) {
            return std::unexpected(fmt::format("Cannot open the log file {}: {}", file.string(), opened.error().message()));
        }
        logger->file_.emplace(std::move(*opened));
    }
    return logger;
}

AppLogger::~AppLogger() = default;

bool AppLogger::enabled(Level level, std::string_view) const { return level <= Level::Info; }

void AppLogger::log(const vantry_host::log::Record& record) {
    if (!enabled(record.level, record.target)) return;
    std::string line = format_log_line(std::chrono::system_clock::now(), record.target, record.level, record.message);
    line += '\n';
    // Held over both writes, so lines of different threads stay whole and keep the same order in
    // the stream and the file.
    std::lock_guard lock(m_);
    if (out_) {
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }
    if (!file_) return;
    // A single line longer than the limit is cut to it.
    std::string_view rest(line.data(), std::min<std::uint64_t>(line.size(), file_->limit()));
    // A write may take only part of the line. An interrupted one is tried again; another error or
    // a count of zero drops the rest, which also keeps this from looping for ever.
    while (!rest.empty()) {
        auto w = vantry_host::log::rotating_log_write(*file_, rest);
        if (!w) {
            if (w.error() == std::errc::interrupted) continue;
            return;
        }
        if (*w == 0) return;
        rest.remove_prefix(*w);
    }
}

SetupFacts current_setup_facts() {
    SetupFacts facts;
    facts.home = vantry_host::office::home_dir();
    facts.web_dir = resolve_web_dir();
    // The arguments as the kernel holds them: NUL-separated raw bytes.
    if (auto cmdline = vantry_host::office::read_file("/proc/self/cmdline")) {
        // "app\0/x\0" gives "app" and "/x": the last NUL leaves nothing over, so no empty argument
        // is added at the end, while an empty one in the middle is kept.
        std::string_view rest = *cmdline;
        while (!rest.empty()) {
            auto end = rest.find('\0');
            facts.args.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return facts;
}

std::expected<std::optional<fs::path>, std::string> setup_app(ServerState& state, const SetupFacts& facts) {
    auto logger = AppLogger::open(app_log_dir(facts.home));
    // Returns before the logger or the paths are set, so a failed set-up leaves both as they were.
    if (!logger) return std::unexpected(logger.error());
    vantry_host::log::set_logger(*logger);
    state.paths.set(make_app_paths(facts.home, facts.web_dir));
    return office_argument(facts.args);
}

}  // namespace app_lib

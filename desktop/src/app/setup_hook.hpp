// The set-up hook: the app's logging, its paths and the office the command
// line names.
#pragma once

#include "server_state.hpp"

#include "log/log.hpp"
#include "log/rotating_file.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

inline constexpr std::uint64_t kLogFileMaxBytes = 5'000'000;
inline constexpr std::string_view kLogFileName = "Vantry.log";

// "[2026-01-31][09:05:07][target][INFO] message", time in UTC.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            vantry_host::log::Level level, std::string_view message);

// Records at info and above, to standard output and to a file in the log
// directory. A file that would pass the limit is moved to "<name>.old" (one
// old file kept) and a new one begun.
class AppLogger final : public vantry_host::log::Logger {
public:
    // Creates the log directory and opens the file; its error when it cannot.
    static std::expected<std::shared_ptr<AppLogger>, std::string> open(
        std::optional<std::filesystem::path> log_dir, std::FILE* out = stdout,
        std::uint64_t max_bytes = kLogFileMaxBytes);
    ~AppLogger() override;

    bool enabled(vantry_host::log::Level level, std::string_view target) const override;
    void log(const vantry_host::log::Record& record) override;

private:
    AppLogger() = default;

    std::mutex m_;
    std::FILE* out_ = nullptr;
    std::optional<vantry_host::log::RotatingLogFile> file_;
};

struct SetupFacts {
    std::optional<std::filesystem::path> home;
    std::filesystem::path web_dir;
    std::vector<std::string> args;  // program name first
};

// This process's home, web directory and raw arguments.
SetupFacts current_setup_facts();

// Installs the logger, stores the app paths (a second call keeps the first
// ones) and answers the office the arguments name. An error is fatal.
std::expected<std::optional<std::filesystem::path>, std::string> setup_app(ServerState& state,
                                                                          const SetupFacts& facts);

}  // namespace app_lib

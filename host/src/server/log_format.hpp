// The server's log lines (timestamped or journal form) and its rotating log file.
#pragma once

#include "log/log.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace vantry_server {

enum class LineForm { Timestamped, Journal };

// Appends the record's whole line, line end included, to the buffer.
void log_line_format(LineForm form, vantry_host::log::Level level, std::string_view message,
                     fmt::memory_buffer& out);

// The UTC timestamp of the timestamped form, empty when the time cannot be shown.
std::string log_timestamp(std::int64_t unix_seconds);

// Whether standard error is the service journal named by JOURNAL_STREAM.
bool stderr_is_journal();

inline constexpr std::uint64_t kLogFileLimit = 5'000'000;

// The file sink: renames the file to "<name>.1" before a write would take it
// past the limit, and starts a new one.
class RotatingLogFile {
public:
    RotatingLogFile(std::filesystem::path path, std::uint64_t written, std::uint64_t limit, int fd);
    RotatingLogFile(RotatingLogFile&& other) noexcept;
    RotatingLogFile& operator=(RotatingLogFile&&) = delete;
    RotatingLogFile(const RotatingLogFile&) = delete;
    ~RotatingLogFile();

    // Creates missing parent directories, opens the file for appending and
    // counts from its size.
    static std::expected<RotatingLogFile, std::error_code> open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t written() const { return written_; }
    std::uint64_t limit() const { return limit_; }
    int fd() const { return fd_; }

private:
    friend std::expected<std::size_t, std::error_code> rotating_log_write(RotatingLogFile& file,
                                                                          std::string_view bytes);
    std::filesystem::path path_;
    std::uint64_t written_;
    std::uint64_t limit_;
    int fd_;
};

// One write call; the caller repeats with the rest after a short write.
std::expected<std::size_t, std::error_code> rotating_log_write(RotatingLogFile& file,
                                                               std::string_view bytes);

}  // namespace vantry_server

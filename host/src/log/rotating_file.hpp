// A log file that keeps one older sibling: the sink of the server's
// --log-file and of the desktop app's log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vantry_host::log {

inline constexpr std::uint64_t kLogFileLimit = 5'000'000;

// Renames the file to "<name><rotated_suffix>" before a write would take it
// past the limit, and starts a new one.
class RotatingLogFile {
public:
    RotatingLogFile(std::filesystem::path path, std::uint64_t written, std::uint64_t limit, int fd,
                    std::string rotated_suffix = ".1");
    RotatingLogFile(RotatingLogFile&& other) noexcept;
    RotatingLogFile& operator=(RotatingLogFile&&) = delete;
    RotatingLogFile(const RotatingLogFile&) = delete;
    ~RotatingLogFile();

    // Creates missing parent directories, opens the file for appending and
    // counts from its size.
    static std::expected<RotatingLogFile, std::error_code> open(const std::filesystem::path& path,
                                                                std::uint64_t limit = kLogFileLimit,
                                                                std::string rotated_suffix = ".1");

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
    std::string rotated_suffix_;
};

// One write call; the caller repeats with the rest after a short write.
std::expected<std::size_t, std::error_code> rotating_log_write(RotatingLogFile& file,
                                                               std::string_view bytes);

}  // namespace vantry_host::log

// The server's log lines (timestamped or journal form) and its rotating log file.
#pragma once

#include "log/log.hpp"
#include "log/rotating_file.hpp"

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

// The file sink lives in the log layer, which the desktop app's log shares.
using vantry_host::log::kLogFileLimit;
using vantry_host::log::RotatingLogFile;
using vantry_host::log::rotating_log_write;

}  // namespace vantry_server

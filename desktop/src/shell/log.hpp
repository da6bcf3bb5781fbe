// Log lines of the desktop program on standard error: a UTC time stamp, the
// level in five columns and the message.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace vantry_desktop {

void write_log_line(std::string_view level, std::string_view target, std::string_view message);

template <typename... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write_log_line("INFO", target, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write_log_line("WARN", target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vantry_desktop

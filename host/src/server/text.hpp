// Small text helpers of the server program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry_server {

bool is_valid_utf8(std::string_view text);

// The text without Unicode white space at either end; expects valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// An unsigned 64-bit decimal: digits only, one leading "+" allowed, not empty.
std::optional<std::uint64_t> parse_u64_plus(std::string_view text);

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vantry_server

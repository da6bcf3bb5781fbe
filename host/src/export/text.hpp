// Text helpers of the export: UTF-8 walking, Unicode white space, lower-case
// forms and path texts. Exports and file names are built from what people
// typed, so every helper accepts any bytes and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantry_host::backup {

// The program version written into the JSON documents.
inline constexpr std::string_view kAppVersion = "1.7.1";

// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Decodes the code point at `pos`, advancing it. Invalid bytes decode as
// U+FFFD one byte at a time, so every input makes progress.
char32_t next_code_point(std::string_view s, std::size_t& pos);

bool is_valid_utf8(std::string_view s);
// Invalid byte sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// White space (White_Space property) removed from both ends / from the end.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);

// The full Unicode lower-case mapping (U+0130 and the final sigma included).
std::string unicode_lower(std::string_view s);
// A-Z lowered, every other byte kept: for names that protocols compare without case.
std::string ascii_lower(std::string_view s);

// Number of code points.
std::size_t code_point_count(std::string_view s);
// The first `n` code points.
std::string_view first_code_points(std::string_view s, std::size_t n);
// The longest prefix of at most `max_bytes` bytes that ends on a code point boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);

// 1 to 64 characters of [0-9a-z]: folder, media and office ids.
bool is_plain_id(std::string_view s);

// A path written as text, non-UTF-8 bytes replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace vantry_host::backup

#pragma once
// The model counts in UTF-16 code units like JavaScript; the wire carries UTF-8.
#include <string>
#include <string_view>

namespace crdt::detail {

// Input must be valid UTF-8.
std::u16string utf8_to_utf16(std::string_view s);
// Lone surrogates become U+FFFD, as TextEncoder does.
std::string utf16_to_utf8(std::u16string_view s);
void append_utf8(std::string& out, std::u16string_view s);

}  // namespace crdt::detail

/*
 * Checks, trims, parses and repairs text, with one strict UTF-8 decoder underneath everything
 * except the number parser. The decoder looks at the front of a view and reports how many bytes
 * form a valid character, and its callers advance by that length. A length of 0 means invalid or
 * empty input, and each caller decides what that means for it. No state is kept, and the trimmed
 * view points into the caller's own bytes.
 */
#include "server/text.hpp"

#include <charconv>

namespace vantry_server {
namespace {

// Length of the valid UTF-8 sequence at the start of s, 0 when invalid.
std::size_t sequence_length(std::string_view s, char32_t* out) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        if (out) *out = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        // C0 and C1 are not accepted as first bytes, since they could only encode values below
        // 0x80 in two bytes.
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Refuses values written with more bytes than they need, values above 0x10FFFF and surrogates:
    // E0 80 80 gives 0, below 0x800, and ED A0 80 gives 0xD800.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    if (out) *out = cp;
    return n;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t n = sequence_length(text, nullptr);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
    for (;;) {
        char32_t cp = 0;
        std::size_t n = sequence_length(text, &cp);
        if (n == 0 || !is_white_space(cp)) break;
        text.remove_prefix(n);
    }
    for (;;) {
        if (text.empty()) break;
        // The start of the last sequence: back over up to three continuation bytes.
        std::size_t start = text.size() - 1;
        for (int steps = 0;
             start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
             ++steps)
            --start;
        char32_t cp = 0;
        std::size_t n = sequence_length(text.substr(start), &cp);
        // The sequence must end exactly at the end of the text. For "a" followed by C2 A0, start
        // moves from 2 to 1, n is 2, and 1 + 2 equals the size 3, so the no-break space goes.
        if (n == 0 || start + n != text.size() || !is_white_space(cp)) break;
        text.remove_suffix(n);
    }
    return text;
}

std::optional<std::uint64_t> parse_u64_plus(std::string_view text) {
    // Only one sign is taken off, so "++1" fails the digit check below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Overflow ends here: 18446744073709551616 is one above the largest value and gives nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = sequence_length(bytes, nullptr);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so valid text right after a bad byte survives. A cut-off
            // E2 82 therefore gives two replacement characters.
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace vantry_server

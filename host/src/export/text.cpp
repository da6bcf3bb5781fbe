/*
 * Decodes UTF-8 and builds the trimming, counting, cutting and Unicode lower-casing of text on
 * that. next_code_point is the shared decoder: loops over code points call it going forward and
 * rely on its rule that a malformed byte yields U+FFFD and a step of one byte, so bad input still
 * reaches its end. Lower-casing adds a table of runs, which simple_lower searches by source and
 * is_lower_target by result.
 */
#include "export/text.hpp"

#include "json/reader.hpp"

#include <algorithm>
#include <array>

namespace vantry_host::backup {
namespace {

// Covers count code points, starting at first and stride apart, that share one signed delta. With
// first 0x100, stride 2 and delta 1, 0x102 maps to 0x103 while 0x101 is not in the run.
struct LowerRun {
    char32_t first;
    std::uint32_t count;
    std::uint32_t stride;
    std::int32_t delta;
};

constexpr LowerRun kLowerRuns[] = {
#include "export/lower_table.inc"
};

// The single-code-point mapping, or the code point itself.
char32_t simple_lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // Runs are sorted by their first code point.
    auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                               [](char32_t v, const LowerRun& r) { return v < r.first; });
    // Only the nearest run starting at or before c is consulted, so a code point hidden behind a
    // later run's start would not be found.
    if (it == std::begin(kLowerRuns)) return c;
    const LowerRun& r = *(it - 1);
    const char32_t off = c - r.first;
    if (off % r.stride != 0 || off / r.stride >= r.count) return c;
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
}

// Undoes each run's delta and tests whether the result is a member of that run. The table is
// ordered by source, not by target, so this has to scan it all.
bool is_lower_target(char32_t c) {
    for (const LowerRun& r : kLowerRuns) {
        const std::int64_t source = static_cast<std::int64_t>(c) - r.delta;
        // Skipping smaller sources keeps the unsigned subtraction below from wrapping.
        if (source < r.first) continue;
        const auto off = static_cast<std::uint64_t>(source - r.first);
        if (off % r.stride == 0 && off / r.stride < r.count) return true;
    }
    return false;
}

// Close enough to the Cased property for the final-sigma context.
bool is_cased(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return simple_lower(c) != c || is_lower_target(c);
}

// Characters that the final-sigma test looks through, such as apostrophes, full stops, soft
// hyphens and combining marks.
bool is_case_ignorable(char32_t c) {
    return c == 0x27 || c == 0x2E || c == 0x3A || c == 0xAD || c == 0x2019 ||
           (c >= 0x300 && c <= 0x36F);
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Needs pos < s.size(), and always advances pos by at least one. The bytes E2 82 AC start with cp
// 2, grow to 0x82 and end as 0x20AC, with pos moved by three.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 would decode to
    // 0, below the minimum 0x80, so each of its bytes becomes its own U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

using json::append_utf8;

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t before = pos;
        const char32_t c = next_code_point(s, pos);
        // A real U+FFFD takes three bytes; a replacement for a bad byte takes one.
        if (c == 0xFFFD && pos - before != 3) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) append_utf8(out, next_code_point(s, pos));
    return out;
}

std::string_view trim_unicode_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!is_unicode_space(next_code_point(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_unicode_end(std::string_view s) {
    // Walk forward, remembering where the last non-space code point ended.
    std::size_t pos = 0;
    // Stays 0 when everything is blank, which gives an empty view.
    std::size_t end = 0;
    while (pos < s.size()) {
        const char32_t c = next_code_point(s, pos);
        if (!is_unicode_space(c)) end = pos;
    }
    return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) { return trim_unicode_end(trim_unicode_start(s)); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Context matters only for capital sigma: at the end of a word it becomes U+03C2, elsewhere
// U+03C3. A sigma standing alone has no cased letter before it and so takes U+03C3.
std::string unicode_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    bool after_cased = false;  // a cased letter precedes, case-ignorables skipped
    while (pos < s.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(s, pos);
        if (c == 0xFFFD && pos - start == 1) {
            out.push_back(s[start]);  // keep bytes that are not UTF-8 as they are
            after_cased = false;
            continue;
        }
        // One code point becomes two here, which a table of single deltas cannot express.
        if (c == 0x130) {
            out += "i\xCC\x87";  // i and a combining dot above
        } else if (c == 0x3A3) {
            bool followed_by_cased = false;
            // Looks ahead with its own position, so the main loop still visits those characters.
            std::size_t look = pos;
            while (look < s.size()) {
                const char32_t n = next_code_point(s, look);
                if (is_case_ignorable(n)) continue;
                followed_by_cased = is_cased(n);
                break;
            }
            append_utf8(out, after_cased && !followed_by_cased ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, simple_lower(c));
        }
        // Ignorable characters leave the flag as it was, so a letter before an apostrophe still
        // counts for a sigma after it.
        if (!is_case_ignorable(c)) after_cased = is_cased(c);
    }
    return out;
}

// Each malformed byte counts as one, the same measure first_code_points uses, so lengths from the
// two can be combined.
std::size_t code_point_count(std::string_view s) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        next_code_point(s, pos);
        ++n;
    }
    return n;
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
    return s.substr(0, pos);
}

// Keeps the last boundary that fits: "a" followed by a two-byte letter, cut to 2 bytes, leaves
// "a".
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t pos = 0;
    std::size_t keep = 0;
    while (pos < s.size()) {
        next_code_point(s, pos);
        if (pos > max_bytes) break;
        keep = pos;
    }
    return s.substr(0, keep);
}

// Capitals, dots, slashes and non-ASCII bytes all fail, as does an empty id; parse_media_ref
// relies on this for both ids.
bool is_plain_id(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Meant for messages: malformed bytes are replaced, so the result may no longer name the file.
std::string path_text(const std::filesystem::path& p) { return to_valid_utf8(p.native()); }

}  // namespace vantry_host::backup

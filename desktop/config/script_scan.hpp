// Finds a page's inline scripts: script elements with a body and no source
// address, in document order. The bodies are the exact text between the
// opening and the closing tag, which is what a script hash covers.
#pragma once

#include <cctype>
#include <string_view>
#include <vector>

namespace vantry_desktop::config {

namespace detail {
// Compares without regard to case, but lower-cases only the text, so `word` must be passed in
// lower case already; a word holding an upper-case letter would match nothing.
inline bool starts_with_nocase(std::string_view s, std::size_t at, std::string_view word) {
    // Subtracting only after `at` is known to lie inside the text keeps the unsigned difference
    // from wrapping.
    if (at > s.size() || s.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
    }
    return true;
}

inline std::size_t find_nocase(std::string_view s, std::string_view word, std::size_t from) {
    for (std::size_t i = from; i + word.size() <= s.size(); ++i) {
        if (starts_with_nocase(s, i, word)) return i;
    }
    return std::string_view::npos;
}

// What may belong to an attribute name. The scanner also uses it on the character right after
// "<script" to tell that tag from longer names.
inline bool is_name_char(char c) {
    return !(std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '>' || c == '=' || c == '"' ||
             c == '\'');
}
}  // namespace detail

// The returned views point into `html`, so the caller must keep that buffer alive and unchanged
// while using them. For "<script>a</script>" the tag is at 0, the body starts at 8 and ends at 9,
// and the search goes on from 17.
inline std::vector<std::string_view> inline_script_bodies(std::string_view html) {
    using namespace detail;
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < html.size()) {
        std::size_t comment = html.find("<!--", pos);
        std::size_t tag = find_nocase(html, "<script", pos);
        if (tag == std::string_view::npos) break;
        // A comment that opens before the next script tag is skipped whole, so a script written
        // inside it is not reported. One that never closes ends the scan.
        if (comment != std::string_view::npos && comment < tag) {
            std::size_t end = html.find("-->", comment + 4);
            if (end == std::string_view::npos) break;
            pos = end + 3;
            continue;
        }
        std::size_t i = tag + 7;
        if (i < html.size() && is_name_char(html[i])) {  // <scripts>, not a script element
            pos = i;
            continue;
        }
        // Attributes up to '>', minding quoted values.
        bool has_src = false;
        // A '>' inside quotes must not end the tag: in <script data-x="a>b"> the body starts only
        // after the second '>'.
        while (i < html.size() && html[i] != '>') {
            char c = html[i];
            if (std::isspace(static_cast<unsigned char>(c)) || c == '/') {
                ++i;
                continue;
            }
            std::size_t name_start = i;
            while (i < html.size() && is_name_char(html[i])) ++i;
            std::string_view name = html.substr(name_start, i - name_start);
            if (name.size() == 3 && starts_with_nocase(name, 0, "src")) has_src = true;
            // The name is empty when a quote or '=' stands here; stepping over it guarantees that
            // the loop advances.
            if (name.empty()) ++i;  // a stray quote
            while (i < html.size() && std::isspace(static_cast<unsigned char>(html[i]))) ++i;
            if (i < html.size() && html[i] == '=') {
                ++i;
                while (i < html.size() && std::isspace(static_cast<unsigned char>(html[i]))) ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    std::size_t close = html.find(html[i], i + 1);
                    // A quote that never closes runs to the end of the text, which ends the scan
                    // below without a body.
                    i = close == std::string_view::npos ? html.size() : close + 1;
                } else {
                    while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '>') ++i;
                }
            }
        }
        if (i >= html.size()) break;
        std::size_t body_start = i + 1;
        std::size_t end = find_nocase(html, "</script", body_start);
        if (end == std::string_view::npos) break;
        // Empty bodies are left out, while one of white space alone is kept.
        if (!has_src && end > body_start) out.push_back(html.substr(body_start, end - body_start));
        pos = end + 8;
    }
    return out;
}

}  // namespace vantry_desktop::config

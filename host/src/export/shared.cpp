/*
 * Derives the stored name of an upload and reduces event type text to four fixed values.
 * stored_file_name reads the extension from the component that last_component picks, and falls
 * back to the bare id whenever a check fails.
 */
#include "export/shared.hpp"


namespace vantry_host::media {

namespace {

// The last component of a "/"-separated name, as a path reader sees it:
// empty and "." components are skipped; none for "", "/" or a name ending in "..".
std::optional<std::string_view> last_component(std::string_view name) {
    // Only the final component decides: "a/../b.png" gives "b.png", while "a/.." gives none.
    std::optional<std::string_view> last;
    while (!name.empty()) {
        std::size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string stored_file_name(std::string_view id, std::string_view file_name) {
    std::string out(id);
    auto component = last_component(file_name);
    if (!component) return out;
    std::size_t dot = component->rfind('.');
    // A name such as ".png" counts as having no extension.
    if (dot == std::string_view::npos || dot == 0) return out;
    std::string_view ext = component->substr(dot + 1);
    if (ext.empty() || ext.size() > 12) return out;
    for (char c : ext) {
        if (!is_ascii_alnum(c)) return out;
    }
    out += '.';
    // With the id "a1", "x/Plan.PDF" becomes "a1.pdf".
    for (char c : ext) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
}

// The views returned point at string literals, so they outlive the argument. Unknown text and a
// missing value both become "gathering".
std::string_view normalize_event_type(std::optional<std::string_view> value) {
    if (!value) return "gathering";
    if (*value == "workshop" || *value == "work") return "workshop";
    if (*value == "deadline" || *value == "open") return "deadline";
    if (*value == "meeting") return "meeting";
    return "gathering";
}

}  // namespace vantry_host::media

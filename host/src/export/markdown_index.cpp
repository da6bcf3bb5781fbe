/*
 * Writes the index of people as Markdown and gathers the contact lines of a stored index card.
 * next_contact_line picks out one "line:" entry at a time, and contact_lines collects and sorts
 * them. render_index_markdown works on card objects that already carry their contact lines as an
 * array under "lines"; it keeps the order of the cards and lines it is given and leaves out blank
 * attributes.
 */
#include "export/markdown.hpp"

#include "export/text.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace vantry_host::backup {
namespace {

// The object check is needed because the elements of a card's "lines" array can be of any type.
// The view points into `obj` and must not outlive it.
std::string_view text_of(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

// Negative, fractional and missing values all count as 0, so such lines sort ahead of the dated
// ones.
std::uint64_t created_at_of(const Json& line) {
    const auto it = line.find("createdAt");
    if (it == line.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto i = it->get<std::int64_t>();
        return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    }
    return 0;
}

std::string_view line_label(const Json& line) {
    const std::string_view kind = text_of(line, "kind");
    if (kind == "phone") return "Phone";
    if (kind == "email") return "Email";
    if (kind == "signal") return "Signal";
    if (kind == "handle") return "Handle";
    if (kind == "address") return "Address";
    return "Other";
}

}  // namespace

// Moves the caller's iterator, so repeated calls walk the card once; the card must not change
// between them.
std::optional<Json> next_contact_line(Json::const_iterator& it, Json::const_iterator end) {
    for (; it != end; ++it) {
        std::string_view key = it.key();
        if (key.size() < 5 || !key.starts_with("line:") || !it->is_object()) continue;
        while (key.starts_with("line:")) key.remove_prefix(5);
        Json line = *it;
        // Set on the copy, so the stored card keeps its form, and it replaces any "id" the value
        // had. Repeated prefixes are all removed: "line:line:a" gives "a".
        line["id"] = std::string(key);
        // Steps past the entry before returning; without this the next call would find the same
        // one again and the loop in contact_lines would never end.
        ++it;
        return line;
    }
    return std::nullopt;
}

std::vector<Json> contact_lines(const Json& stored_card) {
    std::vector<Json> lines;
    if (!stored_card.is_object()) return lines;
    auto it = stored_card.cbegin();
    while (auto line = next_contact_line(it, stored_card.cend())) lines.push_back(std::move(*line));
    std::stable_sort(lines.begin(), lines.end(), [](const Json& a, const Json& b) {
        const auto ca = created_at_of(a);
        const auto cb = created_at_of(b);
        if (ca != cb) return ca < cb;
        // Reading "id" without a check relies on next_contact_line having set it as text on every
        // line.
        return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
    });
    return lines;
}

std::string render_index_markdown(const office::OfficeManifest& office, const std::vector<Json>& cards,
                                  const std::map<std::string, std::string>& photo_names, std::uint64_t now) {
    std::string out = "# The index\n\n";
    fmt::format_to(std::back_inserter(out), "_Exported {} from the {} office._\n\n", format_utc_millis(now),
                   one_line(office.name));
    for (const Json& card : cards) {
        const std::string_view name = trim_unicode(text_of(card, "name"));
        const std::string_view shown = name.empty() ? std::string_view("(no name)") : name;
        fmt::format_to(std::back_inserter(out), "## {}\n", one_line(shown));
        // Trims the attribute and writes nothing when it is blank, so a card with only a name
        // gives just its heading.
        auto optional_line = [&](std::string_view label, std::string_view key) {
            const std::string_view v = trim_unicode(text_of(card, key));
            if (!v.empty()) fmt::format_to(std::back_inserter(out), "- {}: {}\n", label, one_line(v));
        };
        optional_line("Role", "role");
        optional_line("Organization", "org");
        optional_line("Department", "dept");
        if (card.is_object()) {
            if (const auto lines = card.find("lines"); lines != card.end() && lines->is_array()) {
                for (const Json& line : *lines) {
                    const std::string_view value = trim_unicode(text_of(line, "value"));
                    if (!value.empty()) {
                        fmt::format_to(std::back_inserter(out), "- {}: {}\n", line_label(line), one_line(value));
                    }
                }
            }
        }
        optional_line("Note", "note");
        // "photoPath" only decides whether a photograph line appears. The file name comes from
        // `photo_names` under the card's trimmed id, and an id without an entry there is reported
        // as missing media.
        if (!trim_unicode(text_of(card, "photoPath")).empty()) {
            const auto photo = photo_names.find(std::string(trim_unicode(text_of(card, "id"))));
            if (photo != photo_names.end()) {
                fmt::format_to(std::back_inserter(out), "- Photograph: index-media/{}\n", one_line(photo->second));
            } else {
                out += "- Photograph: (missing media)\n";
            }
        }
        out += "\n";
    }
    return out;
}

}  // namespace vantry_host::backup

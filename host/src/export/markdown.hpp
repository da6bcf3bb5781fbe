// Markdown for people: a case file's board card by card, and the index of
// people with their contact lines and photographs. Rendering reads JSON values
// only and never fails: a missing or mistyped attribute takes a fixed default.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "export/board_reader.hpp"
#include "office/office.hpp"

namespace vantry_host::backup {

// The last "/" piece of a path that is not empty, "." or ".."; otherwise the
// whole path.
std::string path_file_name(std::string_view path);

// Appends the section of one card; a card that is not an object, has no text
// "type" or has an unknown type appends nothing.
void render_card_markdown(const Json& card, const std::string* media_name, const std::string* note_markdown,
                          std::string& out);
// The same with the card's media name and note looked up in the record.
void append_card_markdown(const BoardRecord& record, std::string_view card_id, const Json& card, std::string& out);

// The whole text of a case file's Markdown file.
std::string render_board_markdown(const BoardRecord& record);

// One step over a card's entries: the next "line:" entry whose value is an
// object, as a contact line with its "id"; none at the end.
std::optional<Json> next_contact_line(Json::const_iterator& it, Json::const_iterator end);
// Every contact line of a stored index card, sorted by createdAt, then id.
std::vector<Json> contact_lines(const Json& stored_card);

// The whole text of "index.md". `photo_names`: card id -> file name in "index-media".
std::string render_index_markdown(const office::OfficeManifest& office, const std::vector<Json>& cards,
                                  const std::map<std::string, std::string>& photo_names, std::uint64_t now);

// A single-line field as the Markdown writes it: each line break (CR, LF,
// CRLF, U+2028, U+2029) becomes one blank, so what people typed into a title,
// a name or a cell cannot start a heading, a list or a table row of its own.
struct OneLine {
    std::string_view text;
};
inline OneLine one_line(std::string_view s) { return OneLine{s}; }
void append_one_line(std::string& out, std::string_view s);
std::string one_line_text(std::string_view s);

// What a free Markdown body (a note, an event's line) needs after it so that a
// fenced code block or a raw HTML block it opened ends with the body: the
// closing fence or end marker on a line of its own, or the empty text.
std::string block_closer(std::string_view body);

}  // namespace vantry_host::backup

template <>
struct fmt::formatter<vantry_host::backup::OneLine> : fmt::formatter<std::string_view> {
    auto format(const vantry_host::backup::OneLine& v, format_context& ctx) const -> decltype(ctx.out()) {
        std::string folded;
        std::string_view s = v.text;
        if (s.find_first_of("\r\n\xE2") != std::string_view::npos) {
            folded = vantry_host::backup::one_line_text(s);
            s = folded;
        }
        return fmt::formatter<std::string_view>::format(s, ctx);
    }
};

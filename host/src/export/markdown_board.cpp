/*
 * Turns one case file's record into the text of its Markdown file, with every step appending to
 * one output string. render_board_markdown writes the title lines, the cards in the record's
 * order, the cards that order does not name, and last the connections. A card passes through
 * append_card_markdown, which looks up its media name and note, into render_card_markdown, which
 * picks a renderer by the card's "type". The small readers at the top turn a missing or mistyped
 * attribute into an empty text, a zero or a null pointer, and the renderers put their defaults in
 * its place.
 */
#include "export/markdown.hpp"

#include "export/shared.hpp"
#include "export/text.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace vantry_host::backup {
namespace {

using Entry = std::pair<std::string, const Json*>;  // key less its prefix, value

template <typename... Args>
void put(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
    // Formats straight onto the end of `out`, so no temporary string is built for each piece; the
    // format string is checked against the arguments at compile time.
    fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

// The view points into the card's own string, so it must not outlive the card. A missing key and a
// value that is not text both read as empty, and callers cannot tell them apart from a stored
// empty text.
std::string_view text_attr(const Json& card, std::string_view key) {
    const auto it = card.find(key);
    if (it == card.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

// A heading of blanks alone counts as none, so the callers' value_or defaults such as "To-Do"
// apply to it too.
std::optional<std::string> heading_of(const Json& card) {
    const std::string_view h = trim_unicode(text_attr(card, "heading"));
    if (h.empty()) return std::nullopt;
    return std::string(h);
}

// A number stored as a non-negative integer, else 0.
std::uint64_t int_number(const Json* v) {
    // Accepting null lets callers pass the result of member() straight in, without testing whether
    // the attribute exists.
    if (v == nullptr) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    }
    // A floating-point value ends here as well: 3 gives 3, but 3.0 and 3.7 give 0. num_number is
    // the reader that accepts fractions.
    return 0;
}

// Any number, truncated toward zero and saturated into the unsigned range.
std::uint64_t num_number(const Json* v) {
    if (v == nullptr || !v->is_number()) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    }
    const double d = v->get<double>();
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // gives 0.
    if (!(d > 0)) return 0;
    // The bound is 2 to the power of 64, the first double that no longer fits. Converting such a
    // value would be undefined behaviour, so this test must stay ahead of the cast; below it, 2.9
    // becomes 2.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

// Returns a pointer into `obj`, valid while that object is unchanged, or null when the key is
// missing or `obj` is not an object. The non-object case matters for values taken from arrays,
// which may be of any type.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Entries "{prefix}{id}" whose value is an object, in key order.
std::vector<Entry> sub_entries(const Json& card, std::string_view prefix) {
    // Needs `card` to be an object, since get_ref throws on any other type; render_card_markdown
    // checks this before it calls a renderer. The returned pointers refer to values inside the
    // card.
    std::vector<Entry> out;
    const auto& obj = card.get_ref<const Json::object_t&>();
    for (auto it = obj.lower_bound(std::string(prefix)); it != obj.end(); ++it) {
        // Keys are sorted, so those sharing a prefix lie side by side and the first one without it
        // ends the scan. With "item:", the keys "item:a" and "item:b" are taken and "items" stops
        // the loop.
        if (!it->first.starts_with(prefix)) break;
        if (it->second.is_object()) out.emplace_back(it->first.substr(prefix.size()), &it->second);
    }
    return out;
}

std::uint64_t places_of(const Json& slot) {
    const Json* p = member(slot, "places");
    if (p == nullptr || !p->is_number()) return 1;
    const double d = std::round(p->get<double>());  // halves away from zero
    // The negated test also sends NaN to 1, which keeps it away from the cast below.
    if (!(d >= 1)) return 1;
    if (d > 24) return 24;
    return static_cast<std::uint64_t>(d);
}

// A bare bar would end the table cell early and shift the rest of the row, so "a|b" is written as
// "a\|b".
std::string escape_bars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '|') out += "\\|";
        else out.push_back(c);
    }
    return out;
}

// Gives the option indexes one vote selects, each below `option_count`. The set makes a repeated
// index count once: [0, 0, 7] with three options gives just 0. A null vote or a selection that is
// not an array gives an empty set.
std::set<std::size_t> selection_of(const Json* vote, std::size_t option_count) {
    std::set<std::size_t> out;
    const Json* sel = vote == nullptr ? nullptr : member(*vote, "selectedOptions");
    if (sel == nullptr || !sel->is_array()) return out;
    for (const Json& e : *sel) {
        if (!e.is_number_integer()) continue;  // unsigned counts as integer too
        if (e.is_number_unsigned()) {
            const auto u = e.get<std::uint64_t>();
            if (u < option_count) out.insert(static_cast<std::size_t>(u));
        } else {
            const auto i = e.get<std::int64_t>();
            if (i >= 0 && static_cast<std::uint64_t>(i) < option_count) out.insert(static_cast<std::size_t>(i));
        }
    }
    return out;
}

void render_text(const Json& card, const std::string* note, std::string& out) {
    if (const auto h = heading_of(card)) put(out, "### {}\n\n", one_line(*h));
    // A note given by the caller replaces the card's "content" even when the note is empty, in
    // which case no body is written at all.
    const std::string_view body = note != nullptr ? std::string_view(*note) : text_attr(card, "content");
    if (!trim_unicode(body).empty()) {
        out += body;
        out += block_closer(body);  // a fence the body leaves open would take in every later section
        out += "\n\n";
    }
}

void render_todo(const Json& card, std::string& out) {
    put(out, "### {}\n\n", one_line(heading_of(card).value_or("To-Do")));
    auto items = sub_entries(card, "item:");
    // Oldest item first; an item without a usable createdAt counts as 0 and so comes before the
    // dated ones. The tie on the id makes the order independent of how the entries were stored.
    std::stable_sort(items.begin(), items.end(), [](const Entry& a, const Entry& b) {
        const auto ca = int_number(member(*a.second, "createdAt"));
        const auto cb = int_number(member(*b.second, "createdAt"));
        if (ca != cb) return ca < cb;
        return a.first < b.first;  // same prefix, so the whole keys order alike
    });
    for (const Entry& item : items) {
        const Json* done = member(*item.second, "done");
        // Only a stored boolean true ticks the box; a 1 or the text "true" leaves it open.
        const bool ticked = done != nullptr && done->is_boolean() && done->get<bool>();
        put(out, "- [{}] {}\n", ticked ? "x" : " ", one_line(text_attr(*item.second, "text")));
    }
    out += "\n";
}

void render_signup(const Json& card, std::string& out) {
    put(out, "### {}\n\n", one_line(heading_of(card).value_or("Sign-up sheet")));
    auto slots = sub_entries(card, "slot:");
    std::stable_sort(slots.begin(), slots.end(), [](const Entry& a, const Entry& b) {
        const auto ca = num_number(member(*a.second, "createdAt"));
        const auto cb = num_number(member(*b.second, "createdAt"));
        if (ca != cb) return ca < cb;
        return a.first < b.first;
    });
    // The claims are sorted once, before the loop over the slots, so that each slot's names come
    // out in the order they were claimed. That order decides who gets a place and who goes on
    // reserve.
    auto claims = sub_entries(card, "claim:");
    std::stable_sort(claims.begin(), claims.end(), [](const Entry& a, const Entry& b) {
        const auto ca = num_number(member(*a.second, "at"));
        const auto cb = num_number(member(*b.second, "at"));
        if (ca != cb) return ca < cb;
        return a.first < b.first;
    });
    for (const Entry& slot : slots) {
        const std::string_view label = trim_unicode(text_attr(*slot.second, "label"));
        const std::string_view when = trim_unicode(text_attr(*slot.second, "when"));
        const std::uint64_t places = places_of(*slot.second);
        std::vector<std::string_view> names;
        for (const Entry& claim : claims) {
            const Json* sid = member(*claim.second, "slotId");
            // A claim names its slot by the bare id, which is what sub_entries leaves of the key:
            // slotId "a1" belongs to the entry "slot:a1".
            if (sid == nullptr || !sid->is_string() || sid->get_ref<const std::string&>() != slot.first) continue;
            const std::string_view name = trim_unicode(text_attr(*claim.second, "name"));
            // A claim with a blank name is dropped before the counting, so it takes up neither a
            // place nor a line.
            if (!name.empty()) names.push_back(name);
        }
        // The first `places` names are seated and the others follow as reserves. With 2 places and
        // the names A, B, C the line says "2 of 2", then come "1. A", "2. B" and "- Reserve: C".
        const std::uint64_t seated = std::min<std::uint64_t>(names.size(), places);
        put(out, "**{}**{}{}{}, {} of {}\n\n", one_line(label), when.empty() ? "" : " (", one_line(when),
            when.empty() ? "" : ")", seated, places);
        for (std::uint64_t i = 0; i < seated; ++i) put(out, "{}. {}\n", i + 1, one_line(names[i]));
        for (std::size_t i = seated; i < names.size(); ++i) put(out, "- Reserve: {}\n", one_line(names[i]));
        out += "\n";
    }
}

void render_event(const Json& card, std::string& out) {
    put(out, "### {}\n\n", one_line(heading_of(card).value_or("Event")));
    const Json* type = member(card, "eventType");
    const std::string_view normalized = media::normalize_event_type(
        type != nullptr && type->is_string() ? std::optional<std::string_view>(type->get_ref<const std::string&>())
                                             : std::nullopt);
    // The default for each normalized type that none of the three tests below matches.
    std::string_view kind = "Gathering";
    if (normalized == "meeting") kind = "Meeting";
    if (normalized == "workshop") kind = "Workshop";
    if (normalized == "deadline") kind = "Deadline";
    const std::string_view date = text_attr(card, "date");
    std::string when = date.empty() ? std::string("(no date)") : std::string(date);
    if (const std::string_view time = text_attr(card, "time"); !time.empty()) when += fmt::format(" at {}", time);
    const std::string_view repeat = text_attr(card, "repeat");
    if (repeat == "yearly") when += ", every year";
    if (repeat == "monthly") when += ", every month";
    if (repeat == "weekly") when += ", every week";
    // Date and time are joined as stored, so the line breaks are folded here, once, over the whole
    // text.
    put(out, "- Kind: {}\n- When: {}\n", kind, one_line(when));
    if (const std::string_view content = trim_unicode(text_attr(card, "content")); !content.empty()) {
        // Folding comes before block_closer, so that the closer is worked out for the text as it
        // is written. A content of "```" gets a second "```" on the next line.
        const std::string line = one_line_text(content);  // a line of its own: it may open a block
        put(out, "\n{}{}\n", line, block_closer(line));
    }
    out += "\n";
}

void render_document(const Json& card, std::string& out) {
    const std::string_view file_name = text_attr(card, "fileName");
    std::string title;
    // The title is the heading if there is one, then the file name, then "Document".
    if (const auto h = heading_of(card)) title = *h;
    else if (!file_name.empty()) title = std::string(file_name);
    else title = "Document";
    put(out, "### {}\n\n", one_line(title));
    std::string stored;
    if (const Json* fp = member(card, "filePath"); fp != nullptr && fp->is_string()) {
        // The last piece of the stored path serves as the id from which stored_file_name makes the
        // name under "media/"; the folders before it play no part.
        const std::string id = path_file_name(fp->get_ref<const std::string&>());
        if (!id.empty()) stored = media::stored_file_name(id, file_name);
    }
    // The link shows the card's own file name if it has one, otherwise the stored name, while the
    // target is built from the stored name in both cases.
    const std::string_view shown = file_name.empty() ? std::string_view(stored) : file_name;
    put(out, "- File: [{}](media/{}), {} bytes\n\n", one_line(shown), one_line(stored),
        int_number(member(card, "size")));
}

void render_contact(const Json& card, std::string& out) {
    put(out, "### {}\n\n", one_line(trim_unicode(text_attr(card, "name"))));
    if (const std::string_view role = trim_unicode(text_attr(card, "role")); !role.empty()) {
        put(out, "- Role: {}\n", one_line(role));
    }
    out += "\n";
}

void render_picture(const Json& card, bool video, const std::string* media, std::string& out) {
    const std::string_view caption = text_attr(card, "caption");
    // Null means the record holds no media name for this card. A line saying so is written instead
    // of a link, and the caption below still appears.
    if (media != nullptr) {
        if (video) put(out, "[Video: {}](media/{})\n", one_line(caption), one_line(*media));
        else put(out, "![{}](media/{})\n", one_line(caption), one_line(*media));
    } else {
        out += "(missing media)\n";
    }
    if (!caption.empty()) put(out, "\n_{}_\n", one_line(caption));
    out += "\n";
}

void render_pin_map(const Json& card, const std::string* media, std::string& out) {
    const std::string title = heading_of(card).value_or("Map");
    put(out, "### {}\n\n", one_line(title));
    if (media != nullptr) put(out, "![{}](media/{})\n", one_line(title), one_line(*media));
    else out += "(missing media)\n";
    // Counts just the "pin:" entries whose value is an object. One gives "1 pin", two give "2
    // pins", and none writes no line.
    const std::size_t pins = sub_entries(card, "pin:").size();
    if (pins > 0) put(out, "\n_{} pin{}_\n", pins, pins == 1 ? "" : "s");
    out += "\n";
}

void render_poll(const Json& card, std::string& out) {
    put(out, "### {}\n\n", one_line(heading_of(card).value_or("Poll")));
    out += "| Option | Votes |\n|---|---|\n";
    std::vector<std::string_view> options;
    if (const Json* opts = member(card, "options"); opts != nullptr && opts->is_array()) {
        for (const Json& o : *opts) {
            if (o.is_string()) options.push_back(o.get_ref<const std::string&>());
        }
    }
    // Keyed by client so that each one has a single selection, however many entries it left. The
    // map is filled from "votes" first and from the "vote:" entries after that, and a later
    // assignment replaces an earlier one.
    std::map<std::string, std::set<std::size_t>> votes;  // clientId -> selection
    auto older = [&](const Json& v) {
        if (!v.is_object() || v.empty()) return;
        const Json* client = member(v, "clientId");
        if (client == nullptr || !client->is_string() || client->get_ref<const std::string&>().empty()) return;
        votes[client->get<std::string>()] = selection_of(&v, options.size());
    };
    if (const Json* old = member(card, "votes")) {
        if (old->is_array() || old->is_object()) {
            for (const Json& v : *old) older(v);
        }
    }
    const auto& obj = card.get_ref<const Json::object_t&>();
    // This must run after the pass over "votes", because an entry here overrides the same client's
    // selection there. If "votes" has c1 choosing 0 and "vote:c1" chooses 1, only option 1 gets
    // c1's vote.
    for (auto it = obj.lower_bound("vote:"); it != obj.end() && it->first.starts_with("vote:"); ++it) {
        // Five is the length of "vote:", so this passes over a key with no client id after the
        // prefix.
        if (it->first.size() == 5) continue;
        // A value that is not an object still replaces the client's earlier selection, with an
        // empty one, so that client then counts for no option.
        votes[it->first.substr(5)] =
            it->second.is_object() ? selection_of(&it->second, options.size()) : std::set<std::size_t>{};
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
        std::size_t count = 0;
        for (const auto& [client, sel] : votes) count += sel.contains(i) ? 1 : 0;
        // A line break inside an option would split the table row, and a bar would add a column,
        // so both are dealt with before the text goes into the cell.
        put(out, "| {} | {} |\n", one_line(escape_bars(options[i])), count);
    }
    out += "\n";
}

}  // namespace

// Empty and "." pieces are skipped, so "a/b.pdf", "a//b.pdf" and "a/b.pdf/." all give "b.pdf". A
// ".." is not skipped: when it is the last piece left, as in "a/b/..", the whole path is returned.
std::string path_file_name(std::string_view path) {
    std::string_view last;
    bool any = false;
    std::size_t pos = 0;
    // The bound includes the size because `pos` lands there after a trailing slash; the piece is
    // then empty and the loop ends through the break.
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::string_view piece = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
        if (!piece.empty() && piece != ".") {
            last = piece;
            any = true;
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    if (!any || last == "..") return std::string(path);
    return std::string(last);
}

void render_card_markdown(const Json& card, const std::string* media_name, const std::string* note_markdown,
                          std::string& out) {
    // The renderers below rely on this check: several of them take the card's underlying map by
    // reference, which throws for a value that is not an object.
    if (!card.is_object()) return;
    const Json* type = member(card, "type");
    if (type == nullptr || !type->is_string()) return;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "text") {
        render_text(card, note_markdown, out);
    } else if (t == "label") {
        put(out, "## {}\n\n", one_line(trim_unicode(text_attr(card, "content"))));
    } else if (t == "todo") {
        render_todo(card, out);
    } else if (t == "signup") {
        render_signup(card, out);
    } else if (t == "event") {
        render_event(card, out);
    } else if (t == "document") {
        render_document(card, out);
    } else if (t == "contactCard") {
        render_contact(card, out);
    } else if (t == "image" || t == "video") {
        render_picture(card, t == "video", media_name, out);
    } else if (t == "pinMap") {
        render_pin_map(card, media_name, out);
    } else if (t == "folder") {
        put(out, "- Folder reference: **{}**\n\n", one_line(text_attr(card, "name")));
    } else if (t == "poll") {
        render_poll(card, out);
    }
}

void append_card_markdown(const BoardRecord& record, std::string_view card_id, const Json& card, std::string& out) {
    const std::string id(card_id);
    const auto media = record.media_names.find(id);
    const auto note = record.note_markdown.find(id);
    // An id absent from a map is passed on as null, which the renderers read as missing media, or
    // as no note and so the card's own "content".
    render_card_markdown(card, media == record.media_names.end() ? nullptr : &media->second,
                         note == record.note_markdown.end() ? nullptr : &note->second, out);
}

std::string render_board_markdown(const BoardRecord& record) {
    std::string out;
    // A rough estimate that saves reallocations; the text may grow past it.
    out.reserve(256 + 96 * record.objects.size());
    put(out, "# {}\n\n", one_line(record.board_name));
    put(out, "_Exported {} from the {} office, folder id `{}`._\n\n", record.updated_at, one_line(record.office_name),
        one_line(record.board_id));
    // Keys point into the record's own strings, which outlive the rendering.
    std::unordered_map<std::string_view, const Json*> by_id;
    by_id.reserve(record.objects.size());
    for (const Json& o : record.objects) {
        const Json* id = member(o, "id");
        // When two cards share an id, the later one takes the entry.
        if (id != nullptr && id->is_string()) by_id.insert_or_assign(id->get_ref<const std::string&>(), &o);
    }
    std::unordered_set<std::string_view> written;
    written.reserve(record.ordered_object_ids.size());
    for (const std::string& id : record.ordered_object_ids) {
        const auto it = by_id.find(id);
        // The order may name ids that no card has; these are passed over and not marked as
        // written.
        if (it == by_id.end()) continue;
        append_card_markdown(record, id, *it->second, out);
        written.insert(id);
    }
    // Second pass, for the cards the order did not name, in their stored order. With the cards a,
    // b, c and the order c, x, the file shows c, a, b.
    for (const Json& o : record.objects) {
        const Json* id = member(o, "id");
        const std::string_view key = id != nullptr && id->is_string() ? std::string_view(id->get_ref<const std::string&>())
                                                                      : std::string_view();
        // A card without a text id has the empty key here, so it is still written, though its
        // media and note are then looked up under an empty id.
        if (written.contains(key)) continue;
        append_card_markdown(record, key, o, out);
    }
    if (!record.connections.empty()) {
        out += "\n## Connections\n\n";
        for (const Json& c : record.connections) {
            // An end that is missing or not text shows as "?", so the connection still gets its
            // line.
            auto end_of = [&](std::string_view key) -> std::string {
                const Json* v = member(c, key);
                return v != nullptr && v->is_string() ? v->get<std::string>() : std::string("?");
            };
            put(out, "- `{}` \u2192 `{}`\n", one_line(end_of("sourceObjectId")), one_line(end_of("targetObjectId")));
        }
    }
    return out;
}

}  // namespace vantry_host::backup

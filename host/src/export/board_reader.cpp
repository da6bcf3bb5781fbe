/*
 * Turns a board's CRDT snapshot into a `BoardRecord` for export, with its text notes also rendered
 * as Markdown. `read_board_snapshot_at` applies the snapshot to a fresh document, then copies out
 * the objects, the connections and the stacking order, while names, ids and colour come from the
 * office and folder arguments. `render_rich_text` and `list_block` call each other, so a nested
 * list is rendered first and then indented as part of its parent item.
 */
#include "export/board_reader.hpp"

#include "export/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <crdt/doc.hpp>

namespace vantry_host::backup {
namespace {

bool is_space_only(std::string_view s) { return trim_unicode(s).empty(); }

// Blocks are separated by one blank line, and a block of white space alone adds nothing, not even
// the separator. Only the end is trimmed, so indentation at the start of a block survives.
void append_block(std::string& out, std::string_view block) {
    if (is_space_only(block)) return;
    if (!out.empty()) out += "\n\n";
    out += trim_unicode_end(block);
}

// A missing `start`, or one that is not a number, counts as 1, and a negative one as 0. Fractions
// are cut: 2.7 gives 2.
std::uint64_t list_start(const crdt::XmlElementRef& list) {
    const auto start = list.attribute("start");
    if (!start) return 1;
    if (const auto* i = std::get_if<std::int64_t>(&start->value)) return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
    if (const auto* d = std::get_if<double>(&start->value)) {
        // Written as a negated comparison so that NaN also lands here.
        if (!(*d > 0)) return 0;
        // The limit is 2^64, one above the largest value of the type; converting a double that
        // large would be undefined behaviour.
        if (*d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(*d);
    }
    return 1;
}

std::string list_block(const crdt::XmlElementRef& list, bool ordered) {
    const std::uint64_t start = list_start(list);
    std::uint64_t made = 0;
    std::string block;
    for (const crdt::XmlNode& child : list.children()) {
        const auto* item = std::get_if<crdt::XmlElementRef>(&child);
        // Text directly under the list is skipped and does not use up a number. Any element counts
        // as an item, whatever its tag.
        if (item == nullptr) continue;
        std::string marker = "- ";
        // Stops at the largest value instead of wrapping round to 0.
        if (ordered) {
            const std::uint64_t n =
                made > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max()
                                                                          : start + made;
            marker = std::to_string(n) + ". ";
        }
        // Continuation lines are indented by the width of the marker, which Markdown needs to keep
        // them inside the item. It can change within one list: "9. " takes three spaces, "10. "
        // four.
        const std::string indent(marker.size(), ' ');
        const std::string body = render_rich_text(*item);
        std::string joined;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t nl = body.find('\n', pos);
            const std::string_view piece =
                std::string_view(body).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            // Empty lines get no indent. For a bullet, the body "a\n\nb" becomes "  a\n\n  b", and
            // the item ends up as "- a\n\n  b".
            if (!piece.empty()) {
                joined += indent;
                joined += piece;
            }
            if (nl == std::string::npos) break;
            joined += '\n';
            pos = nl + 1;
        }
        if (!block.empty()) block += '\n';
        block += marker;
        // The marker takes the place of the first line's indent, so that indent is trimmed off
        // again.
        block += trim_unicode_start(joined);
        ++made;
    }
    return block;
}

// An entry's value as JSON; a value the conversion cannot take becomes null.
Json value_to_json(const crdt::Value& value) {
    try {
        return any_to_json(value.to_json());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// Text goes straight onto the output, while block elements go through `append_block`. Formatting
// attributes on the text are not read, so bold text comes out plain.
std::string render_rich_text(const crdt::XmlFragmentRef& node) {
    std::string out;
    for (const crdt::XmlNode& child : node.children()) {
        if (const auto* text = std::get_if<crdt::XmlTextRef>(&child)) {
            for (const crdt::DeltaOp& op : text->delta()) {
                // Inserts that are not strings, such as embedded objects, are left out.
                if (const auto* s = std::get_if<std::string>(&op.insert)) out += *s;
            }
            continue;
        }
        const auto& element = std::get<crdt::XmlElementRef>(child);
        const std::string tag = element.node_name();
        if (tag == "hardBreak") {
            // Two spaces before a newline are Markdown's hard line break.
            out += "  \n";
        } else if (tag == "bulletList" || tag == "orderedList") {
            append_block(out, list_block(element, tag == "orderedList"));
        } else if (tag == "horizontalRule") {
            append_block(out, "---");
        } else {
            // Any other tag, a heading for example, is reduced to its contents as a block of their
            // own, with no marker for the tag.
            append_block(out, render_rich_text(element));
        }
    }
    return out;
}

std::expected<BoardRecord, std::string> read_board_snapshot_at(const office::OfficeManifest& office,
                                                               const office::Folder& folder,
                                                               std::span<const std::uint8_t> snapshot,
                                                               std::uint64_t now) {
    // An empty snapshot is valid and gives a record with the folder's details but no objects,
    // connections or order.
    crdt::Doc doc;
    if (!snapshot.empty()) {
        // The library decodes and applies in one step and changes nothing on
        // failure; a decoding fault is told apart by its own wording.
        if (auto applied = doc.apply_update(snapshot); !applied) {
            return std::unexpected("Invalid CRDT update bytes: " + applied.error().message);
        }
    }
    BoardRecord r;
    r.office_id = office.id;
    r.office_name = office.name;
    r.board_id = folder.id;
    r.board_name = folder.name;
    r.board_color = folder.color;
    r.created_at = format_utc_millis(folder.created_at);
    r.updated_at = format_utc_millis(now);

    if (const auto objects = doc.get_map("objects")) {
        for (const auto& [key, value] : objects->entries()) {
            Json card = value_to_json(value);
            if (card.is_object()) {
                // The map key is the authority for the id and replaces any `id` stored in the
                // value. A value that is not an object is still added below, without an id.
                card["id"] = key;
                const auto type = card.find("type");
                if (type != card.end() && type->is_string() && type->get_ref<const std::string&>() == "text") {
                    // The text of a note lives outside its object, in a fragment named after the
                    // key: object "a1" uses "note:a1".
                    if (const auto note = doc.get_xml_fragment("note:" + key)) {
                        std::string xml = note->to_string();
                        // An empty fragment leaves the card's own `content` as it was and adds no
                        // Markdown entry. Otherwise the card receives the XML form, and the
                        // Markdown is kept apart under the same key.
                        if (!xml.empty()) {
                            card["content"] = std::move(xml);
                            r.note_markdown[key] = render_rich_text(*note);
                        }
                    }
                }
            }
            r.objects.push_back(std::move(card));
        }
    }
    if (const auto connections = doc.get_map("connections")) {
        for (const auto& [key, value] : connections->entries()) {
            Json c = value_to_json(value);
            if (c.is_object()) c["id"] = key;
            r.connections.push_back(std::move(c));
        }
    }
    if (const auto order = doc.get_array("zOrder")) {
        std::vector<std::string> ids;
        for (const crdt::Value& v : order->values()) {
            const crdt::Any* any = v.as_any();
            // Entries that are not strings are dropped. The ids are not checked against the
            // objects read above.
            if (any == nullptr) continue;
            if (const std::string* s = any->as_string()) ids.push_back(*s);
        }
        // Each id stays at its last place only.
        std::set<std::string> seen;
        std::vector<std::string> kept;
        // Walking backwards makes the last occurrence the first one seen. For a, b, a, c this
        // keeps c, a, b, and reversing it below gives b, a, c.
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            if (seen.insert(*it).second) kept.push_back(*it);
        }
        r.ordered_object_ids.assign(kept.rbegin(), kept.rend());
    }
    return r;
}

std::expected<BoardRecord, std::string> read_board_snapshot(const office::OfficeManifest& office,
                                                            const office::Folder& folder,
                                                            std::span<const std::uint8_t> snapshot) {
    // `updated_at` is therefore the time of this read, not of the last edit to the board.
    return read_board_snapshot_at(office, folder, snapshot, now_millis());
}

}  // namespace vantry_host::backup

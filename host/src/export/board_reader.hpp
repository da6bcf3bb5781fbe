// Reading a board snapshot (a Yjs v1 update) into a BoardRecord: cards and
// connections as JSON values, the stacking order, and every text note
// rendered as Markdown. The reader works on a private document built from the
// bytes and never touches a live room.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <crdt/any.hpp>
#include <crdt/types.hpp>

#include "office/folder.hpp"
#include "office/office.hpp"

namespace vantry_host::backup {

// Objects are maps ordered by the bytes of their keys.
using Json = nlohmann::json;

struct BoardRecord {
    std::string office_id;
    std::string office_name;
    std::string board_id;
    std::string board_name;
    std::string board_color;
    std::string created_at;  // format_utc_millis of the folder's createdAt
    std::string updated_at;  // format_utc_millis of the moment the snapshot was read
    std::vector<Json> objects;
    std::vector<std::string> ordered_object_ids;
    std::vector<Json> connections;
    std::map<std::string, std::string> media_names;    // card id -> file name in "media"
    std::map<std::string, std::string> note_markdown;  // card id -> Markdown of its note
};

// Errors: "Invalid CRDT update bytes: {}" and "Failed to apply CRDT update: {}".
std::expected<BoardRecord, std::string> read_board_snapshot(const office::OfficeManifest& office,
                                                            const office::Folder& folder,
                                                            std::span<const std::uint8_t> snapshot);
// The same with the clock reading given.
std::expected<BoardRecord, std::string> read_board_snapshot_at(const office::OfficeManifest& office,
                                                               const office::Folder& folder,
                                                               std::span<const std::uint8_t> snapshot,
                                                               std::uint64_t now_millis);

// Markdown of the children of a rich-text node (a fragment or an element).
std::string render_rich_text(const crdt::XmlFragmentRef& node);

// YYYY-MM-DDTHH:MM:SS.fffZ; the empty text past 9999-12-31T23:59:59.999Z.
std::string format_utc_millis(std::uint64_t millis);

// The wall clock in milliseconds since the epoch; 0 before it.
std::uint64_t now_millis();

// A document value as JSON: whole numbers in the 64-bit range become integers,
// other finite numbers doubles, NaN and infinities null, bytes arrays of
// numbers; undefined object members are left out, undefined elsewhere is null.
Json any_to_json(const crdt::Any& value);
Json any_to_json(crdt::Any&& value);

}  // namespace vantry_host::backup

// The JSON documents of an export: one per case file, keeping the full card
// data, and one for the index with its people as ordered card objects.
// Objects print with their keys in byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <crdt/doc.hpp>

#include "export/board_reader.hpp"
#include "office/office.hpp"

namespace vantry_host::backup {

Json build_case_file_json(const BoardRecord& record);
// The same, taking the record's cards and connections instead of copying them.
Json build_case_file_json(BoardRecord&& record);

// The index card object of one entry of the index's "cards" map.
Json index_card_object(const std::string& key, const Json& stored_card);
// By Unicode lower-case name (bytes), then createdAt; stable.
void sort_index_cards(std::vector<Json>& cards);
// Every entry of the document's "cards" whose value is an object, ordered.
std::vector<Json> index_card_objects(const crdt::Doc& index);

Json build_index_json(const office::OfficeManifest& office, const std::vector<Json>& cards, std::uint64_t now);

// Two blanks per level, no line feed at the end. Error: the writer's text.
std::expected<std::string, std::string> render_pretty_json(const Json& document);
// The case-file JSON document of the record, rendered pretty.
std::expected<std::string, std::string> render_case_file_json(BoardRecord&& record);

}  // namespace vantry_host::backup

// Board statistics: card counts by kind, connections, the last update and
// the dated events of every case file that is not archived.
#pragma once

#include "services/media_routes.hpp"

#include <crdt/doc.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantry_host::stats {

namespace http = boost::beast::http;

struct BoardEvent {
    std::string date;
    std::string repeat;
    std::string event_type;
    bool operator==(const BoardEvent&) const = default;
};

struct BoardStats {
    std::uint32_t object_count = 0;
    std::uint32_t note_count = 0;
    std::uint32_t media_count = 0;
    std::uint32_t pin_map_count = 0;
    std::uint32_t poll_count = 0;
    std::uint32_t todo_count = 0;
    std::uint32_t link_count = 0;
    std::uint32_t event_count = 0;
    std::uint32_t contact_count = 0;
    std::uint32_t signup_count = 0;
    std::uint32_t document_count = 0;
    std::uint32_t connection_count = 0;
    std::uint64_t last_updated_at = 0;
    std::vector<BoardEvent> events;
};

// Counts what a board's snapshot (one v1 update) holds, in a document of its
// own; an empty or unusable snapshot gives the empty statistics.
BoardStats board_stats(std::span<const std::uint8_t> snapshot);
// The same count over a document that holds a board.
BoardStats board_stats_of(const crdt::Doc& doc);

nlohmann::ordered_json board_stats_json(const BoardStats& stats);

// GET /api/folders/stats.
Task<http_server::Response> folder_stats(const media::MediaRoutesState& state);

}  // namespace vantry_host::stats

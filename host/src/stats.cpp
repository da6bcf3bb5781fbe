/*
 * Counts cards, connections and dated events for case files that are not archived and answers with
 * a JSON object keyed by id. folder_stats takes the boards one after another: snapshot_board gives
 * a board as update bytes, board_stats loads them into a document of its own and counts, and
 * board_stats_json shapes the result. Since the count reads that private document, it cannot alter
 * the board.
 */
#include "stats.hpp"

#include "export_shared.hpp"
#include "log.hpp"
#include "portraits.hpp"

#include <crdt/doc.hpp>
#include <crdt/types.hpp>

namespace vantry_host::stats {

namespace {

constexpr std::string_view kTarget = "vantry_host::http_server";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DD by shape only.
bool is_date_shaped(std::string_view d) {
    // The length test comes first and keeps the indexes below in range. Month and day are not
    // range-checked: "2023-00-40" passes, while "2023/01/02" fails on its separators.
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!is_digit(d[i])) return false;
    }
    return true;
}

// Other types fall through without a counter; they show up in object_count alone.
void count_kind(BoardStats& s, std::string_view type) {
    if (type == "text" || type == "label") ++s.note_count;
    else if (type == "image" || type == "video") ++s.media_count;
    else if (type == "pinMap") ++s.pin_map_count;
    else if (type == "poll") ++s.poll_count;
    else if (type == "todo") ++s.todo_count;
    else if (type == "folderLink") ++s.link_count;
    else if (type == "event") ++s.event_count;
    else if (type == "contactCard") ++s.contact_count;
    else if (type == "signup") ++s.signup_count;
    else if (type == "document") ++s.document_count;
}

}  // namespace

BoardStats board_stats(std::span<const std::uint8_t> snapshot) {
    BoardStats s;
    if (snapshot.empty()) return s;
    crdt::Doc doc;
    // Returns fresh statistics, so an update that fails to apply gives zeros and no partial count.
    if (!doc.apply_update(snapshot)) return {};

    if (auto objects = doc.get_map("objects")) {
        for (const auto& [key, value] : objects->entries()) {
            // The whole value, nested types included, becomes plain data here. An entry that is
            // not an object in that form is not counted.
            crdt::Any card = value.to_json();
            if (!card.as_object()) continue;
            std::string type = read_card_text(card, "type").value_or("");
            // This comes before the counters and the time, so a "folder" object leaves no trace in
            // the result.
            if (type == "folder") continue;
            ++s.object_count;
            count_kind(s, type);
            if (type == "event") {
                auto date = read_card_text(card, "date");
                // The event is already in event_count; without a well-shaped date it just gets no
                // entry in events. A missing repeat is listed as "none".
                if (date && is_date_shaped(*date)) {
                    auto event_type = read_card_text(card, "eventType");
                    s.events.push_back(BoardEvent{
                        *date, read_card_text(card, "repeat").value_or("none"),
                        std::string(media::normalize_event_type(
                            event_type ? std::optional<std::string_view>(*event_type) : std::nullopt))});
                }
            }
            s.last_updated_at = std::max(s.last_updated_at, read_card_millis(card, "updatedAt"));
        }
    }
    if (auto connections = doc.get_map("connections")) {
        for (const auto& [key, value] : connections->entries()) {
            // Each entry counts, even one that is not an object; such an entry has no time to
            // offer.
            ++s.connection_count;
            crdt::Any link = value.to_json();
            if (link.as_object()) s.last_updated_at = std::max(s.last_updated_at, read_card_millis(link, "updatedAt"));
        }
    }
    return s;
}

nlohmann::ordered_json board_stats_json(const BoardStats& s) {
    nlohmann::ordered_json j;
    j["objectCount"] = s.object_count;
    j["noteCount"] = s.note_count;
    j["mediaCount"] = s.media_count;
    j["pinMapCount"] = s.pin_map_count;
    j["pollCount"] = s.poll_count;
    j["todoCount"] = s.todo_count;
    j["linkCount"] = s.link_count;
    j["eventCount"] = s.event_count;
    j["contactCount"] = s.contact_count;
    j["signupCount"] = s.signup_count;
    j["documentCount"] = s.document_count;
    j["connectionCount"] = s.connection_count;
    j["lastUpdatedAt"] = s.last_updated_at;
    j["events"] = nlohmann::ordered_json::array();
    for (const auto& e : s.events) {
        nlohmann::ordered_json ev;
        ev["date"] = e.date;
        ev["repeat"] = e.repeat;
        ev["eventType"] = e.event_type;
        j["events"].push_back(std::move(ev));
    }
    return j;
}

Task<http_server::Response> folder_stats(const media::MediaRoutesState& state) {
    auto folders = co_await office::load_folders_locked(state.blocking, state.folders);
    if (!folders) {
        log::error(kTarget, "Cannot read folders.json: {}", folders.error().message);
        co_return http_server::json_response(http::status::internal_server_error, "{}");
    }
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    for (const auto& folder : *folders) {
        if (folder.archived) continue;
        // Awaited inside the loop, so one snapshot is made and counted at a time and the reply
        // takes as long as the boards together.
        auto snapshot = co_await snapshot_board(state.hub, folder.id);
        if (!snapshot) {
            log::warn(kTarget, "Failed to snapshot board {} for stats: {}", folder.id, snapshot.error());
            // One board that fails is missing from the reply instead of failing the request.
            continue;
        }
        reply[folder.id] = board_stats_json(board_stats(snapshot->update));
    }
    co_return http_server::json_response(
        http::status::ok, reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace vantry_host::stats

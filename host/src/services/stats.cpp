/*
 * Counts what the boards hold and answers with one JSON object keyed by case file id. folder_stats
 * makes a slot in a shared StatsRun for each case file that is not archived, lets a few workers
 * fill the slots through peek_board and board_stats_of, and builds the reply once the workers are
 * done. A board that cannot be peeked is logged and left out while the others are still reported.
 * board_stats runs the same count on a snapshot given as bytes.
 */
#include "services/stats.hpp"

#include "export/shared.hpp"
#include "log/log.hpp"
#include "rooms/portraits.hpp"
#include "rooms/room_peek.hpp"

#include <crdt/doc.hpp>
#include <crdt/types.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vantry_host::stats {

namespace {

constexpr std::string_view kTarget = "vantry_host::http_server";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DD by shape only.
bool is_date_shaped(std::string_view d) {
    // The length is tested first, which keeps the fixed indexes in range. "2024-13-99" passes,
    // "2024-1-05" does not.
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!is_digit(d[i])) return false;
    }
    return true;
}

// A type not named here adds to no counter, though board_stats_of has already counted the object,
// so the kinds can add up to less than object_count.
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

// The fields a card is read for, as plain data: a nested map's own entries
// (nested types in their JSON form), an embedded object as it is, a
// sub-document as an object without fields; anything else is no card.
std::optional<crdt::Any> card_fields(const crdt::Value& value) {
    if (const crdt::Any* any = value.as_any()) {
        if (any->as_object()) return *any;
        return std::nullopt;
    }
    if (auto map = value.as_map()) {
        crdt::AnyObject fields;
        // These are the keys board_stats_of reads; the rest of a card is not converted, which
        // spares the work on large ones. A further key read there must be added here, or it will
        // look absent on cards stored as nested maps.
        for (std::string_view key : {"type", "updatedAt", "date", "repeat", "eventType"}) {
            if (auto v = map->get(key)) crdt::object_set(fields, std::string(key), v->to_json());
        }
        return crdt::Any(std::move(fields));
    }
    // An object without fields still counts as a card, with no type and no time of its own.
    if (value.as_sub_doc()) return crdt::Any(crdt::AnyObject{});
    return std::nullopt;
}

}  // namespace

BoardStats board_stats_of(const crdt::Doc& doc) {
    BoardStats s;
    if (auto objects = doc.get_map("objects")) {
        for (const auto& [key, value] : objects->entries()) {
            auto card = card_fields(value);
            if (!card) continue;
            std::string type = read_card_text(*card, "type").value_or("");
            // Skipped before the counters, so a "folder" object affects neither object_count nor
            // last_updated_at.
            if (type == "folder") continue;
            ++s.object_count;
            count_kind(s, type);
            if (type == "event") {
                auto date = read_card_text(*card, "date");
                // An event without a well-shaped date stays in event_count but gets no entry in
                // events, so the list can be shorter than the count.
                if (date && is_date_shaped(*date)) {
                    auto event_type = read_card_text(*card, "eventType");
                    s.events.push_back(BoardEvent{
                        *date, read_card_text(*card, "repeat").value_or("none"),
                        std::string(media::normalize_event_type(
                            event_type ? std::optional<std::string_view>(*event_type) : std::nullopt))});
                }
            }
            s.last_updated_at = std::max(s.last_updated_at, read_card_millis(*card, "updatedAt"));
        }
    }
    if (auto connections = doc.get_map("connections")) {
        for (const auto& [key, value] : connections->entries()) {
            // Counted before its fields are looked at: a connection that is neither a map nor an
            // object still counts and just adds no time.
            ++s.connection_count;
            if (auto link = card_fields(value)) {
                s.last_updated_at = std::max(s.last_updated_at, read_card_millis(*link, "updatedAt"));
            }
        }
    }
    return s;
}

BoardStats board_stats(std::span<const std::uint8_t> snapshot) {
    if (snapshot.empty()) return {};
    crdt::Doc doc;
    if (!doc.apply_update(snapshot)) return {};
    return board_stats_of(doc);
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

namespace {

// The boards of one request, counted by a few workers at once; each result
// stays in its case file's place in the list.
struct StatsRun {
    struct Slot {
        std::string id;
        std::expected<BoardStats, std::string> result;
    };
    // Filled before the workers start and not resized while they run. A worker writes to the slot
    // whose index it claimed, so the slots need no lock.
    std::vector<Slot> slots;
    std::atomic<std::size_t> next{0};
};

Task<void> stats_worker(RoomHubPtr hub, std::shared_ptr<StatsRun> run) {
    for (;;) {
        // fetch_add hands out an index once across the workers. Claims past the end do no harm:
        // with 3 slots and 2 workers, next ends at 5.
        const std::size_t i = run->next.fetch_add(1);
        if (i >= run->slots.size()) co_return;
        // The visitor is moved into peek_board, so it and this coroutine share ownership of the
        // counter. The result reaches the slot after a successful peek.
        auto counted = std::make_shared<BoardStats>();
        auto visit = [counted](const crdt::Doc& doc) { *counted = board_stats_of(doc); };
        auto peeked = co_await peek_board(hub, run->slots[i].id, std::move(visit));
        if (peeked) {
            run->slots[i].result = std::move(*counted);
        } else {
            run->slots[i].result = std::unexpected(std::move(peeked.error()));
        }
    }
}

// As many boards at once as the blocking pool has threads, at most.
std::size_t stats_workers(std::size_t boards) {
    // hardware_concurrency may return 0, hence the floor of 1. For 20 boards on 4 cores this gives
    // 4 workers, for 50 boards on 32 cores 8, and for no boards 0, so nothing is spawned.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min({boards, cores, std::size_t{8}});
}

}  // namespace

Task<http_server::Response> folder_stats(const media::MediaRoutesState& state) {
    auto folders = co_await office::load_folders_locked(state.blocking, state.folders);
    if (!folders) {
        log::error(kTarget, "Cannot read folders.json: {}", folders.error().message);
        co_return http_server::json_response(http::status::internal_server_error, "{}");
    }
    auto run = std::make_shared<StatsRun>();
    for (const auto& folder : *folders) {
        if (folder.archived) continue;
        run->slots.push_back({folder.id, BoardStats{}});
    }
    TaskTracker workers;
    for (std::size_t n = stats_workers(run->slots.size()); n > 0; --n) {
        workers.spawn(state.hub->runtime, stats_worker(state.hub, run));
    }
    // No worker is added after this. The slots are read below without a lock, which is why the
    // wait has to come first.
    workers.close();
    co_await workers.wait();

    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    // Slots keep the order of the folder list, so the reply's keys follow it whichever worker
    // finished first.
    for (auto& slot : run->slots) {
        if (!slot.result) {
            log::warn(kTarget, "Failed to snapshot board {} for stats: {}", slot.id, slot.result.error());
            continue;
        }
        reply[slot.id] = board_stats_json(*slot.result);
    }
    co_return http_server::json_response(
        http::status::ok, reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace vantry_host::stats

// Statistics read boards nobody has open straight from their stores: the
// reply must be what the way through rooms gives, and no room opens.
#include "log_capture.hpp"
#include "media_test_host.hpp"
#include "services/stats.hpp"

#include "office/folder.hpp"
#include "office/fsx.hpp"
#include "rooms/room_peek.hpp"
#include "rooms/room_registry.hpp"
#include "rooms/room_store.hpp"

#include <nlohmann/json.hpp>

using namespace media_test;
using namespace vantry_host;
using Json = nlohmann::json;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

const Json& fixture() {
    static const Json f = Json::parse(run_node("stats_records.mjs"));
    return f;
}
std::vector<std::uint8_t> decoded(const Json& b64) { return bytes_of(base64_decode(b64.get<std::string>())); }

template <typename F>
void run_on(Runtime& rt, F make_task) {
    Event done;
    spawn_task(rt.executor(), [](F make, Event* d) -> Task<void> {
        co_await make();
        d->set();
    }(std::move(make_task), &done));
    done.wait_blocking();
}

// A board store holding `snapshot` as its snapshot, then `records` as update records.
void write_store(const fs::path& office, const std::string& id, const std::vector<std::uint8_t>& snapshot,
                 const std::vector<std::vector<std::uint8_t>>& records) {
    auto degraded = std::make_shared<std::atomic<bool>>(false);
    RoomStore store(office::board_yjs_path(office, id), RoomKey::board(id), degraded);
    SharedRoomDoc doc;
    ASSERT_TRUE(doc.get().doc->apply_update(snapshot));
    ASSERT_TRUE(compact_room(store, doc));
    for (const auto& r : records) persist_room_update(store, r);
    ASSERT_EQ(store.persist_failures.load(), 0u);
}

std::size_t live_rooms(MediaHost& host) {
    auto r = host.hub()->registry->lock.read_blocking();
    return host.hub()->registry->rooms.size();
}

// The reply the statistics gave before they read stores: each board's
// snapshot through its room, counted from a private document.
std::string through_rooms(MediaHost& host, const std::vector<std::string>& ids) {
    std::string out;
    run_on(host.runtime(), [&]() -> Task<void> {
        nlohmann::ordered_json reply = nlohmann::ordered_json::object();
        for (const auto& id : ids) {
            auto snap = co_await snapshot_board(host.hub(), id);
            if (snap) reply[id] = stats::board_stats_json(stats::board_stats(snap->update));
        }
        out = reply.dump();
    });
    return out;
}

void save_list(MediaHost& host, const std::vector<std::string>& ids) {
    std::vector<office::Folder> folders;
    for (const auto& id : ids) folders.push_back({id, "F", "#ffffff", 1, false, false});
    ASSERT_TRUE(office::save_folders_sync(host.office() / "folders.json", folders));
}

}  // namespace

TEST(StatsRead, StoredBoardsGiveTheRoomsReplyWithoutOpeningThem) {
    MediaHost host(true);
    const auto snapshot = decoded(fixture()["snapshot"]);
    const std::vector<std::vector<std::uint8_t>> records = {decoded(fixture()["records"][0]),
                                                            decoded(fixture()["records"][1])};
    // Snapshot and records of three clients; the snapshot alone; records alone.
    write_store(host.office(), "multi00001", snapshot, records);
    write_store(host.office(), "snap000001", snapshot, {});
    {
        auto degraded = std::make_shared<std::atomic<bool>>(false);
        RoomStore store(office::board_yjs_path(host.office(), "recs000001"), RoomKey::board("recs000001"), degraded);
        persist_room_update(store, snapshot);
        for (const auto& r : records) persist_room_update(store, r);
    }
    const std::vector<std::string> ids = {"multi00001", "snap000001", "recs000001", "never00001"};
    save_list(host, ids);

    Reply r = host.get("/api/folders/stats");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(live_rooms(host), 1u);  // only the board without a store went through its room
    Json stats = Json::parse(r.body);
    EXPECT_EQ(stats["multi00001"]["eventCount"], 5);
    EXPECT_EQ(stats["multi00001"]["connectionCount"], 1);
    EXPECT_EQ(stats["multi00001"]["lastUpdatedAt"], 90);
    EXPECT_EQ(stats["never00001"]["objectCount"], 0);

    // Byte for byte what the rooms give, events in the same order.
    EXPECT_EQ(r.body, through_rooms(host, ids));
}

TEST(StatsRead, LiveRoomsAreReadFromTheirDocuments) {
    MediaHost host(true);
    write_store(host.office(), "live000001", decoded(fixture()["snapshot"]),
                {decoded(fixture()["records"][0]), decoded(fixture()["records"][1])});
    save_list(host, {"live000001"});

    RoomPtr room;
    run_on(host.runtime(), [&]() -> Task<void> {
        auto opened = co_await get_or_open_room(host.hub(), RoomKey::board("live000001"), host.office(), true);
        if (opened) room = *opened;
        co_return;
    });
    ASSERT_TRUE(room);
    // An edit only the live document has for sure: its write to the store is not awaited.
    run_on(host.runtime(), [&]() -> Task<void> {
        auto w = co_await room->doc->lock().write();
        const auto live = decoded(fixture()["live"]);
        (void)room->doc->get().doc->apply_update(live);
    });
    Json stats = Json::parse(host.get("/api/folders/stats").body);
    EXPECT_EQ(stats["live000001"]["pollCount"], 1);
    EXPECT_EQ(stats["live000001"]["lastUpdatedAt"], 100) << stats.dump();
    run_on(host.runtime(), [&] { return leave_room(host.hub(), room); });
}

TEST(StatsRead, StoresThatCannotBeReadAsideGoThroughTheirRooms) {
    MediaHost host(true);
    vantry_test::ScopedCapture logs;
    const auto snapshot = decoded(fixture()["snapshot"]);
    write_store(host.office(), "held000001", snapshot, {});
    write_store(host.office(), "bad0000001", snapshot, {bytes_of("\x05not an update")});
    save_list(host, {"held000001", "bad0000001"});

    // A read-write handle open on a store whose room is not registered (as
    // while an evicted room's last write ends): no read-only open beside it.
    auto degraded = std::make_shared<std::atomic<bool>>(false);
    RoomStore holder(office::board_yjs_path(host.office(), "held000001"), RoomKey::board("held000001"), degraded);
    auto other = read_stored_updates(office::board_yjs_path(host.office(), "bad0000001"), RoomKey::board("bad0000001"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->size(), 2u);  // snapshot first, then the record
    EXPECT_EQ((*other)[1], "\x05not an update");
    ASSERT_TRUE(open_room_store(holder));
    EXPECT_EQ(read_stored_updates(holder.dir, holder.key).error(), StorePeekMiss::WriterOpen);
    EXPECT_EQ(read_stored_updates(host.office() / "boards" / "none000001" / "yjs", RoomKey::board("none000001")).error(),
              StorePeekMiss::NoStore);

    Reply r = host.get("/api/folders/stats");
    ASSERT_EQ(r.status, 200);
    Json stats = Json::parse(r.body);
    EXPECT_EQ(stats["held000001"]["eventCount"], 3);
    // The unreplayable record is the room's to report, as before.
    EXPECT_EQ(stats["bad0000001"]["eventCount"], 3);
    EXPECT_EQ(live_rooms(host), 2u);
    auto lines = logs->messages_of("vantry_host::websocket");
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.starts_with("Room board:bad0000001': a persisted update failed to replay");
                           }),
              lines.end());
    EXPECT_TRUE(host.hub()->degraded->load());
}

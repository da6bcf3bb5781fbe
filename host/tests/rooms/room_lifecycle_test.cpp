// The life of a room: opening, peers, deferred compaction, idle eviction, the
// rooms kept for failed writes, closing, snapshots and the board server's stop.
#include "room_test_support.hpp"

#include <future>

using namespace room_test;

namespace {

// The two boards let a test check that closing or compacting one room leaves the other registered.
const RoomKey kF1 = RoomKey::board("f1");
const RoomKey kF2 = RoomKey::board("f2");

// The value under `key` of a plain-data object, or undefined.
crdt::Any field(const crdt::Any& obj, std::string_view key) {
    // A value that isn't an object and an object without the key both end in undefined, so a
    // comparison with an expected number fails instead of crashing. With duplicate keys the first
    // entry wins.
    if (auto* o = std::get_if<crdt::AnyObject>(&obj.value))
        for (const auto& e : *o)
            if (e.key == key) return e.value;
    return crdt::Any(crdt::Undefined{});
}

std::size_t size_of(const crdt::Any& obj) {
    auto* o = std::get_if<crdt::AnyObject>(&obj.value);
    // Anything that isn't an object counts as size 0, the same as an empty object, so the tests
    // compare with sizes above 0.
    return o ? o->size() : 0;
}

// The root map "m" of a room's live document.
crdt::Any live_map(const RoomPtr& room) {
    // The guard lives until the return, so the map is turned into JSON under the read lock. This
    // blocks the calling thread and must not be called while the same thread holds the document's
    // write lock.
    auto r = room->doc->lock().read_blocking();
    auto m = room->doc->get().doc->get_map("m");
    return m ? m->to_json() : crdt::Any(crdt::AnyObject{});
}

// The first argument stays 7, so callers count the clock up from 0 within a room: set_m(0, ...),
// then set_m(1, ...), and so on, each update following on from the one before.
Update set_m(std::uint64_t clock, std::string key, std::int64_t v) { return map_set(7, clock, "m", key, crdt::Any(v)); }

// A fault switch for the store's injected failures.
struct Faults {
    // Both values are shared pointers because the installed hook keeps its own copies and may be
    // called after this object has gone out of scope.
    std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> iterations = std::make_shared<std::atomic<int>>(0);
    void install(std::vector<std::string> ops) {
        // Local copies are captured in place of the members, which would capture `this` and leave
        // the hook with a dangling pointer once the test's Faults is destroyed.
        auto failing = this->failing;
        auto iterations = this->iterations;
        set_store_fault_for_tests([failing, iterations, ops](std::string_view op) {
            // Counted before the switch is looked at, so loads are counted even while no failure
            // is being injected.
            if (op == "iterate") ++*iterations;
            if (!failing->load()) return false;
            for (const auto& o : ops)
                if (o == op) return true;
            return false;
        });
    }
};

class RoomLifecycle : public RoomsFixture {};

TEST_F(RoomLifecycle, ConcurrentOpensShareOneRoomLoadedOnceAndCountOnlyPeers) {
    make_hub(timings(1h, 1h));
    Faults faults;
    faults.install({});  // counts the loads: one key iteration each
    // One of the two racing opens brings a peer and the other does not, so whichever gets there
    // first, the shared room must end with exactly one peer.
    auto a = std::async(std::launch::async, [&] { return open(kF1, true); });
    auto b = std::async(std::launch::async, [&] { return open(kF1, false); });
    RoomPtr ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra, rb);
    // A load iterates the keys once, so a total of 1 shows that the two opens shared a single
    // load. A second load would make it 2.
    EXPECT_EQ(faults.iterations->load(), 1);
    EXPECT_EQ(peers_of(ra), 1u);
    EXPECT_TRUE(fs::is_directory(board_dir("f1")));  // made with its parents

    // Opening a registered room returns the same pointer. The count goes from 1 to 2 here because
    // a peer joins, and the open without a peer below leaves it at 2.
    EXPECT_EQ(open(kF1, true), ra);
    EXPECT_EQ(peers_of(ra), 2u);
    EXPECT_EQ(open(kF1, false), ra);
    EXPECT_EQ(peers_of(ra), 2u);

    RoomPtr index = open(RoomKey::index(), false);
    EXPECT_NE(index, ra);
    EXPECT_TRUE(fs::is_directory(index_dir()));
    EXPECT_EQ(registered_count(), 2u);
    EXPECT_EQ(registered(kF1), ra);
}

TEST_F(RoomLifecycle, LastPeerLeavingCompactsAndEvictsAndTheNextOpenReadsTheSnapshot) {
    make_hub(timings(1h, 1h));
    RoomPtr room = open(kF1, true);
    ASSERT_EQ(open(kF1, true), room);
    // Clocks 0, 1 and 2 write a=10, b=11 and c=12, which are the values looked for in the snapshot
    // and in the reopened room.
    for (std::uint64_t i = 0; i < 3; ++i) apply_to_room(room, set_m(i, std::string(1, char('a' + i)), 10 + i));
    // Records reach the store some time after the update is applied, so the test waits for all
    // three before it relies on their number.
    ASSERT_TRUE(wait_records(board_dir("f1"), kF1, 3));

    // The count drops from 2 to 1, and that neither evicts nor compacts: the three update records
    // are still there afterwards.
    run_void(*rt, leave_room(hub, room));  // one of two peers
    EXPECT_EQ(registered(kF1), room);
    EXPECT_EQ(peers_of(room), 1u);
    EXPECT_EQ(read_store(board_dir("f1"), kF1).update_records, 3u);

    // Compaction and eviction are finished when this returns, so the checks that follow need no
    // polling.
    run_void(*rt, leave_room(hub, room));  // the last one
    EXPECT_EQ(registered(kF1), nullptr);
    EXPECT_EQ(logs->count("Evicted idle room board:f1"), 1u);
    EXPECT_FALSE(pending_of(room).has_value());
    {
        // The test's pointer keeps the evicted room alive, so its fields can still be read. The
        // subscription is read under the room's lock, and null means the room no longer listens to
        // its document.
        std::lock_guard g(room->lock);
        EXPECT_EQ(room->update_subscription, nullptr);
    }
    auto stored = read_store(board_dir("f1"), kF1);
    EXPECT_TRUE(stored.snapshot);
    EXPECT_EQ(stored.update_records, 0u);
    auto m = map_of_state(stored.snapshot_bytes, "m");
    EXPECT_EQ(size_of(m), 3u);
    EXPECT_EQ(field(m, "c"), crdt::Any(std::int64_t{12}));

    RoomPtr again = open(kF1, true);
    EXPECT_NE(again, room);
    EXPECT_EQ(field(live_map(again), "a"), crdt::Any(std::int64_t{10}));
    EXPECT_EQ(size_of(live_map(again)), 3u);

    // A timer is armed only for the registered room itself, not an old one of its key.
    run_void(*rt, schedule_room_eviction(hub, room, 1ms));
    EXPECT_FALSE(pending_of(room).has_value());
    EXPECT_EQ(registered(kF1), again);
}

TEST_F(RoomLifecycle, RoomWithoutPeersIsEvictedWhenItsTimerRunsOut) {
    // The compaction delay of 1h cannot run out during the test, so the snapshot found at the end
    // must come from the eviction after 20ms.
    make_hub(timings(1h, 20ms));
    RoomPtr room = open(kF1, false);
    EXPECT_EQ(peers_of(room), 0u);
    apply_to_room(room, set_m(0, "a", 1));
    ASSERT_TRUE(wait_records(board_dir("f1"), kF1, 1));
    // This wait fixes the order. If the update's compaction were armed after the eviction timer,
    // it would take over the slot and the room would sit there for 1h.
    ASSERT_TRUE(wait_until([&] { return pending_of(room).has_value(); }));  // the deferred compaction

    run_void(*rt, schedule_room_eviction(hub, room, hub->timings.eviction_delay));
    ASSERT_TRUE(wait_until([&] { return registered_count() == 0; }));
    EXPECT_EQ(logs->count("Evicted idle room board:f1"), 1u);
    auto stored = read_store(board_dir("f1"), kF1);
    EXPECT_TRUE(stored.snapshot);
    EXPECT_EQ(stored.update_records, 0u);
}

TEST_F(RoomLifecycle, TheOnePendingSlotIsTakenOverByUpdatesJoinsAndTimers) {
    make_hub(timings(1h, 1h));
    RoomPtr room = open(kF1, false);
    run_void(*rt, schedule_room_eviction(hub, room, 1h));
    // The copied handle stays usable after the slot has been given to another task, which is how
    // the test later sees that this timer was cancelled.
    auto eviction = pending_of(room);
    ASSERT_TRUE(eviction.has_value());

    // An update replaces the eviction timer by a deferred compaction.
    apply_to_room(room, set_m(0, "a", 1));
    // The slot may be empty or still hold the old timer for a moment, so the test waits for a
    // handle that differs from the eviction's.
    ASSERT_TRUE(wait_until([&] { auto p = pending_of(room); return p && !(*p == *eviction); }));
    EXPECT_TRUE(eviction->is_cancelled());
    auto first = *pending_of(room);

    // A later update moves the waiting compaction's time on: it counts from
    // the last update, with no task spawned for it.
    const auto first_due = room->compaction_due->at.load();
    apply_to_room(room, set_m(1, "b", 2));
    // Only the due time moves: with a delay of 1h it goes from the first update's time plus 1h to
    // the second's plus 1h. The equal, uncancelled handle below shows that the same task is still
    // waiting.
    ASSERT_TRUE(wait_until([&] { return room->compaction_due->at.load() > first_due; }));
    auto second = *pending_of(room);
    EXPECT_TRUE(second == first);
    EXPECT_FALSE(second.is_cancelled());

    // A joining peer aborts it; with a peer no eviction timer is armed.
    EXPECT_EQ(open(kF1, true), room);
    EXPECT_TRUE(second.is_cancelled());
    EXPECT_FALSE(pending_of(room).has_value());
    run_void(*rt, schedule_room_eviction(hub, room, 1ms));
    EXPECT_FALSE(pending_of(room).has_value());
    // A timer that runs out while a peer is in compacts but keeps the room.
    ASSERT_TRUE(wait_records(board_dir("f1"), kF1, 2));
    // Called directly, as if a timer had just fired. The two records are folded into a snapshot,
    // but the one peer keeps the room registered.
    run_void(*rt, evict_room_if_idle(hub, room));
    EXPECT_EQ(registered(kF1), room);
    EXPECT_EQ(logs->count("Evicted idle room board:f1"), 0u);
    EXPECT_EQ(read_store(board_dir("f1"), kF1).update_records, 0u);

    // The last peer leaving evicts now.
    apply_to_room(room, set_m(2, "c", 3));
    // The count is 1 and not 3, because the compaction above already removed the records of the
    // first two updates.
    ASSERT_TRUE(wait_records(board_dir("f1"), kF1, 1));
    run_void(*rt, leave_room(hub, room));
    EXPECT_EQ(registered(kF1), nullptr);
    auto stored = read_store(board_dir("f1"), kF1);
    EXPECT_TRUE(stored.snapshot);
    EXPECT_EQ(stored.update_records, 0u);
    // Keys a and b come from the earlier compaction and c from the last update, so the final
    // snapshot must hold all three.
    EXPECT_EQ(size_of(map_of_state(stored.snapshot_bytes, "m")), 3u);
}

TEST_F(RoomLifecycle, PeerJoiningWhileTheLastLeaveCompactsKeepsTheRoom) {
    make_hub(timings(1h, 1h));
    RoomPtr room = open(kF1, true);
    apply_to_room(room, set_m(0, "a", 1));
    ASSERT_TRUE(wait_records(board_dir("f1"), kF1, 1));

    // Hold the document so the leave's compaction waits inside, then join.
    auto hold = room->doc->lock().write_blocking();
    // The leave needs its own thread: run_void blocks until it is done, and it cannot finish while
    // this thread holds the document's write lock.
    auto leaving = std::async(std::launch::async, [&] { run_void(*rt, leave_room(hub, room)); });
    // A queued lock request shows that the leave has already dropped the peer count and reached
    // its compaction. Joining sooner could make this one of two peers leaving, with no compaction
    // to test.
    ASSERT_TRUE(wait_until([&] { return room->doc->lock().queued() > 0; }));
    // The open returns while the document is still locked, so joining a registered room must not
    // wait for the document's lock.
    EXPECT_EQ(open(kF1, true), room);
    // The lock has to be released before the leave is waited for, or the two would wait for each
    // other forever.
    hold.release();
    leaving.get();

    EXPECT_EQ(registered(kF1), room);
    // The count went from 1 to 0 with the leave and back to 1 with the join, and it is looked at
    // again after the compaction, before any eviction.
    EXPECT_EQ(peers_of(room), 1u);
    EXPECT_EQ(logs->count_containing("Evicted idle room"), 0u);
    auto stored = read_store(board_dir("f1"), kF1);
    EXPECT_TRUE(stored.snapshot);  // the compaction itself went through
    EXPECT_EQ(stored.update_records, 0u);
}

TEST_F(RoomLifecycle, DeferredCompactionFoldsABurstAndLeavesTheRoomRegistered) {
    make_hub(timings(30ms, 1h));
    RoomPtr live = open(kF1, true);
    RoomPtr idle = open(kF2, false);
    for (std::uint64_t i = 0; i < 4; ++i) {
        apply_to_room(live, set_m(i, "k" + std::to_string(i), i));
        apply_to_room(idle, set_m(i, "k" + std::to_string(i), i));
    }
    for (const auto& [key, dir] : {std::pair{kF1, board_dir("f1")}, std::pair{kF2, board_dir("f2")}}) {
        // A compaction can run in the middle of the burst and leave a snapshot with fewer than
        // four keys, so the snapshot, the empty record list and the size of 4 must all hold in the
        // same reading.
        ASSERT_TRUE(wait_until([&] {
            auto s = read_store(dir, key);
            return s.snapshot && s.update_records == 0 && size_of(map_of_state(s.snapshot_bytes, "m")) == 4;
        })) << key.display();
    }
    // Compaction alone never evicts, with a peer or without one.
    EXPECT_EQ(registered(kF1), live);
    EXPECT_EQ(registered(kF2), idle);
    EXPECT_EQ(logs->count_containing("Evicted idle room"), 0u);
    EXPECT_FALSE(hub->degraded->load());
}

TEST_F(RoomLifecycle, RoomWithFailedWritesStaysAndIsExaminedAgainUntilACompactionSucceeds) {
    make_hub(timings(1h, 15ms));
    Faults faults;
    faults.install({"put", "commit"});
    RoomPtr room = open(kF1, true);
    // Switched on after the open, so the room loads from a working store and the first failure is
    // the write of the update below.
    faults.failing->store(true);
    apply_to_room(room, set_m(0, "lost-on-disk", 1));
    ASSERT_TRUE(wait_until([&] { return room->store->persist_failures.load() == 1; }));
    EXPECT_TRUE(hub->degraded->load());
    EXPECT_EQ(logs->count("Failed to persist update for room board:f1: IO error: injected put failure"), 1u);

    run_void(*rt, leave_room(hub, room));
    EXPECT_EQ(registered(kF1), room);  // kept: its update exists only in memory
    // Three or more messages show that the compaction was tried again after the leave's own
    // attempt. With a compaction delay of 1h, those tries come from the eviction timer of 15ms,
    // which is armed anew after a failure.
    ASSERT_TRUE(wait_until([&] { return logs->count_containing("Failed to persist snapshot for room board:f1") >= 3; }));
    EXPECT_EQ(registered(kF1), room);
    EXPECT_EQ(logs->count("Evicted idle room board:f1"), 0u);

    // No update and no peer follows, so the next timer alone has to notice that the store works
    // again, compact and evict.
    faults.failing->store(false);
    ASSERT_TRUE(wait_until([&] { return registered_count() == 0; }));
    EXPECT_EQ(logs->count("Evicted idle room board:f1"), 1u);
    // The successful compaction resets the room's failure count and the hub's degraded flag, since
    // the snapshot now holds what the failed write had lost.
    EXPECT_EQ(room->store->persist_failures.load(), 0u);
    EXPECT_FALSE(hub->degraded->load());
    auto stored = read_store(board_dir("f1"), kF1);
    ASSERT_TRUE(stored.snapshot);
    EXPECT_EQ(stored.update_records, 0u);
    EXPECT_EQ(field(map_of_state(stored.snapshot_bytes, "m"), "lost-on-disk"), crdt::Any(std::int64_t{1}));
}

TEST_F(RoomLifecycle, RoomThatDidNotLoadWholeIsNeverCompactedAndEvictedUntouched) {
    make_hub(timings(1h, 1h));
    // The first record cannot be read and the second can. Loading goes on past the bad one, so the
    // snapshot still has kept=5 but is marked as not whole.
    put_raw_update(board_dir("f1"), kF1, 1, "not an update");
    put_raw_update(board_dir("f1"), kF1, 2, text_of(set_m(0, "kept", 5)));
    serve_office();
    auto snap = run(*rt, snapshot_board(hub, "f1"));
    ASSERT_TRUE(snap.has_value()) << snap.error();
    EXPECT_FALSE(snap->whole);
    EXPECT_EQ(field(map_of_state(text_of(snap->update), "m"), "kept"), crdt::Any(std::int64_t{5}));
    EXPECT_EQ(logs->count_containing("Room board:f1': a persisted update failed to replay: "), 1u);
    EXPECT_EQ(logs->count("Room board:f1 loaded with 1 unreadable persisted update(s). Compaction is disabled for "
                          "this room until the host restarts, so nothing on disk is overwritten."),
              1u);
    EXPECT_TRUE(hub->degraded->load());

    RoomPtr room = registered(kF1);
    ASSERT_TRUE(room);
    // The refusal comes back as an error and not as a silent success, so callers can tell that
    // nothing was written.
    auto compacted = run(*rt, run_compaction(hub, room));
    ASSERT_FALSE(compacted.has_value());
    EXPECT_EQ(compacted.error(), "room board:f1 did not load whole");

    // A failed write does not keep such a room: nothing could make it good.
    Faults faults;
    faults.install({"put", "commit"});
    faults.failing->store(true);
    apply_to_room(room, set_m(1, "later", 6));
    ASSERT_TRUE(wait_until([&] { return room->store->persist_failures.load() == 1; }));
    faults.failing->store(false);
    run_void(*rt, schedule_room_eviction(hub, room, 1ms));  // the update replaced the snapshot's timer
    ASSERT_TRUE(wait_until([&] { return registered_count() == 0; }));
    auto stored = read_store(board_dir("f1"), kF1);
    EXPECT_FALSE(stored.snapshot);
    // These are the two records put there at the start, the unreadable one included. The update
    // "later" failed to be written and adds none.
    EXPECT_EQ(stored.update_records, 2u);
    EXPECT_EQ(logs->count_containing("Failed to persist snapshot"), 0u);

    // The next opening decides afresh; any room's successful compaction clears the host's flag.
    RoomPtr again = open(kF1, false);
    EXPECT_NE(again, room);
    EXPECT_EQ(logs->count_containing("Room board:f1 loaded with 1 unreadable persisted update(s)."), 2u);
    EXPECT_TRUE(again->store->compaction_disabled.load());
    EXPECT_TRUE(hub->degraded->load());
    RoomPtr healthy = open(kF2, false);
    // The degraded flag belongs to the hub and not to a room: compacting f2 clears it although
    // compaction of f1 is still disabled.
    ASSERT_TRUE(run(*rt, run_compaction(hub, healthy)).has_value());
    EXPECT_FALSE(hub->degraded->load());
}

TEST_F(RoomLifecycle, SnapshotNeedsTheBoardServerAndAFolderId) {
    make_hub(timings(1h, 1h));
    // The missing server is noticed before anything is opened, so the failed call leaves no
    // registered room and no boards directory behind.
    auto before = run(*rt, snapshot_room(hub, kF1));
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), "WebSocket server not started");
    EXPECT_EQ(registered_count(), 0u);
    EXPECT_FALSE(fs::exists(office / "boards"));

    serve_office();
    // The cases cover an upper-case letter, a hyphen, path characters and a length of 65. The id
    // is checked before a room is opened, so no room is registered for them.
    for (std::string bad : {std::string(), std::string("Abc"), std::string("a-b"), std::string("../x"),
                            std::string(65, 'a')}) {
        auto r = run(*rt, snapshot_board(hub, bad));
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), "not a folder id") << bad;
    }
    EXPECT_EQ(registered_count(), 0u);
    // The upper limit is inclusive: 64 characters pass where 65 were refused above.
    auto longest = run(*rt, snapshot_board(hub, std::string(64, 'z')));
    EXPECT_TRUE(longest.has_value());
}

TEST_F(RoomLifecycle, SnapshotOpensWithoutAPeerAndArmsTheEvictionThatAJoinCancels) {
    make_hub(timings(1h, 1h));
    // The record is on disk before any room exists, so the snapshot can show a=3 only by loading
    // the store.
    put_raw_update(board_dir("f1"), kF1, 1, text_of(set_m(0, "a", 3)));
    serve_office();
    auto snap = run(*rt, snapshot_board(hub, "f1"));
    ASSERT_TRUE(snap.has_value()) << snap.error();
    EXPECT_TRUE(snap->whole);
    EXPECT_EQ(field(map_of_state(text_of(snap->update), "m"), "a"), crdt::Any(std::int64_t{3}));

    RoomPtr room = registered(kF1);
    ASSERT_TRUE(room);
    EXPECT_EQ(peers_of(room), 0u);
    auto eviction = pending_of(room);
    // The snapshot leaves a room with zero peers behind, and this timer is what removes it if
    // nobody joins. Its 1h delay keeps the room in place for the join below.
    ASSERT_TRUE(eviction.has_value());
    EXPECT_EQ(open(kF1, true), room);
    EXPECT_TRUE(eviction->is_cancelled());
    EXPECT_FALSE(pending_of(room).has_value());

    // A snapshot of a room with a peer arms nothing.
    auto again = run(*rt, snapshot_room(hub, kF1));
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(pending_of(room).has_value());
}

TEST_F(RoomLifecycle, SnapshottedRoomIsCompactedAndEvictedAfterTheDelay) {
    make_hub(timings(1h, 20ms));
    put_raw_update(board_dir("f1"), kF1, 1, text_of(set_m(0, "a", 3)));
    put_raw_update(office / "index" / "yjs", RoomKey::index(), 1, text_of(set_m(0, "i", 4)));
    serve_office();
    ASSERT_TRUE(run(*rt, snapshot_board(hub, "f1")).has_value());
    auto index = run(*rt, snapshot_room(hub, RoomKey::index()));
    ASSERT_TRUE(index.has_value());
    EXPECT_TRUE(index->whole);
    // Each room runs on its own timer of 20ms, so the test waits for the registry to be empty
    // before it reads either store.
    ASSERT_TRUE(wait_until([&] { return registered_count() == 0; }));
    EXPECT_EQ(logs->count("Evicted idle room board:f1"), 1u);
    EXPECT_EQ(logs->count("Evicted idle room index"), 1u);
    for (const auto& [key, dir] : {std::pair{kF1, board_dir("f1")}, std::pair{RoomKey::index(), index_dir()}}) {
        auto stored = read_store(dir, key);
        EXPECT_TRUE(stored.snapshot) << key.display();
        EXPECT_EQ(stored.update_records, 0u) << key.display();
    }
}

TEST_F(RoomLifecycle, CloseRoomRemovesAnIdleRoomWithoutCompacting) {
    make_hub(timings(1h, 1h));
    RoomPtr idle = open(kF1, false);
    RoomPtr other = open(kF2, false);
    apply_to_room(idle, set_m(0, "a", 1));
    ASSERT_TRUE(wait_records(board_dir("f1"), kF1, 1));
    ASSERT_TRUE(wait_until([&] { return pending_of(idle).has_value(); }));
    // Keeping the handle lets the test check that the close cancelled the waiting compaction as
    // well as emptying the slot.
    auto compaction = *pending_of(idle);

    run_void(*rt, close_room(hub, "f1"));
    // Closing a board with no registered room does nothing, and the other board's room stays as it
    // was.
    run_void(*rt, close_room(hub, "nosuchroom"));
    EXPECT_EQ(registered(kF1), nullptr);
    EXPECT_EQ(registered(kF2), other);
    EXPECT_TRUE(compaction.is_cancelled());
    EXPECT_FALSE(pending_of(idle).has_value());
    {
        std::lock_guard g(idle->lock);
        EXPECT_EQ(idle->update_subscription, nullptr);
    }
    auto stored = read_store(board_dir("f1"), kF1);
    // No snapshot and still one record: the close dropped the room without touching its store, and
    // the update is not lost because its record had already been written.
    EXPECT_FALSE(stored.snapshot);
    EXPECT_EQ(stored.update_records, 1u);
    EXPECT_EQ(logs->count_containing("Evicted idle room"), 0u);

    // The next open loads the records as they were left.
    RoomPtr again = open(kF1, false);
    EXPECT_NE(again, idle);
    EXPECT_EQ(field(live_map(again), "a"), crdt::Any(std::int64_t{1}));
}

// A board connection as the board server runs it: joins, waits for the stop, leaves.
Task<void> fake_connection(RoomHubPtr hub, fs::path office, CancellationToken token,
                           std::shared_ptr<std::promise<RoomPtr>> joined) {
    auto room = co_await get_or_open_room(hub, RoomKey::board("f1"), office, true);
    if (!room) {
        // The promise is fulfilled on this path too, or the test would wait forever for a
        // connection that failed to join.
        joined->set_value(nullptr);
        co_return;
    }
    joined->set_value(*room);
    // The connection counts as a peer until the token is cancelled, so the room's last leave
    // happens during the server's stop.
    co_await token.cancelled();
    co_await leave_room(hub, *room);
}

TEST_F(RoomLifecycle, StopBoardServerEndsConnectionsThenCompactsAndDropsEveryRoom) {
    make_hub(timings(1h, 1h));
    serve_office();
    // Copies of the handle share their state: the hub gets a copy below, and the test reads the
    // tracker through its own copy after the stop.
    ServerHandle server{CancellationToken(), TaskTracker()};
    auto joined = std::make_shared<std::promise<RoomPtr>>();
    auto joined_f = joined->get_future();
    // The child token is cancelled along with the server's, and spawning through the tracker lets
    // the stop wait until the connection has left its room.
    server.tracker.spawn(hub->runtime, fake_connection(hub, office, server.token.child(), joined));
    // Hub and handle are passed as parameters because a coroutine copies those into its frame.
    // Captures would live in the temporary lambda, which a suspended coroutine may outlive.
    run_void(*rt, [](RoomHubPtr hub, ServerHandle h) -> Task<void> {
        auto g = co_await hub->board_server.lock().write();
        hub->board_server.get() = h;
    }(hub, server));
    RoomPtr connected = joined_f.get();
    ASSERT_TRUE(connected);

    RoomPtr idle = open(kF2, false);  // a deferred compaction pending
    apply_to_room(connected, set_m(0, "c", 1));
    apply_to_room(idle, set_m(0, "i", 2));
    ASSERT_TRUE(wait_records(board_dir("f1"), kF1, 1));
    ASSERT_TRUE(wait_records(board_dir("f2"), kF2, 1));
    ASSERT_TRUE(wait_until([&] { return pending_of(idle).has_value(); }));
    auto idle_compaction = *pending_of(idle);
    put_raw_update(index_dir(), RoomKey::index(), 1, text_of(set_m(0, "x", 3)));
    // This opens the index room without a peer, so at the stop there is one room with a
    // connection, one with a waiting compaction and one with an eviction timer.
    ASSERT_TRUE(run(*rt, snapshot_room(hub, RoomKey::index())).has_value());  // an eviction timer pending
    RoomPtr index = registered(RoomKey::index());
    auto index_eviction = *pending_of(index);

    run_void(*rt, stop_board_server(hub));
    // Zero tasks left in the tracker means that the connection had finished, its leave included,
    // before the stop returned.
    EXPECT_EQ(server.tracker.len(), 0u);
    EXPECT_EQ(registered_count(), 0u);
    EXPECT_EQ(logs->count("Evicted idle room board:f1"), 1u);  // its connection left
    // Both delays are 1h, so the idle and index rooms owe their snapshots to the stop itself and
    // not to a timer that happened to run out.
    EXPECT_TRUE(idle_compaction.is_cancelled());
    EXPECT_TRUE(index_eviction.is_cancelled());
    for (const auto& [key, dir] : {std::pair{kF1, board_dir("f1")}, std::pair{kF2, board_dir("f2")},
                                   std::pair{RoomKey::index(), index_dir()}}) {
        auto stored = read_store(dir, key);
        EXPECT_TRUE(stored.snapshot) << key.display();
        EXPECT_EQ(stored.update_records, 0u) << key.display();
    }
    for (const auto& room : {idle, index}) {
        std::lock_guard g(room->lock);
        EXPECT_EQ(room->update_subscription, nullptr);
    }
    auto after = run(*rt, snapshot_room(hub, RoomKey::index()));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), "WebSocket server not started");
    // The slot is read under its lock. It is empty after the stop, which is why the snapshot above
    // is refused with the same error as before a start.
    const bool slot_empty = run(*rt, [](RoomHubPtr hub) -> Task<bool> {
        auto g = co_await hub->board_server.lock().read();
        co_return !hub->board_server.get().has_value();
    }(hub));
    EXPECT_TRUE(slot_empty);
}

TEST_F(RoomLifecycle, StopWithoutABoardServerStillCompactsRoomsThatHandlersOpened) {
    make_hub(timings(1h, 1h));
    RoomPtr room = open(kF1, false);
    apply_to_room(room, set_m(0, "a", 1));
    ASSERT_TRUE(wait_records(board_dir("f1"), kF1, 1));
    // With no server handle there are no connections to end, but the registered rooms are still
    // compacted and dropped, so the pending 1h compaction is not needed.
    run_void(*rt, stop_board_server(hub));
    EXPECT_EQ(registered_count(), 0u);
    auto stored = read_store(board_dir("f1"), kF1);
    EXPECT_TRUE(stored.snapshot);
    EXPECT_EQ(stored.update_records, 0u);
}

}  // namespace

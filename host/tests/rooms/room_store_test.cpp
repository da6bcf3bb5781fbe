/*
 * Exercises a room's RocksDB store against a scratch directory: key layout, loading, persisting
 * updates singly or through a queue, and compaction into one snapshot. A typical test builds a
 * store record, writes through the persist functions or straight through the database handle, and
 * then checks what a load returns or which keys remain. Fault and random hooks, set for the whole
 * process, force failed commits, blocked puts and clashing keys on demand. The fixture clears
 * those hooks after each test and gives its stores one shared degraded flag and one capturing
 * logger.
 */
#include "rooms/room_store.hpp"

#include "rooms/room_registry.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <rocksdb/db.h>
#include <rocksdb/utilities/transaction_db.h>

#include <cstdlib>
#include <future>
#include <thread>

using namespace vantry_host;

namespace {

// Reads two digits per byte, so "0101" gives {1, 1}. The loop bound needs a full pair, so an odd
// last digit is ignored, and std::stoi throws on a pair that does not start with a hex digit.
std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}
// yjs: client 1 sets cards.k = "v"; client 2 inserts 1 into array a.
const auto kMapUpdate = hex("010101002801056361726473016b0177017600");
const auto kArrayUpdate = hex("0101020008010161017d0100");

struct CaptureLogger : log::Logger {
    // Writes run on pool threads as well as on the test's own, so both appending and searching
    // take this lock.
    std::mutex m;
    std::vector<std::string> lines;
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        std::lock_guard g(m);
        lines.push_back(std::string(r.message));
    }
    // Matches any part of a message, so a test can look for the text it cares about without
    // knowing the whole line.
    bool has(std::string_view s) {
        std::lock_guard g(m);
        for (auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

struct RoomStoreTest : ::testing::Test {
    std::filesystem::path root;
    std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
    // Every store made by store() shares this flag, so a failed write or compaction through any of
    // them shows up here.
    std::shared_ptr<std::atomic<bool>> degraded = std::make_shared<std::atomic<bool>>(false);

    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/vantry-store-test-XXXXXX";
        root = mkdtemp(tmpl);
        log::set_logger(logger);
    }
    void TearDown() override {
        // The hooks outlive a test body and may refer to its locals. Clearing them here also
        // covers a test that left early through a failed ASSERT.
        set_store_fault_for_tests(nullptr);
        set_update_key_random_for_tests(nullptr);
        log::set_logger(nullptr);
        std::filesystem::remove_all(root);
    }
    // Each call makes a separate record, even for the same directory. Two calls with the default
    // sub therefore stand for two lives of one room.
    std::shared_ptr<RoomStore> store(RoomKey key, std::string sub = "boards/f1/yjs") {
        return std::make_shared<RoomStore>(root / sub, std::move(key), degraded);
    }
    // Every key in the store, read with a handle of its own.
    std::vector<std::string> keys(RoomStore& s) {
        auto db = open_room_store(s);
        EXPECT_TRUE(db.has_value());
        std::vector<std::string> out;
        std::unique_ptr<rocksdb::Iterator> it((*db)->NewIterator(rocksdb::ReadOptions()));
        // The iterator walks in key order, so callers can compare the whole list and expect the
        // snapshot ahead of the updates: "|s" sorts before "|u".
        for (it->SeekToFirst(); it->Valid(); it->Next()) out.push_back(it->key().ToString());
        return out;
    }
    // The bars on both sides matter: snapshot and portraits keys do not contain "|u|", so only
    // update records count.
    static std::size_t update_records(const std::vector<std::string>& ks) {
        std::size_t n = 0;
        for (auto& k : ks) n += k.find("|u|") != std::string::npos;
        return n;
    }
};

TEST_F(RoomStoreTest, KeysHaveTheirFixedWidths) {
    struct Case {
        RoomKey key;
        std::uint64_t millis;
        std::uint32_t random;
        std::string want;
    };
    // The time is padded to 16 digits and the random part to 8, so that text order follows time
    // order. The widths are minimums: 42 becomes 00000042, while 4000000000 keeps all of its ten
    // digits.
    const Case cases[] = {
        {RoomKey::board("f00d42"), 1700000000123, 42, "board:f00d42|u|0001700000000123|00000042"},
        {RoomKey::index(), 0, 12345, "index|u|0000000000000000|00012345"},
        {RoomKey::index(), 5, 4000000000u, "index|u|0000000000000005|4000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(update_key(c.key, c.millis, c.random), c.want);
    // These keys carry no time or random part, so a room has one of each and a new write replaces
    // the old value.
    EXPECT_EQ(snapshot_key(RoomKey::board("x")), "board:x|snapshot");
    EXPECT_EQ(portraits_key(RoomKey::index()), "index|portraits");
}

TEST_F(RoomStoreTest, NewStoreIsCreatedWithParentsAndLoadsEmpty) {
    auto s = store(RoomKey::board("f1"), "deep/er/boards/f1/yjs");
    auto loaded = load_room_from_store(*s);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(loaded->updates.empty());
    EXPECT_FALSE(loaded->photographs.has_value());
    EXPECT_EQ(loaded->unreadable, 0u);
    EXPECT_TRUE(std::filesystem::is_directory(root / "deep/er/boards/f1/yjs"));
}

TEST_F(RoomStoreTest, LoadReadsOnlyThisRoomsRecordsInKeyOrder) {
    auto s = store(RoomKey::board("f1"));
    // Writing through the raw handle lets the test choose exact keys, which persist_room_update
    // would build from the clock and a random draw.
    auto db = *open_room_store(*s);
    rocksdb::WriteOptions wo;
    // Records out of order, neighbours of the prefix, another room, portraits without a snapshot.
    db->Put(wo, "board:f1|u|0000000000000002|00000001", "second");
    db->Put(wo, "board:f1|u|0000000000000001|00000009", "first");
    // '}' is the character right after '|', so this key sorts directly behind all update keys of
    // the room and checks the upper end of the scan.
    db->Put(wo, "board:f1|u}", "just past the prefix");
    db->Put(wo, "board:f1|u", "just before");
    // Shares the text "board:f1" with the room under test; only the bar after the id tells the two
    // rooms apart.
    db->Put(wo, "board:f10|u|0000000000000000|00000000", "other room");
    db->Put(wo, "index|u|0000000000000000|00000000", "index");
    db->Put(wo, "board:f1|portraits", "{}");
    auto loaded = load_room_from_store(*s);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->updates, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(loaded->photographs.has_value());  // no snapshot: never read

    db->Put(wo, "board:f1|snapshot", "snap");
    loaded = load_room_from_store(*s);
    EXPECT_EQ(loaded->updates, (std::vector<std::string>{"snap", "first", "second"}));
    EXPECT_EQ(loaded->photographs, std::optional<std::string>("{}"));
}

// Within one millisecond the random field orders the records, which can
// shuffle one client's burst; load puts them back in clock order so replay
// doesn't park them as pending. Across milliseconds key order stands.
TEST_F(RoomStoreTest, LoadOrdersRecordsOfOneMillisecondByTheirClocks) {
    auto s = store(RoomKey::board("f1"));
    auto db = *open_room_store(*s);
    rocksdb::WriteOptions wo;
    // An update header: one client block of one struct, its client and clock.
    auto update = [](std::uint8_t client, std::uint8_t clock) {
        return std::string{'\x01', '\x01', static_cast<char>(client), static_cast<char>(clock), 'x'};
    };
    db->Put(wo, "board:f1|u|0000000000000001|00000001", update(5, 3));
    db->Put(wo, "board:f1|u|0000000000000001|00000002", "not an update");
    db->Put(wo, "board:f1|u|0000000000000001|00000003", update(5, 1));
    db->Put(wo, "board:f1|u|0000000000000001|00000004", update(4, 9));
    db->Put(wo, "board:f1|u|0000000000000001|00000005", update(5, 2));
    db->Put(wo, "board:f1|u|0000000000000002|00000000", update(5, 0));  // a later millisecond stays later
    auto loaded = load_room_from_store(*s);
    ASSERT_TRUE(loaded);
    // Within millisecond 1 the order is by client, then clock: client 4 comes first despite its
    // clock of 9, then client 5 with 1, 2, 3. The record without a readable header goes last.
    // Client 5's clock 0 stays behind them all because its key has millisecond 2.
    EXPECT_EQ(loaded->updates, (std::vector<std::string>{update(4, 9), update(5, 1), update(5, 2), update(5, 3),
                                                         "not an update", update(5, 0)}));
}

TEST_F(RoomStoreTest, UpdatesOfOneMillisecondWithTheSameDrawNeverOverwriteEachOther) {
    auto s = store(RoomKey::board("f1"));
    int calls = 0;
    // The first two draws coincide; a clash must draw again, not overwrite.
    set_update_key_random_for_tests([&] { return ++calls <= 2 ? 7u : 8u; });
    // The first write takes draw 7. If the second falls in the same millisecond, its 7 clashes and
    // the next draw, 8, gives it a free key; in a later millisecond the key differs anyway. Both
    // ways leave two records.
    persist_room_update(*s, kMapUpdate);
    persist_room_update(*s, kArrayUpdate);
    auto loaded = load_room_from_store(*s);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->updates.size(), 2u);
    EXPECT_EQ(s->persist_failures.load(), 0u);
}

TEST_F(RoomStoreTest, WritesQueuedBehindABusyPoolAreStoredTogetherPerRoom) {
    auto f1 = store(RoomKey::board("f1"));
    auto f2 = store(RoomKey::board("f2"), "boards/f2/yjs");
    // The first two draws coincide: two writes of one transaction must not overwrite each other.
    auto calls = std::make_shared<std::atomic<std::uint32_t>>(0);
    // The hook is called from the pool's thread, hence the atomic counter, held by shared pointer
    // so that the hook owns its share. The draws run 7, 7, 103, 104 and so on.
    set_update_key_random_for_tests([calls] {
        const std::uint32_t n = ++*calls;
        return n <= 2 ? 7u : 100u + n;
    });
    asio::thread_pool pool(1);
    std::promise<void> go;
    // Occupies the pool's only thread until the promise is set, so the three pushes below pile up
    // and none is stored early.
    asio::post(pool, [held = go.get_future().share()] { held.wait(); });
    auto writes = std::make_shared<UpdateWrites>();
    auto bytes = [](const std::vector<std::uint8_t>& u) { return std::make_shared<const std::vector<std::uint8_t>>(u); };
    writes->push(pool.get_executor(), f1, bytes(kMapUpdate));
    writes->push(pool.get_executor(), f2, bytes(kMapUpdate));
    writes->push(pool.get_executor(), f1, bytes(kArrayUpdate));
    EXPECT_EQ(writes->pending(), 3u);
    go.set_value();
    writes->flush();
    // Waits for the pool's remaining jobs, so the counts below are read once nothing is running.
    pool.join();
    EXPECT_EQ(writes->pending(), 0u);
    EXPECT_EQ(update_records(keys(*f1)), 2u);
    EXPECT_EQ(update_records(keys(*f2)), 1u);
    EXPECT_EQ(f1->persist_failures.load() + f2->persist_failures.load(), 0u);

    // A failed transaction counts and logs every write it held.
    set_store_fault_for_tests([](std::string_view op) { return op == "commit"; });
    // The spans only point at bytes, so this array has to live until the persist call returns.
    const std::vector<std::uint8_t> two[] = {kMapUpdate, kArrayUpdate};
    const std::span<const std::uint8_t> spans[] = {two[0], two[1]};
    persist_room_updates(*f2, spans);
    // Both updates share one transaction, so one failed commit adds 2 to the count and stores
    // neither; the single record is the one from the queue.
    EXPECT_EQ(f2->persist_failures.load(), 2u);
    EXPECT_EQ(update_records(keys(*f2)), 1u);
}

TEST_F(RoomStoreTest, WritesLeftInTheQueueOfAStoppedRuntimeAreStoredOnTheWayOut) {
    auto f1 = store(RoomKey::board("f1"));
    Runtime rt(1, 1);
    rt.shutdown();  // its pool drops what is posted now
    RoomHub hub(rt.executor(), rt.blocking_executor());  // waits its 2 s at most
    auto bytes = [](const std::vector<std::uint8_t>& u) { return std::make_shared<const std::vector<std::uint8_t>>(u); };
    hub.writes->push(hub.blocking, f1, bytes(kMapUpdate));
    hub.writes->push(hub.blocking, f1, bytes(kArrayUpdate));
    // The result is the number of writes still not stored. Both are stored here although the pool
    // will never run the jobs posted for them.
    EXPECT_EQ(finish_queued_writes_blocking(hub), 0u);
    EXPECT_EQ(update_records(keys(*f1)), 2u);

    // A write that does not end in time is counted in the log, and the wait ends.
    RoomTimings timings;
    timings.queued_writes_wait = std::chrono::milliseconds(50);
    RoomHub impatient(rt.executor(), rt.blocking_executor(), timings);
    std::promise<void> release;
    // Blocks the write inside its put and then returns false, meaning no fault. The write is thus
    // slow, not failed, and can still complete after the release.
    set_store_fault_for_tests([held = release.get_future().share()](std::string_view op) {
        if (op == "put") held.wait();
        return false;
    });
    impatient.writes->push(impatient.blocking, f1, bytes(kMapUpdate));
    EXPECT_EQ(finish_queued_writes_blocking(impatient), 1u);
    EXPECT_TRUE(logger->has("The stop ran out of time with 1 board update(s) not yet stored"));
    // The held write must be let go before the flush. It then lands beside the two earlier
    // records, which makes three.
    release.set_value();
    impatient.writes->flush();
    EXPECT_EQ(update_records(keys(*f1)), 3u);
}

TEST_F(RoomStoreTest, FailedWriteDropsTheHandleAndCountsUntilACompactionMakesGood) {
    auto s = store(RoomKey::board("f1"));
    SharedRoomDoc doc;
    ASSERT_TRUE(doc.get().doc->apply_update(kMapUpdate));
    persist_room_update(*s, kMapUpdate);
    ASSERT_TRUE(s->handle);
    set_store_fault_for_tests([](std::string_view op) { return op == "commit"; });
    persist_room_update(*s, kArrayUpdate);
    EXPECT_EQ(s->persist_failures.load(), 1u);
    EXPECT_TRUE(degraded->load());
    // A failed commit also gives up the open handle, so later work does not go on with a database
    // that has just reported an error.
    EXPECT_FALSE(s->handle);  // the next job opens afresh
    EXPECT_TRUE(logger->has("Failed to persist update for room board:f1: IO error: injected commit failure"));
    set_store_fault_for_tests(nullptr);
    persist_room_update(*s, kArrayUpdate);
    EXPECT_TRUE(s->handle);

    // Storing the update again does not settle the earlier failure; a committed compaction does.
    // It takes the count from 1 to 0, clears the flag and replaces the update records with one
    // snapshot.
    ASSERT_TRUE(compact_room(*s, doc));
    EXPECT_FALSE(degraded->load());
    EXPECT_EQ(s->persist_failures.load(), 0u);
    EXPECT_EQ(keys(*s), (std::vector<std::string>{"board:f1|snapshot"}));
}

TEST_F(RoomStoreTest, RecordsWrittenDuringACompactionSurviveIt) {
    auto s = store(RoomKey::board("f1"));
    SharedRoomDoc doc;
    ASSERT_TRUE(doc.get().doc->apply_update(kMapUpdate));
    persist_room_update(*s, kMapUpdate);
    // Hold the document so the compaction stops after collecting its keys.
    auto hold = doc.lock().write_blocking();
    // Needs a thread of its own, since this one holds the document lock that the compaction will
    // wait for. The loop below waits until it is queued there, which shows that its keys are
    // already collected; a record written sooner could be among them and be deleted.
    auto compaction = std::async(std::launch::async, [&] { return compact_room(*s, doc); });
    while (doc.lock().queued() == 0) std::this_thread::yield();
    persist_room_update(*s, kArrayUpdate);  // stored after the key collection
    set_store_fault_for_tests([](std::string_view op) { return op == "commit"; });
    persist_room_update(*s, kArrayUpdate);  // a failure while the compaction runs
    set_store_fault_for_tests(nullptr);
    EXPECT_EQ(s->persist_failures.load(), 1u);
    // Has to come before compaction.get(), or each side would wait for the other.
    hold.release();
    ASSERT_TRUE(compaction.get());
    EXPECT_EQ(s->persist_failures.load(), 1u);  // began before that failure
    auto ks = keys(*s);
    // The map record was collected and deleted, the first array record came too late to be
    // collected, and the second was never stored, which leaves one.
    EXPECT_EQ(update_records(ks), 1u);
    EXPECT_EQ(ks.front(), "board:f1|snapshot");
}

TEST_F(RoomStoreTest, FailedCompactionCommitLeavesEveryRecordAndMarksDegraded) {
    auto s = store(RoomKey::board("f1"));
    SharedRoomDoc doc;
    persist_room_update(*s, kMapUpdate);
    persist_room_update(*s, kArrayUpdate);
    set_store_fault_for_tests([](std::string_view op) { return op == "commit"; });
    auto r = compact_room(*s, doc);
    set_store_fault_for_tests(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(degraded->load());
    EXPECT_TRUE(logger->has("Failed to persist snapshot for room board:f1: IO error: injected commit failure"));
    // Writing the snapshot and deleting the old records belong to one commit, so its failure
    // leaves both updates in place and no snapshot.
    EXPECT_EQ(keys(*s).size(), 2u);
}

TEST_F(RoomStoreTest, OneDirectoryIsOpenedOncePerProcess) {
    auto a = store(RoomKey::board("f1"));
    auto b = store(RoomKey::board("f1"));  // a room reopened while the old handle lives
    // RocksDB locks a directory it has open for writing, so a second open would fail. The two
    // stores must therefore end up with the same database object.
    auto da = open_room_store(*a);
    auto db = open_room_store(*b);
    ASSERT_TRUE(da && db) << (da ? db.error() : da.error());
    EXPECT_EQ(da->get(), db->get());
    // The results and the stores each hold a share of the database, so all four must go before the
    // directory is really closed.
    da = {};
    db = {};
    a.reset();
    b.reset();
    auto c = store(RoomKey::board("f1"));
    EXPECT_TRUE(open_room_store(*c));  // and opens again once every handle is gone
}

TEST_F(RoomStoreTest, BoardCompactionWritesOnlyTheSnapshotThatReplaysToTheDocument) {
    auto s = store(RoomKey::board("f1"));
    SharedRoomDoc doc;
    ASSERT_TRUE(doc.get().doc->apply_update(kMapUpdate));
    ASSERT_TRUE(doc.get().doc->apply_update(kArrayUpdate));
    persist_room_update(*s, kMapUpdate);
    persist_room_update(*s, kArrayUpdate);
    ASSERT_TRUE(compact_room(*s, doc));
    EXPECT_EQ(keys(*s), (std::vector<std::string>{"board:f1|snapshot"}));
    auto loaded = load_room_from_store(*s);
    ASSERT_EQ(loaded->updates.size(), 1u);
    crdt::Doc back;
    const auto& u = loaded->updates[0];
    // The store hands back chars while the document takes unsigned bytes. The span is only a view,
    // so the loaded result has to stay alive during the call.
    ASSERT_TRUE(back.apply_update(std::span(reinterpret_cast<const std::uint8_t*>(u.data()), u.size())));
    // A state vector tells how far each client's changes are known, so equal vectors show that the
    // snapshot lost neither client 1's write nor client 2's.
    EXPECT_EQ(back.encode_state_vector(), doc.get().doc->encode_state_vector());
}

}  // namespace

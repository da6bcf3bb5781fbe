// Shared helpers of the room tests: a scratch office, a log capture, a runtime
// with a room hub, small Yjs updates and a look into a room's store.
#pragma once

#include "log/log.hpp"
#include "rooms/room_registry.hpp"
#include "rooms/room_store.hpp"

#include <crdt/any.hpp>
#include <crdt/encoding.hpp>

#include <gtest/gtest.h>

#include <rocksdb/db.h>
#include <rocksdb/utilities/transaction_db.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace room_test {

namespace fs = std::filesystem;
using namespace vantry_host;
using namespace std::chrono_literals;

// Runs a coroutine to its end on the runtime (on a strand of its own) and returns its value.
template <typename T>
T run(Runtime& rt, Task<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), [&p](std::exception_ptr e, T v) {
        if (e) p.set_exception(e);
        else p.set_value(std::move(v));
    });
    return f.get();
}

inline void run_void(Runtime& rt, Task<void> task) {
    run(rt, [](Task<void> t) -> Task<bool> {
        co_await std::move(t);
        co_return true;
    }(std::move(task)));
}

// Waits until `pred` holds; false once `limit` has passed. A wait for a
// condition that a timer or a posted job brings about, never a pause.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct LogLine {
    log::Level level;
    std::string target;
    std::string message;
};

class CaptureLog : public log::Logger {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        std::lock_guard g(m_);
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::size_t count(std::string_view text) {
        std::lock_guard g(m_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.message == text;
        return n;
    }
    std::size_t count_containing(std::string_view text) {
        std::lock_guard g(m_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.message.find(text) != std::string::npos;
        return n;
    }
    std::vector<LogLine> lines() {
        std::lock_guard g(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::vector<LogLine> lines_;
};

// ------------------------------------------------------------ updates

using Update = std::vector<std::uint8_t>;

// One client's write of `key` in the root map `root` (no earlier value of
// that key), as yjs encodes `doc.getMap(root).set(key, value)`.
inline Update map_set(std::uint64_t client, std::uint64_t clock, std::string_view root, std::string_view key,
                      const crdt::Any& value) {
    crdt::Encoder e;
    e.write_var_uint(1);  // clients
    e.write_var_uint(1);  // structs
    e.write_var_uint(client);
    e.write_var_uint(clock);
    e.write_uint8(8 | 0x20);  // ContentAny with a parent key
    e.write_var_uint(1);      // parent is a root, named
    e.write_var_string(root);
    e.write_var_string(key);
    e.write_var_uint(1);
    e.write_any(value);
    e.write_var_uint(0);  // no deletions
    return e.take();
}

// Deletes the one item (client, clock): yjs's update for `map.delete(key)`.
inline Update delete_item(std::uint64_t client, std::uint64_t clock) {
    crdt::Encoder e;
    e.write_var_uint(0);  // no structs
    e.write_var_uint(1);  // one client in the delete set
    e.write_var_uint(client);
    e.write_var_uint(1);
    e.write_var_uint(clock);
    e.write_var_uint(1);
    return e.take();
}

inline crdt::Any object(std::vector<std::pair<std::string, crdt::Any>> fields) {
    crdt::AnyObject o;
    for (auto& [k, v] : fields) o.push_back(crdt::AnyEntry{std::move(k), std::move(v)});
    return crdt::Any(std::move(o));
}

// Applies an update to a live room the way a session's reader does: in a
// write transaction under the document lock. The observers run inside.
inline void apply_to_room(const RoomPtr& room, const Update& u) {
    auto w = room->doc->lock().write_blocking();
    auto applied = room->doc->get().doc->apply_update(u);
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
}

// ------------------------------------------------------------ stores

// What a room's store directory holds, read through a store record of its
// own (sharing the live handle while the room's store is open).
struct StoreContents {
    bool snapshot = false;
    std::string snapshot_bytes;
    std::optional<std::string> portraits;
    std::size_t update_records = 0;
};

inline StoreContents read_store(const fs::path& dir, const RoomKey& key) {
    StoreContents out;
    auto degraded = std::make_shared<std::atomic<bool>>(false);
    RoomStore s(dir, key, degraded);
    auto db = open_room_store(s);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error());
    if (!db) return out;
    std::unique_ptr<rocksdb::Iterator> it((*db)->NewIterator(rocksdb::ReadOptions()));
    const std::string snap = snapshot_key(key), photos = portraits_key(key), updates = update_prefix(key);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const std::string k = it->key().ToString();
        if (k == snap) {
            out.snapshot = true;
            out.snapshot_bytes = it->value().ToString();
        } else if (k == photos) {
            out.portraits = it->value().ToString();
        } else if (k.rfind(updates, 0) == 0) {
            ++out.update_records;
        }
    }
    return out;
}

// Writes a record straight into a room's store, under an update key.
inline void put_raw_update(const fs::path& dir, const RoomKey& key, std::uint64_t millis, const std::string& value) {
    auto degraded = std::make_shared<std::atomic<bool>>(false);
    RoomStore s(dir, key, degraded);
    auto db = open_room_store(s);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Put(rocksdb::WriteOptions(), update_key(key, millis, 1), value).ok());
}

inline std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The plain-data form of a document's root map, from an encoded whole state.
inline crdt::Any map_of_state(std::string_view state, std::string_view root) {
    crdt::Doc d;
    auto applied = d.apply_update(std::span(reinterpret_cast<const std::uint8_t*>(state.data()), state.size()));
    EXPECT_TRUE(applied.has_value());
    auto m = d.get_map(root);
    if (!m) return crdt::Any(crdt::AnyObject{});
    return m->to_json();
}

// ------------------------------------------------------------ fixture

// A scratch office, a runtime and a room hub with short or long timers.
class RoomsFixture : public ::testing::Test {
protected:
    fs::path office;
    std::shared_ptr<CaptureLog> logs = std::make_shared<CaptureLog>();
    std::unique_ptr<Runtime> rt;
    RoomHubPtr hub;

    void SetUp() override {
        char tmpl[] = "/tmp/vantry-rooms-test-XXXXXX";
        office = mkdtemp(tmpl);
        log::set_logger(logs);
        rt = std::make_unique<Runtime>(3, 4);
    }

    // Builds the hub; tests call it once with the timings they need.
    void make_hub(RoomTimings t) { hub = std::make_shared<RoomHub>(rt->executor(), rt->blocking_executor(), t); }

    static RoomTimings timings(Clock::duration compaction, Clock::duration eviction) {
        RoomTimings t;
        t.compaction_delay = compaction;
        t.eviction_delay = eviction;
        return t;
    }

    void TearDown() override {
        set_store_fault_for_tests(nullptr);
        if (hub) run_void(*rt, stop_board_server(hub));  // ends every room and its timers
        hub.reset();
        rt->shutdown();
        rt.reset();
        log::set_logger(nullptr);
        std::error_code ec;
        fs::remove_all(office, ec);
    }

    // Records the office as the one the board server serves (what the host start does).
    void serve_office() {
        run_void(*rt, [](RoomHubPtr hub, fs::path dir) -> Task<void> {
            auto w = co_await hub->board_office.lock().write();
            hub->board_office.get() = std::make_shared<const BoardOffice>(BoardOffice{dir, "office1"});
        }(hub, office));
    }

    RoomPtr open(RoomKey key, bool peer) {
        auto r = run(*rt, get_or_open_room(hub, std::move(key), office, peer));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r ? *r : nullptr;
    }

    RoomPtr registered(const RoomKey& key) {
        return run(*rt, [](RoomHubPtr hub, RoomKey key) -> Task<RoomPtr> {
            auto r = co_await hub->registry->lock.read();
            auto it = hub->registry->rooms.find(key);
            co_return it == hub->registry->rooms.end() ? nullptr : it->second;
        }(hub, key));
    }

    std::size_t registered_count() {
        return run(*rt, [](RoomHubPtr hub) -> Task<std::size_t> {
            auto r = co_await hub->registry->lock.read();
            co_return hub->registry->rooms.size();
        }(hub));
    }

    static std::size_t peers_of(const RoomPtr& room) {
        std::lock_guard g(room->lock);
        return room->peers;
    }
    static std::optional<CancellationToken> pending_of(const RoomPtr& room) {
        std::lock_guard g(room->lock);
        return room->pending;
    }

    fs::path board_dir(const std::string& id) const { return office / "boards" / id / "yjs"; }
    fs::path index_dir() const { return office / "index" / "yjs"; }

    // Waits until every update written so far has reached the store as a record.
    bool wait_records(const fs::path& dir, const RoomKey& key, std::size_t n) {
        return wait_until([&] { return read_store(dir, key).update_records == n; });
    }
};

}  // namespace room_test

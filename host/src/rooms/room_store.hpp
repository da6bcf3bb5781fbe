// The room store: one RocksDB transaction database per room, holding the
// room's update records, its snapshot and (index room only) its photographs
// list. Every job here is synchronous and runs on the blocking pool.
#pragma once

#include "async/lock.hpp"
#include "async/task.hpp"

#include <crdt/awareness.hpp>
#include <crdt/doc.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rocksdb {
class DB;
class TransactionDB;
}

namespace vantry_host {

struct IndexPhotographs;

// The key of a room: the office's index, or the board of one case file.
struct RoomKey {
    enum class Kind { Index, Board };
    Kind kind = Kind::Index;
    std::string folder_id;  // boards only

    static RoomKey index() { return {}; }
    static RoomKey board(std::string folder_id) { return {Kind::Board, std::move(folder_id)}; }
    bool is_index() const { return kind == Kind::Index; }
    // "index" or "board:{id}": begins every store key and names the room in logs.
    std::string display() const;
    bool operator==(const RoomKey&) const = default;
};

struct RoomKeyHash {
    std::size_t operator()(const RoomKey& k) const noexcept;
};

// The document of a room with its awareness; lives behind the document lock.
struct RoomDoc {
    RoomDoc();
    ~RoomDoc();
    RoomDoc(RoomDoc&&) noexcept;
    std::unique_ptr<crdt::Doc> doc;
    std::unique_ptr<crdt::Awareness> awareness;
};
// The document lock over a room's document and awareness.
using SharedRoomDoc = AsyncShared<RoomDoc>;

using RoomDb = std::shared_ptr<rocksdb::TransactionDB>;

// The persistence record of one live room, shared by the room and its store jobs.
struct RoomStore {
    RoomStore(std::filesystem::path dir, RoomKey key, std::shared_ptr<std::atomic<bool>> degraded);
    ~RoomStore();

    const std::filesystem::path dir;
    const RoomKey key;
    std::shared_ptr<IndexPhotographs> photographs;  // index room that loaded whole only
    std::shared_ptr<std::atomic<bool>> degraded;
    std::mutex handle_mutex;
    RoomDb handle;  // under handle_mutex
    std::atomic<std::uint64_t> persist_failures{0};
    std::mutex compaction_lock;
    std::atomic<bool> compaction_disabled{false};
    // What makes a drawn update key known to be free without a lookup: no
    // stored key is of a later millisecond than `keys_floor` (read once), and
    // the draws of the latest millisecond this store wrote. Under keys_mutex,
    // which a write holds throughout.
    std::mutex keys_mutex;
    std::optional<std::uint64_t> keys_floor;
    std::uint64_t keys_last_millis = 0;
    std::vector<std::uint32_t> keys_last_draws;
};

struct LoadedRoom {
    std::vector<std::string> updates;          // snapshot first, then records in key order
    std::optional<std::string> photographs;    // "{room}|portraits" (only with a snapshot)
    std::uint64_t unreadable = 0;
};

// Store keys.
std::string snapshot_key(const RoomKey& key);
std::string portraits_key(const RoomKey& key);
std::string update_prefix(const RoomKey& key);
std::string update_key(const RoomKey& key, std::uint64_t millis, std::uint32_t random);
// Milliseconds since the epoch from the wall clock (0 before the epoch).
std::uint64_t wall_millis();

std::expected<RoomDb, std::string> open_room_store(RoomStore& store);
std::expected<LoadedRoom, std::string> load_room_from_store(RoomStore& store);
// The update records of a room from any handle of its store, in replay order:
// key order, with the records of one millisecond in clock order. `error` holds
// the read failure; the records before it are kept.
struct UpdateRecords {
    std::vector<std::string> updates;
    std::optional<std::string> error;
};
UpdateRecords read_update_records(rocksdb::DB& db, const RoomKey& key);
void persist_room_update(RoomStore& store, std::span<const std::uint8_t> update);
// Several updates of one room in one transaction; on a failure none is
// stored, and each counts and is logged as a failed write.
void persist_room_updates(RoomStore& store, std::span<const std::span<const std::uint8_t>> updates);

// The update writes handed to the blocking pool and not yet done. The pool
// runs them oldest first; a stop that ran out of time writes what is still
// queued on a thread of its own, since a stopped pool drops its queue.
class UpdateWrites : public std::enable_shared_from_this<UpdateWrites> {
public:
    void push(const Executor& pool, std::shared_ptr<RoomStore> store, std::shared_ptr<const std::vector<std::uint8_t>> update);
    // Writes every queued write on the calling thread, then waits for those
    // in progress on the pool. Blocking.
    void flush();
    // Queued or in progress.
    std::size_t pending();

private:
    struct Write {
        std::shared_ptr<RoomStore> store;
        std::shared_ptr<const std::vector<std::uint8_t>> update;
    };
    // The oldest queued write and the later ones of its room; false when
    // nothing was queued.
    bool run_one();
    void drain();  // the pool's job: until nothing is queued

    std::mutex m_;
    std::condition_variable idle_;
    std::deque<Write> queued_;  // under m_
    std::size_t running_ = 0;   // under m_
    bool draining_ = false;     // a drain job is queued or running; under m_
};
// Waits synchronously for the document lock: blocking pool only.
std::expected<void, std::string> compact_room(RoomStore& store, SharedRoomDoc& doc);

// Test hooks: the random field of update keys, and a fault to inject into writes.
void set_update_key_random_for_tests(std::function<std::uint32_t()> draw);
// `fail(op)` true makes that step fail: "open", "put", "commit", "iterate".
void set_store_fault_for_tests(std::function<bool(std::string_view op)> fail);
// Runs on the blocking pool before each room's load; it may block to hold the load.
void set_room_load_hook_for_tests(std::function<void(const RoomKey&)> hook);

}  // namespace vantry_host

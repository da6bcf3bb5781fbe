// Live rooms: the registry, opening (load, replay, observers), the deferred
// compaction, idle eviction, closing, snapshots and the stop of the board
// server. Shared through `RoomHub` with the board server and the HTTP handlers.
#pragma once

#include "async/lock.hpp"
#include "async/task.hpp"
#include "rooms/room_store.hpp"

#include <boost/beast/http/fields.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantry_host {

struct SyncGroup;

// The room timers and the keepalive. Production values; tests shorten them.
struct RoomTimings {
    Clock::duration compaction_delay = std::chrono::seconds(120);
    Clock::duration eviction_delay = std::chrono::seconds(60);
    Clock::duration ping_interval = std::chrono::seconds(30);
    std::uint64_t silence_limit_ms = 75000;
    // How long a stop that ran out of time still waits for the update writes.
    Clock::duration queued_writes_wait = std::chrono::seconds(2);
};

// The board server's deadline for the upgrade and its cap on open
// connections. Production values; tests shorten them.
struct BoardLimits {
    // From the accept to the sent upgrade answer, generous for a slow phone on Wi-Fi.
    Clock::duration upgrade = std::chrono::seconds(30);
    // Connections served at once; one more is answered 503 and closed.
    std::size_t max_connections = 512;
};

// When the room's deferred compaction is due: every update moves the time on
// instead of replacing the waiting task, which is armed only when none waits.
struct CompactionDue {
    std::atomic<Clock::rep> at{0};      // steady-clock ticks
    std::atomic<bool> armed{false};     // a deferred compaction waits for `at`
};

// One live document of the open office.
class Room {
public:
    Room(std::shared_ptr<RoomStore> store, std::shared_ptr<SyncGroup> sync, std::shared_ptr<SharedRoomDoc> doc);
    ~Room();

    const std::shared_ptr<RoomStore> store;
    const std::shared_ptr<SyncGroup> sync;
    const std::shared_ptr<SharedRoomDoc> doc;  // the document lock

    // The room lock: guards the fields below. Held only over short, non-waiting work.
    std::mutex lock;
    std::size_t peers = 0;
    std::optional<CancellationToken> pending;   // the one pending timed task (abort = cancel)
    const std::shared_ptr<CompactionDue> compaction_due = std::make_shared<CompactionDue>();
    std::shared_ptr<void> update_subscription;  // keeps the store observer registered
    // Set by close_room: the room is out of the registry and its sessions are ending.
    bool closing = false;
    std::shared_ptr<Event> peers_left;  // set once the peer count reached 0 while closing

    // Under `lock`: aborts and clears the pending task.
    void abort_pending_locked();

    // A live session's hook that ends it with 4401 "office-closed". When the
    // room is already closing the hook runs at once. The id removes it again.
    std::uint64_t add_session_closer(std::function<void()> close);
    void remove_session_closer(std::uint64_t id);
    // Under `lock`: the hooks of the live sessions.
    std::vector<std::function<void()>> session_closers_locked() const;

private:
    std::uint64_t next_session_ = 0;
    std::unordered_map<std::uint64_t, std::function<void()>> closers_;  // under lock
};
using RoomPtr = std::shared_ptr<Room>;

// A key whose store is in use without the registry lock: a room being
// opened, or a store being read past the registry. Whoever wants that key
// waits on `done`, then looks again.
struct RoomOpening {
    Event done;
    std::optional<std::string> error;  // the opening failed; set before `done`
};
using RoomOpeningPtr = std::shared_ptr<RoomOpening>;

struct RoomRegistry {
    AsyncRwLock lock;
    std::unordered_map<RoomKey, RoomPtr, RoomKeyHash> rooms;  // under lock
    // Never a key of `rooms`: the registry lock is not held across the disk
    // work and replay of an opening, so other rooms stay reachable.
    std::unordered_map<RoomKey, RoomOpeningPtr, RoomKeyHash> openings;  // under lock
};

// The office the board server serves.
struct BoardOffice {
    std::filesystem::path dir;
    std::string id;
};

// The strands the rooms' sessions run on, kept by the runtime's context: a
// strand must go before its context does, and a hub may outlive the runtime.
class RoomStrands final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit RoomStrands(asio::execution_context& context);
    // Makes the strands once per context; later calls keep them.
    void fill(const Executor& runtime);
    // After `fill`, which never changes them again.
    const Executor& of(std::size_t hash) const { return strands_[hash % strands_.size()]; }

private:
    void shutdown() override;
    std::mutex m_;
    std::vector<Executor> strands_;
};

// What the rooms, the board server and the HTTP handlers share.
struct RoomHub {
    RoomHub(Executor runtime, Executor blocking, RoomTimings timings = {}, BoardLimits limits = {});

    const Executor runtime;   // every task
    const Executor blocking;  // the blocking pool
    const RoomTimings timings;
    const BoardLimits board_limits;
    const std::shared_ptr<RoomRegistry> registry;
    const std::shared_ptr<std::atomic<bool>> degraded;
    const std::shared_ptr<UpdateWrites> writes;  // every room's update writes
    AsyncShared<std::optional<ServerHandle>> board_server;                 // the board server slot (use its lock)
    AsyncShared<std::shared_ptr<const BoardOffice>> board_office;          // the board office record

    // The strand the sessions of a room run on. Sharing one, a broadcast
    // reaches the room's writers as handlers queued behind the sender
    // instead of a wake-up of another thread per peer. Rooms share a strand
    // only by the hash of their keys.
    const Executor& room_strand(const RoomKey& key) const;

private:
    RoomStrands* room_strands_;
};
using RoomHubPtr = std::shared_ptr<RoomHub>;

struct RoomSnapshot {
    std::vector<std::uint8_t> update;
    bool whole = true;
};

// Finds the live room of `key` or opens it. With `peer`, the caller counts as
// a peer before the room is returned.
Task<std::expected<RoomPtr, std::string>> get_or_open_room(RoomHubPtr hub, RoomKey key,
                                                           std::filesystem::path office_dir, bool peer);
Task<void> leave_room(RoomHubPtr hub, RoomPtr room);
// Keeps `key` from opening while its store is used past the registry: none
// when the room is live; otherwise an entry that openers of the key wait on
// until `release_room_key`.
Task<RoomOpeningPtr> hold_room_key(RoomHubPtr hub, RoomKey key);
Task<void> release_room_key(RoomHubPtr hub, RoomKey key, RoomOpeningPtr held);
Task<std::expected<void, std::string>> run_compaction(RoomHubPtr hub, RoomPtr room);
Task<void> try_compaction(RoomHubPtr hub, RoomPtr room);
Task<void> schedule_room_eviction(RoomHubPtr hub, RoomPtr room, Clock::duration delay);
Task<void> evict_room_if_idle(RoomHubPtr hub, RoomPtr room);
Task<void> close_room(RoomHubPtr hub, std::string folder_id);
Task<std::expected<RoomSnapshot, std::string>> snapshot_room(RoomHubPtr hub, RoomKey key);
Task<std::expected<RoomSnapshot, std::string>> snapshot_board(RoomHubPtr hub, std::string folder_id);
Task<void> stop_board_server(RoomHubPtr hub);
// For a stop past its deadline, before the office is let go: writes the
// update writes still queued on a thread of its own, waits for them at most
// `queued_writes_wait` and logs how many were not written by then. The
// number not written.
Task<std::size_t> finish_queued_writes(RoomHubPtr hub);
// The same once the runtime is shut down (its pool dropped what was queued),
// waiting on the calling thread.
std::size_t finish_queued_writes_blocking(const RoomHub& hub);

// A folder id as rooms accept it: 1 to 64 characters of [a-z0-9].
bool is_room_folder_id(std::string_view id);

}  // namespace vantry_host

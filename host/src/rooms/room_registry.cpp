/*
 * Carries a room through its life: its stored records are replayed into a document, an observer
 * queues a write for each later update, and the room ends by eviction, closing or the server's
 * stop. An opening entry stands in the registry while a room is built, so the disk work runs
 * without the registry lock and other callers for that key wait. A room has at most one pending
 * timed task, a deferred compaction or an eviction timer, and starting one cancels the other.
 * Where both are held, the registry lock is taken before the room lock, and the room lock is never
 * held across a wait.
 */
#include "rooms/room_registry.hpp"

#include "office/fsx.hpp"
#include "log/log.hpp"
#include "rooms/portraits.hpp"
#include "rooms/y_sync.hpp"

#include <fmt/format.h>

#include <future>
#include <thread>

namespace vantry_host {

namespace {

constexpr std::string_view kTarget = "vantry_host::websocket";
using namespace boost::asio::experimental::awaitable_operators;

// Sleeps unless the token is cancelled first; true when the sleep ran out.
Task<bool> sleep_unless(CancellationToken token, Clock::duration d) {
    // The operator finishes with whichever side ends first and cancels the other; index 1 is the
    // sleep. The token is asked once more because it may be cancelled just as the sleep runs out.
    auto r = co_await (token.cancelled() || sleep_for(d));
    co_return r.index() == 1 && !token.is_cancelled();
}

// (A plain function: GCC 12 destroys class temporaries of ?: twice inside coroutines.)
std::filesystem::path store_dir_of(const RoomKey& key, const std::filesystem::path& office_dir) {
    if (key.is_index()) return office::index_yjs_path(office_dir);
    return office::board_yjs_path(office_dir, key.folder_id);
}

// Counts the caller as a peer and cancels whatever task is pending. Callers hold the registry
// lock, so an eviction, which needs it for writing, cannot drop the room between the lookup and
// this count.
void cancel_room_eviction(Room& room) {
    std::lock_guard g(room.lock);
    ++room.peers;
    // This stops a waiting compaction as well as an eviction timer. The next update arms a new
    // one, and the last peer's leave compacts in any case.
    room.abort_pending_locked();
}

// Drops a store observer's subscription under the document lock: unregistering
// touches the document's observer list.
Task<void> drop_subscription(RoomPtr room, std::shared_ptr<void> sub) {
    // Eviction, closing and the stop each move the subscription out of the room, so the later of
    // two gets null here and needs no document lock.
    if (!sub) co_return;
    auto w = co_await room->doc->lock().write();
    sub.reset();
}

// `bad` adds up records the store could not read and records that would not replay: two of the
// first and one of the second give 3. `photographs` is filled only for the index room, and only
// when `bad` is 0.
struct LoadOutcome {
    RoomDoc doc;
    std::uint64_t bad = 0;
    std::shared_ptr<IndexPhotographs> photographs;
};

// Directory, load, replay and (index room loaded whole) the photographs,
// off the runtime: the document is not shared yet.
std::expected<LoadOutcome, std::string> load_and_replay(RoomStore& store, const std::filesystem::path& office_dir) {
    if (auto made = office::create_dir_all(store.dir); !made) return std::unexpected(made.error().text());
    auto loaded = load_room_from_store(store);
    if (!loaded) return std::unexpected(loaded.error());
    LoadOutcome out;
    out.bad = loaded->unreadable;
    const std::string room = store.key.display();
    // One failing update does not end the replay; the rest are still applied, and the count alone
    // tells the caller that the document is incomplete.
    for (const auto& u : loaded->updates) {
        auto applied = out.doc.doc->apply_update(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(u.data()), u.size()));
        if (!applied) {
            log::error(kTarget, "Room {}': a persisted update failed to replay: {}", room, applied.error().message);
            ++out.bad;
        }
    }
    if (out.bad > 0) {
        log::error(kTarget,
                   "Room {} loaded with {} unreadable persisted update(s). Compaction is disabled for this room until "
                   "the host restarts, so nothing on disk is overwritten.",
                   room, out.bad);
    } else if (store.key.is_index()) {
        // Reconciled against the document only when it loaded whole, since a partial one could
        // lack cards that are merely unread.
        out.photographs = reconcile_portraits(office_dir, loaded->photographs, *out.doc.doc);
    }
    return out;
}

// Two layers can fail: the outer result is `run_blocking`'s, the inner one `compact_room`'s own.
// The job owns the store and the document, so the room may go while it runs.
Task<std::expected<void, std::string>> compact_store(RoomHubPtr hub, std::shared_ptr<RoomStore> store,
                                                     std::shared_ptr<SharedRoomDoc> doc) {
    // The document lacks records that are still on disk, so compacting from it would lose them.
    if (store->compaction_disabled.load())
        co_return std::unexpected(fmt::format("room {} did not load whole", store->key.display()));
    auto job = [store, doc] { return compact_room(*store, *doc); };
    auto r = co_await run_blocking(hub->blocking, std::move(job));
    if (!r) co_return std::unexpected(r.error());
    co_return *r;
}

// Waits until the room has been quiet for the delay, then compacts. With a delay of 120 s and
// updates at 0 s and 100 s, it wakes at 120 s, finds the due time at 220 s, sleeps another 100 s
// and compacts then. It holds the store and document but not the room, so waiting does not keep
// the room alive.
Task<void> deferred_compaction(RoomHubPtr hub, std::shared_ptr<RoomStore> store, std::shared_ptr<SharedRoomDoc> doc,
                               std::shared_ptr<CompactionDue> due, CancellationToken abort, bool run_now) {
    for (;;) {
        // Until the last update is `compaction_delay` old: later updates move the time on.
        // (co_await kept out of conditions: GCC 12 miscompiles it inside && chains.)
        while (!run_now) {
            const Clock::time_point at{Clock::duration(due->at.load())};
            const auto now = Clock::now();
            if (at <= now) break;
            const bool slept = co_await sleep_unless(abort, at - now);
            if (!slept) co_return;
        }
        if (abort.is_cancelled()) co_return;
        // From here on an update arms a compaction of its own. One that came
        // between the look at the time and the disarming found this one still
        // armed, so this one waits for it after compacting.
        const auto seen = due->at.load();
        due->armed.store(false);
        // If an update moved the time but found the flag still set, it spawned nothing, and this
        // task takes the flag back and goes round again. If that update came after the disarming,
        // whichever exchange runs first gets the job. The flag is touched only when the time
        // moved; otherwise it would stay set with no task behind it.
        const bool again = due->at.load() != seen && !due->armed.exchange(true);
        (void)co_await compact_store(hub, store, doc);
        if (!again) co_return;
        // Even after an immediate run, the next round waits out the full delay.
        run_now = false;
    }
}

// Makes a new deferred compaction the room's pending task. The weak pointer lets an evicted room
// go: if it is gone by the time this runs, nothing is started.
Task<void> room_update_task(RoomHubPtr hub, std::weak_ptr<Room> weak, bool run_now) {
    auto room = weak.lock();
    if (!room) co_return;
    std::lock_guard g(room->lock);
    if (room->closing) co_return;  // its store is about to go
    room->abort_pending_locked();
    // Must follow the abort, which has just cleared the flag the observer set. Left clear, the
    // next update would spawn a second task.
    room->compaction_due->armed.store(true);
    CancellationToken abort;
    room->pending = abort;
    spawn_task(hub->runtime, deferred_compaction(hub, room->store, room->doc, room->compaction_due, abort, run_now));
}

// Runs inside the document's update callback, so it only copies, queues and spawns; disk work and
// waiting happen elsewhere.
void on_room_doc_update(const RoomHubPtr& hub, const std::shared_ptr<RoomStore>& store,
                        const std::weak_ptr<Room>& room, const std::shared_ptr<CompactionDue>& due,
                        const crdt::Doc& doc, std::span<const std::uint8_t> update) {
    // The span is only lent for the callback, while the write happens later, so the bytes get a
    // buffer of their own.
    auto bytes = std::make_shared<const Bytes>(update.begin(), update.end());
    bool run_now = false;
    // Set for an index room that loaded whole. A portrait card that has gone asks for compaction
    // at once instead of after the delay.
    if (store->photographs) {
        auto cards = card_photo_paths(doc);
        std::lock_guard g(store->photographs->mutex);
        note_card_photographs(store->photographs->list, cards);
        run_now = portrait_card_gone(store->photographs->list, cards);
    }
    hub->writes->push(hub->blocking, store, std::move(bytes));
    // The waiting compaction, if any, now counts from this update; only
    // without one (or to compact at once) is a task spawned.
    due->at.store((Clock::now() + hub->timings.compaction_delay).time_since_epoch().count());
    // In a burst of 50 updates with no task waiting, the first turns the flag from false to true
    // and spawns one; the other 49 only move the due time. With `run_now` the exchange is skipped,
    // because `room_update_task` cancels the waiting task and sets the flag itself.
    if (run_now || !due->armed.exchange(true)) spawn_task(hub->runtime, room_update_task(hub, room, run_now));
}

Task<void> room_eviction_timer(RoomHubPtr hub, RoomPtr room, Clock::duration delay, CancellationToken abort) {
    const bool slept = co_await sleep_unless(abort, delay);
    if (!slept) co_return;
    {
        std::lock_guard g(room->lock);
        // Once fired, the timer is no longer pending. The comparison leaves alone a token that a
        // newer task has put there since.
        if (room->pending && *room->pending == abort) room->pending.reset();
    }
    co_await evict_room_if_idle(hub, room);
}

// Builds the live room of `key` from its store. Runs without the registry
// lock: its key is held by an opening entry meanwhile.
Task<std::expected<RoomPtr, std::string>> build_room(RoomHubPtr hub, RoomKey key, std::filesystem::path office_dir) {
    auto store = std::make_shared<RoomStore>(store_dir_of(key, office_dir), key, hub->degraded);
    auto load = [store, office_dir] { return load_and_replay(*store, office_dir); };
    auto loaded = co_await run_blocking(hub->blocking, std::move(load));
    if (!loaded) co_return std::unexpected(loaded.error());
    if (!*loaded) co_return std::unexpected((*loaded).error());
    LoadOutcome& out = **loaded;
    if (out.bad > 0) {
        // One incomplete room marks the whole hub degraded, but compaction is turned off for that
        // room only.
        hub->degraded->store(true);
        store->compaction_disabled.store(true);
    } else {
        // Handed over before the observer is registered, so the first observed update already
        // finds the list.
        store->photographs = std::move(out.photographs);
    }

    auto doc = std::make_shared<SharedRoomDoc>(std::move(out.doc));
    auto sync = build_sync_group(doc);
    auto room = std::make_shared<Room>(store, sync, doc);
    {
        // The observer is registered only after the replay. Registered earlier, it would see every
        // stored record as a new update and queue it for writing again.
        auto dw = co_await doc->lock().write();
        // The room owns the subscription, so a strong pointer in the callback would form a cycle
        // and the room would never be freed. The plain document pointer is enough because the
        // callback belongs to that document.
        std::weak_ptr<Room> weak = room;
        const crdt::Doc* d = doc->get().doc.get();
        auto due = room->compaction_due;
        auto sub = doc->get().doc->on_update(
            [hub, store, weak, due, d](std::span<const std::uint8_t> update, crdt::Origin) {
                on_room_doc_update(hub, store, weak, due, *d, update);
            });
        std::lock_guard g(room->lock);
        room->update_subscription = std::make_shared<crdt::Subscription>(std::move(sub));
    }
    co_return room;
}

}  // namespace

Room::Room(std::shared_ptr<RoomStore> s, std::shared_ptr<SyncGroup> g, std::shared_ptr<SharedRoomDoc> d)
    : store(std::move(s)), sync(std::move(g)), doc(std::move(d)) {}

Room::~Room() = default;

// Disarms even when nothing is pending, so the next update is free to spawn a compaction. Calling
// it twice does no harm.
void Room::abort_pending_locked() {
    if (pending) {
        pending->cancel();
        pending.reset();
    }
    compaction_due->armed.store(false);
}

// Either stores the hook or, when the room is closing, runs it before returning. Both happen
// against the same lock under which `close_room` sets `closing` and copies the hooks, so a hook is
// in that copy or runs here, never neither.
std::uint64_t Room::add_session_closer(std::function<void()> close) {
    std::uint64_t id;
    {
        std::lock_guard g(lock);
        id = ++next_session_;
        if (!closing) {
            closers_.emplace(id, std::move(close));
            return id;
        }
    }
    // Called after the lock is released: the mutex is not recursive, and a hook that came back to
    // this room would block on it. The id was never stored, so removing it later does nothing.
    close();
    return id;
}

void Room::remove_session_closer(std::uint64_t id) {
    std::lock_guard g(lock);
    closers_.erase(id);
}

// Returns copies, so the caller can run them after unlocking even if a session removes its own
// hook meanwhile.
std::vector<std::function<void()>> Room::session_closers_locked() const {
    std::vector<std::function<void()>> out;
    out.reserve(closers_.size());
    for (const auto& entry : closers_) out.push_back(entry.second);
    return out;
}

// The strands come from a service of the runtime's context, created on first use and owned by that
// context. Hubs on the same context therefore share one set, and the hub keeps only a plain
// pointer.
RoomHub::RoomHub(Executor rt, Executor bl, RoomTimings t, BoardLimits l)
    : runtime(std::move(rt)),
      blocking(std::move(bl)),
      timings(t),
      board_limits(l),
      registry(std::make_shared<RoomRegistry>()),
      degraded(std::make_shared<std::atomic<bool>>(false)),
      writes(std::make_shared<UpdateWrites>()),
      room_strands_(&asio::use_service<RoomStrands>(asio::query(runtime, asio::execution::context))) {
    room_strands_->fill(runtime);
}

// The same key gives the same strand each time. Keys may collide: with 61 strands, hashes 5 and 66
// both land on strand 5.
const Executor& RoomHub::room_strand(const RoomKey& key) const { return room_strands_->of(RoomKeyHash()(key)); }

RoomStrands::RoomStrands(asio::execution_context& context) : asio::execution_context::service(context) {}

void RoomStrands::fill(const Executor& runtime) {
    constexpr std::size_t kRoomStrands = 61;  // prime: keys that differ by a multiple of a small step still spread
    std::lock_guard g(m_);
    // `of` reads the vector without the mutex, so a filled one must not be rebuilt.
    if (!strands_.empty()) return;
    strands_.reserve(kRoomStrands);
    for (std::size_t i = 0; i < kRoomStrands; ++i) strands_.push_back(asio::make_strand(runtime));
}

// Called by the context as it is torn down; from then on `of` has no strand to give.
void RoomStrands::shutdown() { strands_.clear(); }

// Excludes capitals, dots and slashes along with empty and 65-character ids, so an accepted id
// cannot name another directory level.
bool is_room_folder_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Looks under the read lock first, which keeps joining a live room cheap, and takes the write lock
// only to claim the key. The one caller that places an opening entry builds the room; the others
// wait on it.
Task<std::expected<RoomPtr, std::string>> get_or_open_room(RoomHubPtr hub, RoomKey key,
                                                           std::filesystem::path office_dir, bool peer) {
    auto& reg = *hub->registry;
    RoomOpeningPtr mine;
    while (!mine) {
        RoomOpeningPtr opening;
        {
            auto r = co_await reg.lock.read();
            if (auto it = reg.rooms.find(key); it != reg.rooms.end()) {
                if (peer) cancel_room_eviction(*it->second);
                co_return it->second;
            }
            if (auto it = reg.openings.find(key); it != reg.openings.end()) opening = it->second;
        }
        if (!opening) {
            auto w = co_await reg.lock.write();
            // The read lock was given up before the write lock was granted, so another caller may
            // have opened the room or claimed the key in between.
            if (auto it = reg.rooms.find(key); it != reg.rooms.end()) {
                if (peer) cancel_room_eviction(*it->second);
                co_return it->second;
            }
            if (auto it = reg.openings.find(key); it != reg.openings.end()) {
                opening = it->second;
            } else {
                mine = std::make_shared<RoomOpening>();
                reg.openings.emplace(key, mine);
            }
        }
        if (opening) {
            // Joiners of a room being opened wait for it, then look again.
            co_await opening->done.wait();
            // A failed opening gives its error to those who waited, instead of each trying again.
            // A key held by `hold_room_key` ends without an error, so its waiters go round and
            // open the room themselves.
            if (opening->error) co_return std::unexpected(*opening->error);
        }
    }

    auto build = build_room(hub, key, office_dir);
    auto built = co_await std::move(build);
    {
        auto w = co_await reg.lock.write();
        // The entry leaves and the room arrives under one write lock, so nobody finds the key free
        // in between and opens a second room on the same store. After a failure only the entry
        // goes, and a later call starts afresh.
        reg.openings.erase(key);
        if (built) {
            if (peer) cancel_room_eviction(**built);
            reg.rooms.emplace(key, *built);
        }
    }
    if (!built) mine->error = built.error();
    // Set last: woken callers read the error without a lock and look in the registry again, so
    // both must already be settled.
    mine->done.set();
    co_return built;
}

// Takes the write lock straight away because it may insert. After waiting for someone else's entry
// it looks again, and either finds the room live or takes the key, also when that opening failed.
Task<RoomOpeningPtr> hold_room_key(RoomHubPtr hub, RoomKey key) {
    auto& reg = *hub->registry;
    for (;;) {
        RoomOpeningPtr opening;
        {
            auto w = co_await reg.lock.write();
            if (reg.rooms.contains(key)) co_return nullptr;
            if (auto it = reg.openings.find(key); it != reg.openings.end()) {
                opening = it->second;
            } else {
                auto held = std::make_shared<RoomOpening>();
                reg.openings.emplace(key, held);
                co_return held;
            }
        }
        co_await opening->done.wait();
    }
}

Task<void> release_room_key(RoomHubPtr hub, RoomKey key, RoomOpeningPtr held) {
    {
        auto w = co_await hub->registry->lock.write();
        // Erases the entry only if it is the caller's own, so another holder of the same key keeps
        // its claim. It goes before `done` is set, or woken callers could find it again.
        if (auto it = hub->registry->openings.find(key); it != hub->registry->openings.end() && it->second == held)
            hub->registry->openings.erase(it);
    }
    held->done.set();
}

Task<std::expected<void, std::string>> run_compaction(RoomHubPtr hub, RoomPtr room) {
    co_return co_await compact_store(hub, room->store, room->doc);
}

// For callers that go on whatever the outcome; the error is dropped.
Task<void> try_compaction(RoomHubPtr hub, RoomPtr room) { (void)co_await run_compaction(hub, room); }

// Starts the idle timer over: snapshots at 0 s and 40 s with a delay of 60 s lead to eviction at
// 100 s. A compaction that was waiting is cancelled, as the eviction compacts first.
Task<void> schedule_room_eviction(RoomHubPtr hub, RoomPtr room, Clock::duration delay) {
    auto& reg = *hub->registry;
    auto r = co_await reg.lock.read();
    std::lock_guard g(room->lock);
    auto it = reg.rooms.find(room->store->key);
    // Compares the pointer as well as the key, since a newer room may stand under the same key. A
    // room with peers needs no timer.
    if (it == reg.rooms.end() || it->second != room || room->peers != 0) co_return;
    room->abort_pending_locked();
    CancellationToken abort;
    room->pending = abort;
    spawn_task(hub->runtime, room_eviction_timer(hub, room, delay, abort));
}

Task<void> evict_room_if_idle(RoomHubPtr hub, RoomPtr room) {
    // Compacts before taking the registry lock, so disk work does not hold up other rooms. A peer
    // may join meanwhile, hence the fresh look at the count below.
    co_await try_compaction(hub, room);
    auto& reg = *hub->registry;
    std::shared_ptr<void> sub;
    {
        auto w = co_await reg.lock.write();
        bool keep = false;
        {
            std::lock_guard g(room->lock);
            if (room->peers > 0) co_return;
            // Failed writes still outstanding mean the memory may hold updates the disk lacks, so
            // the room stays and is tried again after the delay. A room with compaction disabled
            // is let go, as waiting would not get it compacted.
            if (!room->store->compaction_disabled.load() && room->store->persist_failures.load() != 0) {
                keep = true;
            } else {
                room->abort_pending_locked();
                // Only moved out here; dropping it waits for the document lock, which must not
                // happen under the room lock.
                sub = std::move(room->update_subscription);
                auto it = reg.rooms.find(room->store->key);
                if (it != reg.rooms.end() && it->second == room) reg.rooms.erase(it);
                log::info(kTarget, "Evicted idle room {}", room->store->key.display());
            }
        }
        if (keep) {
            // `schedule_room_eviction` takes the same lock for reading and would wait forever if
            // it were still held for writing.
            w.release();
            co_await schedule_room_eviction(hub, room, hub->timings.eviction_delay);
            co_return;
        }
    }
    co_await drop_subscription(room, std::move(sub));
}

// The last peer's leave evicts at once, without the eviction delay. The decision is made under the
// lock but carried out after it, and `evict_room_if_idle` checks the count again in case someone
// has joined.
Task<void> leave_room(RoomHubPtr hub, RoomPtr room) {
    std::size_t previous;
    bool closing;
    {
        std::lock_guard g(room->lock);
        previous = room->peers;
        room->peers = previous > 0 ? previous - 1 : 0;
        closing = room->closing;
        if (closing) {
            // close_room waits for this and removes the room itself, uncompacted.
            if (room->peers == 0 && room->peers_left) room->peers_left->set();
        } else if (previous <= 1) {
            room->abort_pending_locked();
        }
    }
    if (!closing && previous <= 1) co_await evict_room_if_idle(hub, room);
}

// Ends a board's room without compacting it and returns once its peers have left. A board that is
// neither live nor opening returns at once.
Task<void> close_room(RoomHubPtr hub, std::string folder_id) {
    auto& reg = *hub->registry;
    RoomPtr room;
    std::shared_ptr<Event> left;
    std::vector<std::function<void()>> closers;
    const RoomKey key = RoomKey::board(folder_id);
    for (;;) {
        // A room still opening is closed once it is open: its store is about to go.
        RoomOpeningPtr opening;
        {
            auto w = co_await reg.lock.write();
            if (auto it = reg.openings.find(key); it != reg.openings.end()) {
                opening = it->second;
            } else {
                auto it2 = reg.rooms.find(key);
                if (it2 == reg.rooms.end()) co_return;
                room = it2->second;
                // Out of the registry first: a connection that comes meanwhile opens afresh.
                reg.rooms.erase(it2);
                std::lock_guard g(room->lock);
                room->closing = true;
                room->abort_pending_locked();
                if (room->peers != 0) {
                    // Created under the same lock that sets `closing`, so the last `leave_room`
                    // either came before and is already counted, or finds the event to set.
                    left = room->peers_left = std::make_shared<Event>();
                    closers = room->session_closers_locked();
                }
            }
        }
        if (!opening) break;
        co_await opening->done.wait();
    }
    // A peer counted but not yet in session finds the room closing when it
    // adds its hook, and ends at once.
    for (auto& close : closers) close();
    if (left) co_await left->wait();
    std::shared_ptr<void> sub;
    {
        std::lock_guard g(room->lock);
        room->abort_pending_locked();
        sub = std::move(room->update_subscription);
    }
    co_await drop_subscription(room, std::move(sub));
}

Task<std::expected<RoomSnapshot, std::string>> snapshot_room(RoomHubPtr hub, RoomKey key) {
    std::shared_ptr<const BoardOffice> office;
    {
        auto r = co_await hub->board_office.lock().read();
        // The shared pointer keeps the office record alive after the lock is released, even if a
        // stop resets the slot meanwhile.
        office = hub->board_office.get();
    }
    if (!office) co_return std::unexpected(std::string("WebSocket server not started"));
    // Opened without counting a peer, so no leave will ever evict it; the timer started below does
    // that. If sessions are connected, that timer is not started.
    auto room = co_await get_or_open_room(hub, key, office->dir, false);
    if (!room) co_return std::unexpected(room.error());
    RoomSnapshot snap;
    {
        auto r = co_await (*room)->doc->lock().read();
        snap.update = (*room)->doc->get().doc->encode_state_as_update();
    }
    co_await schedule_room_eviction(hub, *room, hub->timings.eviction_delay);
    // False when some stored records are missing from the document, so the caller can tell a
    // partial snapshot from a full one.
    snap.whole = !(*room)->store->compaction_disabled.load();
    co_return snap;
}

Task<std::expected<RoomSnapshot, std::string>> snapshot_board(RoomHubPtr hub, std::string folder_id) {
    if (!is_room_folder_id(folder_id)) co_return std::unexpected(std::string("not a folder id"));
    co_return co_await snapshot_room(hub, RoomKey::board(std::move(folder_id)));
}

// The order matters: the server stops first, then rooms leave the registry, the office record is
// cleared, and each room is unsubscribed before it is compacted. The queued writes come last.
Task<void> stop_board_server(RoomHubPtr hub) {
    std::optional<ServerHandle> handle;
    {
        auto g = co_await hub->board_server.lock().write();
        // Taken out of the slot under its lock, so of two stops running together only one gets the
        // handle.
        handle = std::exchange(hub->board_server.get(), std::nullopt);
    }
    // Rooms opened by handlers (statistics, seeding) are live even without a
    // board server; they are compacted and dropped all the same.
    if (handle) co_await stop_server_task(*handle);
    std::vector<RoomPtr> rooms;
    for (;;) {
        // Openings still running are waited for, so that every room is stopped.
        std::vector<RoomOpeningPtr> openings;
        {
            auto w = co_await hub->registry->lock.write();
            // Rooms are collected only in a moment without openings. Otherwise a room finishing
            // its load would enter the registry after it was cleared and miss the stop.
            if (hub->registry->openings.empty()) {
                for (auto& entry : hub->registry->rooms) rooms.push_back(entry.second);
                hub->registry->rooms.clear();
                break;
            }
            for (auto& entry : hub->registry->openings) openings.push_back(entry.second);
        }
        for (auto& opening : openings) co_await opening->done.wait();
    }
    {
        auto w = co_await hub->board_office.lock().write();
        hub->board_office.get().reset();
    }
    for (auto& room : rooms) {
        std::shared_ptr<void> sub;
        {
            std::lock_guard g(room->lock);
            room->abort_pending_locked();
            sub = std::move(room->update_subscription);
        }
        // With the observer gone first, no update can queue a write or arm a compaction behind the
        // final one.
        co_await drop_subscription(room, std::move(sub));
        co_await try_compaction(hub, room);
    }
    // The rooms are gone, so nothing more is queued: what is, is stored before
    // the stop ends (a room that did not load whole has only these records).
    auto drain = [writes = hub->writes] { writes->flush(); };
    (void)co_await run_blocking(hub->blocking, std::move(drain));
}

namespace {
// Not the blocking pool: it may be what held the stop up. The thread owns what
// it needs, so a write that never ends keeps nothing else.
template <typename Done>
void flush_on_own_thread(std::shared_ptr<UpdateWrites> writes, Done done) {
    // Detached, so nobody joins it and a stuck write cannot block the caller. Both captures are
    // owned by the thread and outlive a caller that has stopped waiting.
    std::thread([writes = std::move(writes), done = std::move(done)] {
        writes->flush();
        done();
    }).detach();
}

std::size_t report_unstored(const RoomHub& hub) {
    const std::size_t left = hub.writes->pending();
    if (left > 0) log::error(kTarget, "The stop ran out of time with {} board update(s) not yet stored", left);
    return left;
}
}  // namespace

Task<std::size_t> finish_queued_writes(RoomHubPtr hub) {
    if (hub->writes->pending() == 0) co_return 0;
    // Shared with the thread, which may finish after the wait has timed out and this coroutine is
    // gone.
    auto done = std::make_shared<Event>();
    flush_on_own_thread(hub->writes, [done] { done->set(); });
    (void)co_await (done->wait() || sleep_for(hub->timings.queued_writes_wait));
    // Counts what is still queued whichever side of the wait ended first, so a flush that just
    // made it reports 0.
    co_return report_unstored(*hub);
}

std::size_t finish_queued_writes_blocking(const RoomHub& hub) {
    if (hub.writes->pending() == 0) return 0;
    auto done = std::make_shared<std::promise<void>>();
    // Taken before the thread starts. A future from a promise does not block when destroyed, so
    // running out of time really does return.
    auto written = done->get_future();
    flush_on_own_thread(hub.writes, [done] { done->set_value(); });
    (void)written.wait_for(hub.timings.queued_writes_wait);
    return report_unstored(hub);
}

}  // namespace vantry_host

#include "rooms/room_store.hpp"

#include "office/fsx.hpp"
#include "log/log.hpp"
#include "rooms/portraits.hpp"

#include <rocksdb/db.h>
#include <rocksdb/cache.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <condition_variable>
#include <iterator>
#include <map>
#include <thread>

#include <fmt/format.h>

namespace vantry_host {

namespace {

// The (client, clock) of an update's first struct, read from its header; none
// when the bytes don't start like an update.
std::optional<std::pair<std::uint64_t, std::uint64_t>> first_struct(std::string_view u) {
    std::size_t pos = 0;
    auto var_uint = [&](std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos >= u.size()) return false;
            const auto b = static_cast<std::uint8_t>(u[pos++]);
            out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    std::uint64_t clients, structs, client, clock;
    if (!var_uint(clients) || clients == 0 || !var_uint(structs) || !var_uint(client) || !var_uint(clock))
        return std::nullopt;
    return std::pair{client, clock};
}

// Records of one millisecond come back in the order of their random fields,
// so a client's burst of edits can be shuffled and every early record would
// wait as pending until the one before it arrives. Within a millisecond they
// are put back in clock order. A replay builds the same state in any order;
// only the work differs.
void order_within_milliseconds(std::vector<std::pair<std::string, std::string>>& records, std::size_t prefix) {
    constexpr std::size_t kMillisDigits = 16;
    auto millis = [&](const std::string& key) { return std::string_view(key).substr(prefix, kMillisDigits); };
    const auto none = std::pair{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
    for (std::size_t begin = 0; begin < records.size();) {
        std::size_t end = begin + 1;
        while (end < records.size() && millis(records[end].first) == millis(records[begin].first)) ++end;
        if (end - begin > 1) {
            std::stable_sort(records.begin() + static_cast<std::ptrdiff_t>(begin),
                             records.begin() + static_cast<std::ptrdiff_t>(end), [&](const auto& a, const auto& b) {
                                 return first_struct(a.second).value_or(none) < first_struct(b.second).value_or(none);
                             });
        }
        begin = end;
    }
}

constexpr std::string_view kTarget = "vantry_host::websocket";

std::mutex g_hook_mutex;
std::function<std::uint32_t()> g_random_hook;
std::function<bool(std::string_view)> g_fault_hook;
std::shared_ptr<const std::function<void(const RoomKey&)>> g_load_hook;

std::uint32_t draw_random() {
    {
        std::lock_guard g(g_hook_mutex);
        if (g_random_hook) return g_random_hook();
    }
    return static_cast<std::uint32_t>(office::random_u64());
}

// A fault injected by tests at `op` ("open", "put", "commit", "iterate").
rocksdb::Status injected(std::string_view op) {
    std::lock_guard g(g_hook_mutex);
    if (g_fault_hook && g_fault_hook(op)) return rocksdb::Status::IOError(fmt::format("injected {} failure", op));
    return rocksdb::Status::OK();
}

// Every room store reads its table files through one small cache: a cache
// per store would give each of many open rooms its own shards and budget.
std::shared_ptr<rocksdb::Cache> shared_block_cache() {
    static const std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(8u << 20, 2);
    return cache;
}

// One open database per directory in this process: RocksDB locks its
// directory, so a room reopened right after an eviction must reuse the live
// handle, or wait until the old one has finished closing.
class OpenDatabases {
public:
    std::expected<RoomDb, std::string> open(const std::filesystem::path& dir) {
        std::string key = office::canonicalize_partial(dir).string();
        std::unique_lock g(m_);
        for (;;) {
            auto it = live_.find(key);
            if (it == live_.end()) break;
            if (auto db = it->second.lock()) return db;
            cv_.wait(g);  // the last handle is closing
        }
        if (auto st = injected("open"); !st.ok()) return std::unexpected(st.ToString());
        rocksdb::Options options;
        options.create_if_missing = true;
        options.keep_log_file_num = 4;
        options.max_log_file_size = 1048576;
        // A room store holds a handful of table files: opening them one by one
        // beats starting a pool of threads for every room that opens.
        options.max_file_opening_threads = 1;
        // Sized for a board, not a database server: a room's updates are small
        // and many rooms are open at once, each with its own memtable and log.
        options.write_buffer_size = 4u << 20;
        options.arena_block_size = 64u << 10;
        options.writable_file_max_buffer_size = 16u << 10;
        options.table_cache_numshardbits = 1;
        rocksdb::BlockBasedTableOptions table;
        table.block_cache = shared_block_cache();
        options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
        rocksdb::TransactionDBOptions txn_options;
        txn_options.num_stripes = 2;  // one room's writes rarely overlap
        rocksdb::TransactionDB* raw = nullptr;
        auto st = rocksdb::TransactionDB::Open(options, txn_options, dir.string(), &raw);
        if (!st.ok()) return std::unexpected(st.ToString());
        RoomDb db(raw, [this, key](rocksdb::TransactionDB* p) {
            delete p;
            std::lock_guard g(m_);
            live_.erase(key);
            cv_.notify_all();
        });
        live_[key] = db;
        return db;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::weak_ptr<rocksdb::TransactionDB>> live_;
};

OpenDatabases& open_databases() {
    static auto* dbs = new OpenDatabases();  // outlives every handle
    return *dbs;
}

void drop_handle(RoomStore& store) {
    RoomDb old;
    std::lock_guard g(store.handle_mutex);
    old = std::move(store.handle);
}

struct KeyBounds {
    std::string lower, upper;
    rocksdb::Slice lo, hi;
    explicit KeyBounds(const RoomKey& key) : lower(update_prefix(key)), upper(lower) {
        upper.back() = static_cast<char>(upper.back() + 1);
        lo = rocksdb::Slice(lower);
        hi = rocksdb::Slice(upper);
    }
    rocksdb::ReadOptions read_options() const {
        rocksdb::ReadOptions ro;
        ro.iterate_lower_bound = &lo;
        ro.iterate_upper_bound = &hi;
        return ro;
    }
};

// The millisecond of the newest stored update key; 0 when there is none, the
// largest value when it cannot be read (every key is then looked up).
std::uint64_t newest_update_millis(rocksdb::DB& db, const RoomKey& key) {
    KeyBounds bounds(key);
    auto ro = bounds.read_options();
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(ro));
    it->SeekToLast();
    constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
    if (!it->Valid()) return it->status().ok() ? 0 : kUnknown;
    const std::string_view k(it->key().data(), it->key().size());
    constexpr std::size_t kMillisDigits = 16;
    if (k.size() < bounds.lower.size() + kMillisDigits) return kUnknown;
    std::uint64_t millis = 0;
    for (char c : k.substr(bounds.lower.size(), kMillisDigits)) {
        if (c < '0' || c > '9') return kUnknown;
        millis = millis * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return millis;
}

}  // namespace

// ------------------------------------------------------------ keys

std::string RoomKey::display() const { return kind == Kind::Index ? "index" : "board:" + folder_id; }

std::size_t RoomKeyHash::operator()(const RoomKey& k) const noexcept {
    return std::hash<std::string>()(k.folder_id) * 31 + static_cast<std::size_t>(k.kind);
}

std::string snapshot_key(const RoomKey& key) { return key.display() + "|snapshot"; }
std::string portraits_key(const RoomKey& key) { return key.display() + "|portraits"; }
std::string update_prefix(const RoomKey& key) { return key.display() + "|u|"; }
std::string update_key(const RoomKey& key, std::uint64_t millis, std::uint32_t random) {
    return fmt::format("{}{:016}|{:08}", update_prefix(key), millis, random);
}
std::uint64_t wall_millis() { return office::wall_clock_millis(); }

void set_update_key_random_for_tests(std::function<std::uint32_t()> draw) {
    std::lock_guard g(g_hook_mutex);
    g_random_hook = std::move(draw);
}

void set_store_fault_for_tests(std::function<bool(std::string_view op)> fail) {
    std::lock_guard g(g_hook_mutex);
    g_fault_hook = std::move(fail);
}

void set_room_load_hook_for_tests(std::function<void(const RoomKey&)> hook) {
    std::lock_guard g(g_hook_mutex);
    g_load_hook = hook ? std::make_shared<const std::function<void(const RoomKey&)>>(std::move(hook)) : nullptr;
}

// ------------------------------------------------------------ records

RoomDoc::RoomDoc()
    : doc(std::make_unique<crdt::Doc>()), awareness(std::make_unique<crdt::Awareness>(doc->client_id())) {}
RoomDoc::~RoomDoc() {
    awareness.reset();
    doc.reset();
}
RoomDoc::RoomDoc(RoomDoc&&) noexcept = default;

RoomStore::RoomStore(std::filesystem::path d, RoomKey k, std::shared_ptr<std::atomic<bool>> flag)
    : dir(std::move(d)), key(std::move(k)), degraded(std::move(flag)) {}
RoomStore::~RoomStore() = default;

// ------------------------------------------------------------ jobs

std::expected<RoomDb, std::string> open_room_store(RoomStore& store) {
    std::lock_guard g(store.handle_mutex);
    if (store.handle) return store.handle;
    if (auto made = office::create_dir_all(store.dir); !made) return std::unexpected(made.error().text());
    auto db = open_databases().open(store.dir);
    if (!db) return db;
    store.handle = *db;
    return db;
}

UpdateRecords read_update_records(rocksdb::DB& db, const RoomKey& key) {
    KeyBounds bounds(key);
    auto ro = bounds.read_options();
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(ro));
    std::vector<std::pair<std::string, std::string>> records;
    for (it->Seek(bounds.lo); it->Valid(); it->Next()) records.emplace_back(it->key().ToString(), it->value().ToString());
    order_within_milliseconds(records, update_prefix(key).size());
    UpdateRecords out;
    out.updates.reserve(records.size());
    for (auto& r : records) out.updates.push_back(std::move(r.second));
    if (auto is = it->status(); !is.ok()) out.error = is.ToString();
    return out;
}

std::expected<LoadedRoom, std::string> load_room_from_store(RoomStore& store) {
    std::shared_ptr<const std::function<void(const RoomKey&)>> hook;
    {
        std::lock_guard g(g_hook_mutex);
        hook = g_load_hook;
    }
    if (hook) (*hook)(store.key);  // outside the hook mutex: it may block
    auto opened = open_room_store(store);
    if (!opened) return std::unexpected(opened.error());
    auto& db = **opened;
    const std::string room = store.key.display();
    LoadedRoom out;

    std::string value;
    auto st = db.Get(rocksdb::ReadOptions(), snapshot_key(store.key), &value);
    if (st.ok()) {
        out.updates.push_back(std::move(value));
        std::string photos;
        auto ps = db.Get(rocksdb::ReadOptions(), portraits_key(store.key), &photos);
        if (ps.ok()) {
            out.photographs = std::move(photos);
        } else if (!ps.IsNotFound()) {
            log::error(kTarget, "Room {}: cannot read its photographs: {}", room, ps.ToString());
            ++out.unreadable;
        }
    } else if (!st.IsNotFound()) {
        log::error(kTarget, "Room {}: cannot read its snapshot: {}", room, st.ToString());
        ++out.unreadable;
    }

    auto records = read_update_records(db, store.key);
    std::move(records.updates.begin(), records.updates.end(), std::back_inserter(out.updates));
    if (!records.error) {
        if (auto is = injected("iterate"); !is.ok()) records.error = is.ToString();
    }
    if (records.error) {
        log::error(kTarget, "Room {}: cannot read an update: {}", room, *records.error);
        ++out.unreadable;
    }
    return out;
}

void persist_room_update(RoomStore& store, std::span<const std::uint8_t> update) {
    persist_room_updates(store, std::span<const std::span<const std::uint8_t>>(&update, 1));
}

void persist_room_updates(RoomStore& store, std::span<const std::span<const std::uint8_t>> updates) {
    if (updates.empty()) return;
    const std::string room = store.key.display();
    // Each update failed: one record each, as when written one by one.
    auto fail = [&](const std::string& error) {
        for (std::size_t i = 0; i < updates.size(); ++i)
            log::error(kTarget, "Failed to persist update for room {}: {}", room, error);
        store.persist_failures.fetch_add(updates.size());
        store.degraded->store(true);
    };
    auto opened = open_room_store(store);
    if (!opened) return fail(opened.error());
    auto& db = **opened;

    std::lock_guard keys(store.keys_mutex);
    if (!store.keys_floor) store.keys_floor = newest_update_millis(db, store.key);
    // A key of a millisecond later than every stored one and every one this
    // store wrote, or of the latest with a number not drawn in it yet, is free.
    auto is_free = [&store](std::uint64_t millis, std::uint32_t random) {
        if (millis <= *store.keys_floor || millis < store.keys_last_millis) return false;
        if (millis > store.keys_last_millis) return true;
        return std::find(store.keys_last_draws.begin(), store.keys_last_draws.end(), random) ==
               store.keys_last_draws.end();
    };
    auto note = [&store](std::uint64_t millis, std::uint32_t random) {
        if (millis > store.keys_last_millis) {
            store.keys_last_millis = millis;
            store.keys_last_draws.clear();
        }
        if (millis == store.keys_last_millis) store.keys_last_draws.push_back(random);
    };

    rocksdb::WriteOptions wo;
    rocksdb::Status st;
    auto value_of = [](std::span<const std::uint8_t> u) {
        return rocksdb::Slice(reinterpret_cast<const char*>(u.data()), u.size());
    };
    {
        // Every key known free: one plain batch, without a transaction's
        // locks, lookups and index, as nothing else writes these keys.
        rocksdb::WriteBatch batch;
        bool all_free = true;
        for (const auto& update : updates) {
            const std::uint64_t millis = wall_millis();
            const std::uint32_t random = draw_random();
            if (!is_free(millis, random)) {
                all_free = false;
                break;
            }
            note(millis, random);
            st = injected("put");
            if (st.ok()) st = batch.Put(update_key(store.key, millis, random), value_of(update));
            if (!st.ok()) break;
        }
        if (all_free) {
            if (st.ok()) st = injected("commit");
            rocksdb::TransactionDBWriteOptimizations unlocked;
            unlocked.skip_concurrency_control = true;
            if (st.ok()) st = db.Write(wo, unlocked, &batch);
            if (st.ok()) return;
            drop_handle(store);
            return fail(st.ToString());
        }
    }
    std::unique_ptr<rocksdb::Transaction> txn(db.BeginTransaction(wo));
    for (const auto& update : updates) {
        const rocksdb::Slice value = value_of(update);
        // Two writes of one millisecond may draw the same number. A key not
        // known to be free is looked up inside the transaction (which locks
        // it, and sees its own writes); a clash draws again.
        for (int attempt = 0;; ++attempt) {
            const std::uint64_t millis = wall_millis();
            const std::uint32_t random = draw_random();
            std::string key = update_key(store.key, millis, random);
            if (is_free(millis, random)) {
                st = injected("put");
                if (st.ok()) st = txn->PutUntracked(key, value);
                if (st.ok()) note(millis, random);
                break;
            }
            std::string existing;
            st = txn->GetForUpdate(rocksdb::ReadOptions(), key, &existing);
            if (st.ok() && attempt < 64) continue;
            if (st.ok()) {
                st = rocksdb::Status::Busy("no free update key");
                break;
            }
            if (!st.IsNotFound()) break;
            st = injected("put");
            if (st.ok()) st = txn->Put(key, value);
            if (st.ok()) note(millis, random);
            break;
        }
        if (!st.ok()) break;
    }
    if (st.ok()) st = injected("commit");
    if (st.ok()) st = txn->Commit();
    if (st.ok()) return;
    txn->Rollback();
    txn.reset();
    drop_handle(store);
    fail(st.ToString());
}

void UpdateWrites::push(const Executor& pool, std::shared_ptr<RoomStore> store,
                        std::shared_ptr<const std::vector<std::uint8_t>> update) {
    bool start;
    {
        std::lock_guard g(m_);
        queued_.push_back(Write{std::move(store), std::move(update)});
        start = !draining_;
        draining_ = true;
    }
    // One job drains the queue: writes that pile up while it writes go out
    // together, one transaction per room, instead of a job and a commit each.
    if (start) asio::post(pool, [self = shared_from_this()] { self->drain(); });
}

void UpdateWrites::drain() {
    // Writes that arrive meanwhile join this job: a stream of edits then costs
    // a wake-up of the pool and a commit per room every few milliseconds
    // instead of one per edit.
    constexpr auto kGather = std::chrono::milliseconds(2);
    std::this_thread::sleep_for(kGather);
    for (;;) {
        if (run_one()) continue;
        std::lock_guard g(m_);
        if (!queued_.empty()) continue;  // pushed after the look, before this lock
        draining_ = false;
        return;
    }
}

bool UpdateWrites::run_one() {
    std::vector<Write> batch;
    {
        std::lock_guard g(m_);
        if (queued_.empty()) return false;
        // The oldest write and every later one of its room, in their order.
        const RoomStore* store = queued_.front().store.get();
        auto out = std::stable_partition(queued_.begin(), queued_.end(),
                                         [store](const Write& w) { return w.store.get() == store; });
        batch.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(out));
        queued_.erase(queued_.begin(), out);
        running_ += batch.size();
    }
    std::vector<std::span<const std::uint8_t>> updates;
    updates.reserve(batch.size());
    for (const auto& w : batch) updates.emplace_back(*w.update);
    persist_room_updates(*batch.front().store, updates);
    const std::size_t done = batch.size();
    batch.clear();
    std::lock_guard g(m_);
    running_ -= done;
    if (running_ == 0 && queued_.empty()) idle_.notify_all();
    return true;
}

void UpdateWrites::flush() {
    while (run_one()) {
    }
    std::unique_lock g(m_);
    idle_.wait(g, [this] { return running_ == 0 && queued_.empty(); });
}

std::size_t UpdateWrites::pending() {
    std::lock_guard g(m_);
    return queued_.size() + running_;
}

std::expected<void, std::string> compact_room(RoomStore& store, SharedRoomDoc& doc) {
    std::lock_guard compaction(store.compaction_lock);
    const std::uint64_t baseline = store.persist_failures.load();
    const std::string room = store.key.display();
    auto fail = [&](const std::string& error) -> std::expected<void, std::string> {
        log::error(kTarget, "Failed to persist snapshot for room {}: {}", room, error);
        store.degraded->store(true);
        return std::unexpected(error);
    };

    auto opened = open_room_store(store);
    if (!opened) return fail(opened.error());
    RoomDb db = *opened;

    std::vector<std::string> keys;
    {
        KeyBounds bounds(store.key);
        auto ro = bounds.read_options();
        std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro));
        for (it->Seek(bounds.lo); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
        auto is = it->status();
        if (is.ok()) is = injected("iterate");
        if (!is.ok()) {
            drop_handle(store);
            return fail(is.ToString());
        }
    }

    std::optional<PhotographListing> listing;
    if (store.photographs) listing = list_index_photographs(store.photographs->office_dir);

    std::vector<std::uint8_t> snapshot;
    std::optional<std::string> photos_json;
    std::vector<std::pair<std::string, PhotographFiles>> due_files;
    {
        auto read = doc.lock().read_blocking();
        const crdt::Doc& d = *doc.get().doc;
        snapshot = d.encode_state_as_update();
        if (store.photographs && listing) {
            const std::uint64_t now = wall_millis();
            auto cards = card_photo_paths(d);
            const bool complete = document_is_complete(d, snapshot);
            std::lock_guard list_lock(store.photographs->mutex);
            auto due = sweep_unnamed_photographs(store.photographs->list, cards, complete, *listing, now);
            photos_json = portraits_to_json(store.photographs->list);
            for (auto& id : due)
                if (auto f = listing->find(id); f != listing->end()) due_files.emplace_back(id, f->second);
        }
    }

    rocksdb::WriteOptions wo;
    wo.sync = photos_json.has_value() && !due_files.empty();
    std::unique_ptr<rocksdb::Transaction> txn(db->BeginTransaction(wo));
    auto st = txn->Put(snapshot_key(store.key),
                       rocksdb::Slice(reinterpret_cast<const char*>(snapshot.data()), snapshot.size()));
    if (st.ok() && photos_json) st = txn->Put(portraits_key(store.key), *photos_json);
    for (const auto& k : keys) {
        if (!st.ok()) break;
        st = txn->Delete(k);
    }
    if (st.ok()) st = injected("commit");
    if (st.ok()) st = txn->Commit();
    if (!st.ok()) {
        txn->Rollback();
        txn.reset();
        drop_handle(store);
        return fail(st.ToString());
    }
    store.degraded->store(false);
    store.persist_failures.fetch_sub(baseline);
    if (photos_json) delete_swept_photographs(*store.photographs, due_files);
    return {};
}

}  // namespace vantry_host

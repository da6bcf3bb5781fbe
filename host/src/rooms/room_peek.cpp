#include "rooms/room_peek.hpp"

#include "office/fsx.hpp"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace vantry_host {

namespace {

namespace fs = std::filesystem;

// A read-only open would otherwise start a LOG file in the store directory.
class QuietLogger : public rocksdb::Logger {
public:
    using rocksdb::Logger::Logv;
    void Logv(const char*, va_list) override {}
};

// Whether any process (this one included) holds a lock on the database's LOCK
// file: a read-write handle keeps it for its whole life. /proc/locks names
// every lock by device and inode, so no lock is touched to find out (opening
// and closing the file here would drop this process's own lock on it).
bool writer_holds(const fs::path& lock_file) {
    struct stat st{};
    if (::stat(lock_file.c_str(), &st) != 0) return errno != ENOENT;
    std::unique_ptr<FILE, int (*)(FILE*)> locks(std::fopen("/proc/locks", "re"), std::fclose);
    if (!locks) return true;  // cannot tell: treat as held
    const unsigned want_major = major(st.st_dev), want_minor = minor(st.st_dev);
    const unsigned long long want_inode = st.st_ino;
    char line[512];
    while (std::fgets(line, sizeof line, locks.get())) {
        // "1: POSIX  ADVISORY  WRITE 12926 fe:00:11093510 0 EOF"; waiters carry "->".
        char* save = nullptr;
        for (char* tok = ::strtok_r(line, " \t\n", &save); tok; tok = ::strtok_r(nullptr, " \t\n", &save)) {
            unsigned maj = 0, min = 0;
            unsigned long long ino = 0;
            int used = 0;
            if (std::sscanf(tok, "%x:%x:%llu%n", &maj, &min, &ino, &used) == 3 && tok[used] == '\0') {
                if (ino == want_inode && maj == want_major && min == want_minor) return true;
                break;
            }
        }
    }
    return false;
}

enum class Replayed { Visited, Failed };

// Replays the records into a private document and visits it. Several records
// are merged into one update first, so that the document is built the way a
// snapshot of the room would build it.
Replayed replay_and_visit(const std::vector<std::string>& updates, const std::function<void(const crdt::Doc&)>& visit) {
    crdt::Doc doc;
    for (const auto& u : updates) {
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(u.data()), u.size());
        if (!doc.apply_update(bytes)) return Replayed::Failed;
    }
    if (updates.size() <= 1) {
        visit(doc);
        return Replayed::Visited;
    }
    const auto whole = doc.encode_state_as_update();
    crdt::Doc fresh;
    if (!fresh.apply_update(whole)) {
        visit(crdt::Doc());
        return Replayed::Visited;
    }
    visit(fresh);
    return Replayed::Visited;
}

void apply_and_visit(const std::vector<std::uint8_t>& update, const std::function<void(const crdt::Doc&)>& visit) {
    crdt::Doc doc;
    if (!update.empty() && !doc.apply_update(update)) {
        visit(crdt::Doc());
        return;
    }
    visit(doc);
}

Task<std::expected<void, std::string>> peek_through_room(RoomHubPtr hub, std::string folder_id,
                                                         std::function<void(const crdt::Doc&)> visit) {
    auto snap = co_await snapshot_board(hub, std::move(folder_id));
    if (!snap) co_return std::unexpected(snap.error());
    auto job = [update = std::move(snap->update), visit = std::move(visit)] { apply_and_visit(update, visit); };
    auto done = co_await run_blocking(hub->blocking, std::move(job));
    if (!done) co_return std::unexpected(done.error());
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<std::vector<std::string>, StorePeekMiss> read_stored_updates(const fs::path& dir, const RoomKey& key) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / "CURRENT", ec)) return std::unexpected(StorePeekMiss::NoStore);
    if (writer_holds(dir / "LOCK")) return std::unexpected(StorePeekMiss::WriterOpen);

    rocksdb::Options options;
    options.create_if_missing = false;
    options.info_log = std::make_shared<QuietLogger>();
    options.skip_stats_update_on_db_open = true;
    // A store holds a handful of files: opening them needs no thread pool.
    options.max_file_opening_threads = 1;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::OpenForReadOnly(options, dir.string(), &raw).ok()) {
        delete raw;
        return std::unexpected(StorePeekMiss::Unreadable);
    }
    std::unique_ptr<rocksdb::DB> db(raw);

    std::vector<std::string> out;
    std::string value;
    auto st = db->Get(rocksdb::ReadOptions(), snapshot_key(key), &value);
    if (st.ok()) {
        out.push_back(std::move(value));
    } else if (!st.IsNotFound()) {
        return std::unexpected(StorePeekMiss::Unreadable);
    }
    auto records = read_update_records(*db, key);
    if (records.error) return std::unexpected(StorePeekMiss::Unreadable);
    std::move(records.updates.begin(), records.updates.end(), std::back_inserter(out));
    return out;
}

Task<std::expected<void, std::string>> peek_board(RoomHubPtr hub, std::string folder_id,
                                                  std::function<void(const crdt::Doc&)> visit) {
    if (!is_room_folder_id(folder_id)) co_return std::unexpected(std::string("not a folder id"));
    std::shared_ptr<const BoardOffice> office;
    {
        auto r = co_await hub->board_office.lock().read();
        office = hub->board_office.get();
    }
    if (!office) co_return std::unexpected(std::string("WebSocket server not started"));

    RoomKey key = RoomKey::board(folder_id);
    std::optional<std::expected<std::vector<std::string>, StorePeekMiss>> stored;
    // While the key is held no room of the board opens, so the store has no
    // writer in this process; other rooms open and join meanwhile.
    auto hold = hold_room_key(hub, key);
    RoomOpeningPtr held = co_await std::move(hold);
    if (held) {
        auto read = [dir = office::board_yjs_path(office->dir, folder_id), key] { return read_stored_updates(dir, key); };
        auto got = co_await run_blocking(hub->blocking, std::move(read));
        if (got) stored = std::move(*got);
        auto release = release_room_key(hub, key, std::move(held));
        co_await std::move(release);
    }
    if (stored && *stored) {
        auto job = [updates = std::move(**stored), visit] { return replay_and_visit(updates, visit); };
        auto replayed = co_await run_blocking(hub->blocking, std::move(job));
        if (replayed && *replayed == Replayed::Visited) co_return std::expected<void, std::string>{};
    }
    co_return co_await peek_through_room(hub, std::move(folder_id), std::move(visit));
}

}  // namespace vantry_host

// Board statistics against the floor of reading the boards' snapshots.
//
//   bench_media_stats UPDATES_DIR OFFICE_DIR
//
// Every "<id>.update" file of UPDATES_DIR becomes a case file whose board
// store holds that update as its snapshot. Then, with no room live, it times
// reading every snapshot straight from its store, one board after another
// (the floor: a read-only open, the snapshot and the update records), and the
// whole statistics handler; then the same handler with every board's room
// live; then the way through rooms (`snapshot_board` and `board_stats` one
// board at a time), whose reply must be the handler's byte for byte. Each
// time is the best of three runs.
#include "office/folder.hpp"
#include "services/media_routes.hpp"
#include "rooms/room_registry.hpp"
#include "rooms/room_store.hpp"
#include "services/stats.hpp"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace vantry_host;

namespace {

template <typename F>
void run_on(Runtime& rt, F make_task) {
    Event done;
    spawn_task(rt.executor(), [](F make, Event* d) -> Task<void> {
        co_await make();
        d->set();
    }(std::move(make_task), &done));
    done.wait_blocking();
}

Task<void> seed(RoomHubPtr hub, fs::path office, std::string id, std::string bytes) {
    auto room = co_await get_or_open_room(hub, RoomKey::board(id), office, false);
    if (!room) {
        std::fprintf(stderr, "cannot open %s: %s\n", id.c_str(), room.error().c_str());
        co_return;
    }
    {
        auto w = co_await (*room)->doc->lock().write();
        std::vector<std::uint8_t> update(bytes.begin(), bytes.end());
        (void)(*room)->doc->get().doc->apply_update(update);
    }
    (void)co_await run_compaction(hub, *room);
}

// A read-only open would start a LOG file in each store.
class QuietLogger : public rocksdb::Logger {
public:
    using rocksdb::Logger::Logv;
    void Logv(const char*, va_list) override {}
};

template <typename F>
double best_of_three(F run) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        auto t = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_media_stats UPDATES_DIR OFFICE_DIR\n");
        return 2;
    }
    const fs::path updates = argv[1], office = argv[2];
    fs::create_directories(office);
    std::vector<std::pair<std::string, std::string>> boards;
    for (auto& e : fs::directory_iterator(updates)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        boards.emplace_back(e.path().stem().string(), ss.str());
    }
    std::sort(boards.begin(), boards.end());
    std::vector<office::Folder> folders;
    for (auto& [id, bytes] : boards) folders.push_back({id, id, "#ffffff", 1, false, false});
    if (!office::save_folders_sync(office / "folders.json", folders)) return 1;

    Runtime rt;
    {
        auto hub = std::make_shared<RoomHub>(rt.executor(), rt.blocking_executor());
        for (auto& [id, bytes] : boards) {
            run_on(rt, [&, id = id, bytes = bytes] { return seed(hub, office, id, bytes); });
        }
        run_on(rt, [&] { return stop_board_server(hub); });
    }

    // The floor: a read-only open of each store and its records, nothing else.
    std::size_t bytes_read = 0;
    auto read_floor = [&] {
        bytes_read = 0;
        for (auto& [id, bytes] : boards) {
            rocksdb::Options options;
            options.info_log = std::make_shared<QuietLogger>();
            options.max_file_opening_threads = 1;
            rocksdb::DB* raw = nullptr;
            if (!rocksdb::DB::OpenForReadOnly(options, office::board_yjs_path(office, id).string(), &raw).ok()) {
                std::fprintf(stderr, "cannot read the store of %s\n", id.c_str());
                std::exit(1);
            }
            std::unique_ptr<rocksdb::DB> db(raw);
            const RoomKey key = RoomKey::board(id);
            std::string value;
            if (db->Get(rocksdb::ReadOptions(), snapshot_key(key), &value).ok()) bytes_read += value.size();
            std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
            const std::string prefix = update_prefix(key);
            for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) bytes_read += it->value().size();
        }
    };
    const double floor_s = best_of_three(read_floor);

    auto hub = std::make_shared<RoomHub>(rt.executor(), rt.blocking_executor());
    {
        auto w = hub->board_office.lock().write_blocking();
        hub->board_office.get() = std::make_shared<const BoardOffice>(BoardOffice{office, "bench"});
    }
    media::MediaRoutesState state{office, office::FolderStore::for_office(office), hub, rt.blocking_executor()};
    std::string reply;
    auto handler = [&] {
        run_on(rt, [&]() -> Task<void> {
            auto res = co_await stats::folder_stats(state);
            reply = std::string(res.text());
        });
    };

    // No room live: the boards are read from their stores.
    const double cold_s = best_of_three(handler);
    std::size_t rooms_opened = 0;
    {
        auto r = hub->registry->lock.read_blocking();
        rooms_opened = hub->registry->rooms.size();
    }
    const std::string cold_reply = reply;

    // The way through rooms: every board opened and snapshotted in turn.
    auto through_rooms = [&] {
        run_on(rt, [&]() -> Task<void> {
            nlohmann::ordered_json out = nlohmann::ordered_json::object();
            for (auto& [id, bytes] : boards) {
                auto snap = co_await snapshot_board(hub, id);
                if (snap) out[id] = stats::board_stats_json(stats::board_stats(snap->update));
            }
            reply = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        });
        run_on(rt, [&] { return stop_board_server(hub); });
        auto w = hub->board_office.lock().write_blocking();
        hub->board_office.get() = std::make_shared<const BoardOffice>(BoardOffice{office, "bench"});
    };
    const double rooms_s = best_of_three(through_rooms);
    const bool identical = reply == cold_reply;

    // Every board live: the handler reads the rooms' documents.
    for (auto& [id, bytes] : boards) {
        run_on(rt, [&, id = id]() -> Task<void> { (void)co_await get_or_open_room(hub, RoomKey::board(id), office, true); });
    }
    const double live_s = best_of_three(handler);
    const bool live_identical = reply == cold_reply;
    run_on(rt, [&] { return stop_board_server(hub); });
    rt.shutdown();

    std::printf("statistics over %zu boards (%zu snapshot bytes), best of 3:\n"
                "  read floor (read-only open, snapshot and records, one board after another) %.3f s\n"
                "  statistics, no room live      %.3f s, ratio %.2fx (target <= 3), rooms opened %zu, reply %zu bytes\n"
                "  statistics, every room live   %.3f s, reply %s\n"
                "  through rooms (snapshot_board, board_stats, one at a time) %.3f s, reply %s\n",
                boards.size(), bytes_read, floor_s, cold_s, cold_s / floor_s, rooms_opened, cold_reply.size(), live_s,
                live_identical ? "identical" : "DIFFERENT", rooms_s, identical ? "identical" : "DIFFERENT");
    return identical && live_identical && rooms_opened == 0 ? 0 : 1;
}

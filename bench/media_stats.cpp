// Board statistics against the floor of reading the boards' snapshots.
//
//   bench_media_stats UPDATES_DIR OFFICE_DIR
//
// Every "<id>.update" file of UPDATES_DIR becomes a case file whose board
// store holds that update as its snapshot. Then, with no room live, it times
// reading every snapshot straight from its store (the floor) and the whole
// statistics handler (rooms opened from their stores, snapshots, counting).
#include "folder.hpp"
#include "media_routes.hpp"
#include "room_registry.hpp"
#include "room_store.hpp"
#include "stats.hpp"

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

    // The floor: open each store and read its snapshot, nothing else.
    auto t0 = std::chrono::steady_clock::now();
    std::size_t bytes_read = 0;
    auto degraded = std::make_shared<std::atomic<bool>>(false);
    for (auto& [id, bytes] : boards) {
        RoomStore store(office::board_yjs_path(office, id), RoomKey::board(id), degraded);
        if (auto db = open_room_store(store); db) store.handle = *db;
        auto loaded = load_room_from_store(store);
        if (loaded) {
            for (auto& u : loaded->updates) bytes_read += u.size();
        }
    }
    double floor_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // The statistics, with no room live.
    auto hub = std::make_shared<RoomHub>(rt.executor(), rt.blocking_executor());
    {
        auto w = hub->board_office.lock().write_blocking();
        hub->board_office.get() = std::make_shared<const BoardOffice>(BoardOffice{office, "bench"});
    }
    media::MediaRoutesState state{office, office::FolderStore::for_office(office), hub, rt.blocking_executor()};
    std::size_t reply_bytes = 0;
    auto t1 = std::chrono::steady_clock::now();
    run_on(rt, [&]() -> Task<void> {
        auto res = co_await stats::folder_stats(state);
        reply_bytes = res.text().size();
    });
    double stats_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    run_on(rt, [&] { return stop_board_server(hub); });
    rt.shutdown();

    std::printf("statistics over %zu boards (%zu snapshot bytes): read floor %.3f s, statistics %.3f s, ratio %.2fx "
                "(target <= 3), reply %zu bytes\n",
                boards.size(), bytes_read, floor_s, stats_s, stats_s / floor_s, reply_bytes);
    return 0;
}

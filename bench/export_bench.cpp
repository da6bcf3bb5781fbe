// Export benchmark: export_office_from on an office made by export_make.mjs,
// the board snapshots read from their update files. Prints one JSON line.
//   bench_export_bench OFFICE_DIR UPDATES_DIR OUT_DIR md|json
#include "export/board_reader.hpp"
#include "export/export.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <algorithm>

using namespace vantry_host;
using namespace vantry_host::backup;

// Times one export, from building its task until the completion event fires. Board snapshots come
// from a callback that reads files when called, so that reading counts towards the measured time;
// the index callback yields a default snapshot. The main thread blocks while a spawned wrapper
// stores the outcome and sets the event, and the runtime is shut down before the outcome is
// examined. A report that is not complete still prints its JSON line but exits with 1.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s OFFICE_DIR UPDATES_DIR OUT_DIR md|json\n", argv[0]);
        return 2;
    }
    const std::filesystem::path office_dir = argv[1];
    const std::filesystem::path updates = argv[2];
    const std::filesystem::path out = argv[3];
    const auto format = parse_export_format(argv[4]);
    if (!format) {
        std::fprintf(stderr, "%s\n", format.error().c_str());
        return 2;
    }
    Runtime rt{2, 4};
    office::OfficeManifest m;
    m.id = "benchoffice";
    m.name = "Bench office";
    ExportOffice office{office_dir, m.id, std::make_shared<office::SharedOfficeManifest>(m)};

    ExportSources sources;
    sources.blocking = rt.blocking_executor();
    sources.board = [updates](std::string id) -> Task<std::expected<RoomSnapshot, SnapshotError>> {
        // Read whole, as `cat` reads them for the floor.
        std::ifstream in(updates / (id + ".update"), std::ios::binary | std::ios::ate);
        RoomSnapshot snap;
        // The file was opened at its end, so the position is its size. A failed open gives -1,
        // which is clamped to 0 and leaves an empty snapshot rather than an error.
        snap.update.resize(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(snap.update.data()), static_cast<std::streamsize>(snap.update.size()));
        co_return snap;
    };
    sources.index = []() -> Task<std::expected<RoomSnapshot, SnapshotError>> { co_return RoomSnapshot{}; };
    sources.clock = [] { return now_millis(); };

    std::optional<std::expected<BackupReport, std::string>> result;
    Event done;
    const auto start = std::chrono::steady_clock::now();
    auto task = export_office_from(out, office, *format, std::move(sources));
    // Everything is passed as a parameter because a coroutine frame keeps its parameters but not
    // the captures of a temporary lambda. The two references stay valid since main waits on the
    // event before leaving.
    spawn_task(rt.executor(), [](decltype(task) t, decltype(result)& r, Event& d) -> Task<void> {
        r.emplace(co_await std::move(t));
        // Set only after the result is stored, which is why main can dereference the optional
        // without checking it.
        d.set();
    }(std::move(task), result, done));
    done.wait_blocking();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rt.shutdown();
    if (!*result) {
        std::fprintf(stderr, "%s\n", result->error().c_str());
        return 1;
    }
    std::printf("{\"seconds\":%.3f,\"exported\":%zu,\"complete\":%s}\n", seconds, (*result)->exported.size(),
                is_complete(**result) ? "true" : "false");
    return is_complete(**result) ? 0 : 1;
}

// The whole export: an office with several case files, media and an index,
// read through real rooms (RocksDB stores) by export_office.
#include <gtest/gtest.h>

#include "export/board_reader.hpp"
#include "export/export.hpp"
#include "export/media.hpp"
#include "office/folder.hpp"
#include "rooms/room_registry.hpp"
#include "office_support.hpp"

#include <crdt/doc.hpp>

#include <regex>

using namespace vantry_host;
using namespace vantry_host::backup;
using namespace export_test;
namespace office_ns = vantry_host::office;

namespace {

// Runs a task to its end from plain test code and blocks the calling thread until then. The task
// and the event are passed as parameters, because captures would die with the temporary closure
// while the coroutine may still be running.
void run_void(Runtime& rt, Task<void> task) {
    Event done;
    spawn_task(rt.executor(), [](Task<void> t, Event& d) -> Task<void> {
        co_await std::move(t);
        d.set();
    }(std::move(task), done));
    done.wait_blocking();
}

// The time of the "Exported" line and of JSON timestamps differs per run.
std::string mask_times(const std::string& text) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    return std::regex_replace(text, stamp, "<time>");
}

std::string golden(const std::string& name) { return read_file(here() / "golden" / name); }

// Owns a runtime and a room hub with no network server. A test calls serve to name the served
// office and seed to fill stores before the export opens the rooms.
class Seeded {
public:
    Seeded() : hub(std::make_shared<RoomHub>(rt.executor(), rt.blocking_executor())) {}
    ~Seeded() {
        run_void(rt, [](RoomHubPtr h) -> Task<void> {
            // Declared outside the inner block, so the references collected here are dropped only
            // after the registry lock is released. Rooms are thus not destroyed while the lock is
            // held.
            std::vector<RoomPtr> rooms;
            {
                auto w = co_await h->registry->lock.write();
                for (auto& [k, r] : h->registry->rooms) rooms.push_back(r);
                h->registry->rooms.clear();
            }
        }(hub));
        // The shutdown comes last because clearing the rooms is itself a task that needs the
        // executor.
        rt.shutdown();
    }

    // Records the office the hub serves, which export_office compares with the one it was given.
    // The record is replaced whole under the write lock, never changed in place.
    void serve(const fs::path& dir, const std::string& id) {
        run_void(rt, [](RoomHubPtr h, fs::path d, std::string i) -> Task<void> {
            auto w = co_await h->board_office.lock().write();
            h->board_office.get() = std::make_shared<const BoardOffice>(BoardOffice{d, i});
        }(hub, dir, id));
    }

    // Stores an update record in the room's store, as a peer's edit is stored;
    // the room opens from it when the export asks for its snapshot.
    void seed(const fs::path& dir, RoomKey key, const std::vector<std::uint8_t>& update) {
        const fs::path store_dir =
            key.is_index() ? office_ns::index_yjs_path(dir) : office_ns::board_yjs_path(dir, key.folder_id);
        fs::create_directories(store_dir);
        // The store is local and ends with this function. RocksDB allows one read-write opener per
        // directory, and the room has to open the same one later.
        RoomStore store(store_dir, key, std::make_shared<std::atomic<bool>>(false));
        persist_room_update(store, update);
        // The write returns nothing to check here, so the failure counter is read instead. A
        // failed ASSERT leaves only this function, not the test that called it.
        ASSERT_EQ(store.persist_failures.load(), 0u);
    }

    // Declared before the hub because the hub is built from its executors, and members are
    // initialised in this order.
    Runtime rt{2, 2};
    RoomHubPtr hub;
};

}  // namespace

TEST(ExportOffice, WholeOfficeAsMarkdownAndJson) {
    TempDir tmp;
    const fs::path office_dir = tmp / "office";
    // The creation times follow the list here, so the fixture board is exported first. The first
    // "Plan" keeps the bare name and the later one gets its id.
    write_folders(office_dir, {folder("b1", "Winter campaign", 1), folder("a1", "Plan", 2), folder("b2", "Plan", 3),
                               folder("c3", "index.md", 4), folder("d4", "../../escape", 5)});
    // Media of the fixture board: upper-case extensions and a thumbnail.
    write_file(office_dir / "boards/b1/media/images/im1.JPG", "jpeg");
    write_file(office_dir / "boards/b1/media/images/im1.board.jpg", "thumb");
    write_file(office_dir / "boards/b1/media/images/map1.png", "png");
    write_file(office_dir / "boards/b1/media/videos/vid1.mp4", "mp4");
    write_file(office_dir / "boards/b1/media/files/f1abc.pdf", "pdf");
    write_file(office_dir / "boards/a1/media/files/x.TXT", "text");
    write_file(office_dir / "index/media/images/ph1.jpg", "portrait");

    Seeded s;
    s.serve(office_dir, "o1fixture");
    // Only this board and the index have stored changes. The other four have no store yet and must
    // still count as complete and not as failed.
    s.seed(office_dir, RoomKey::board("b1"), fixture("board.update"));
    s.seed(office_dir, RoomKey::index(), fixture("index.update"));

    const ExportOffice office = make_office(office_dir);
    ScopedCapture log;
    auto report = run(s.rt, export_office(tmp / "out", s.hub, office, ExportFormat::Markdown));
    ASSERT_TRUE(report) << report.error();
    const fs::path root = tmp / "out" / "Fixture office";
    EXPECT_EQ(report->target_dir, root.string());
    EXPECT_TRUE(is_complete(*report)) << describe_backup(*report);
    EXPECT_EQ(describe_backup(*report), "Backed up 5 case files and the index to " + root.string());
    ASSERT_EQ(report->exported.size(), 5u);
    EXPECT_EQ(report->exported[0].primary_path, (root / "Winter campaign" / "Winter campaign.md").string());
    EXPECT_EQ(report->exported[1].primary_path, (root / "Plan" / "Plan.md").string());
    EXPECT_EQ(report->exported[2].primary_path, (root / "Plan (b2)" / "Plan (b2).md").string());
    EXPECT_EQ(report->exported[3].primary_path, (root / "index.md (c3)" / "index.md (c3).md").string());
    EXPECT_EQ(report->exported[4].primary_path, (root / ".._.._escape" / ".._.._escape.md").string());
    EXPECT_EQ(report->exported[2].folder_id, "b2");
    EXPECT_EQ(report->exported[2].folder_name, "Plan");
    EXPECT_EQ(report->index_path, (root / "index.md").string());
    EXPECT_TRUE(log.lines().empty());

    // Nothing lands outside the root.
    EXPECT_EQ(names_in(tmp / "out"), std::vector<std::string>{"Fixture office"});
    EXPECT_EQ(names_in(root), (std::vector<std::string>{".._.._escape", "Plan", "Plan (b2)", "Winter campaign",
                                                        "index-media", "index.md", "index.md (c3)"}));
    // The export uses the real clock, so the times are masked on both sides and the rest must
    // match exactly.
    EXPECT_EQ(mask_times(read_file(root / "Winter campaign" / "Winter campaign.md")), mask_times(golden("board.md")));
    EXPECT_EQ(mask_times(read_file(root / "index.md")), mask_times(golden("index.md")));
    EXPECT_EQ(names_in(root / "Winter campaign" / "media"),
              (std::vector<std::string>{"f1abc.pdf", "im1.board.jpg", "im1.jpg", "map1.png", "vid1.mp4"}));
    EXPECT_EQ(names_in(root / "Plan" / "media"), std::vector<std::string>{"x.txt"});
    EXPECT_FALSE(fs::exists(root / "Plan (b2)" / "media"));
    EXPECT_EQ(names_in(root / "index-media"), std::vector<std::string>{"ph1.jpg"});
    EXPECT_EQ(mask_times(read_file(root / "Plan" / "Plan.md")),
              "# Plan\n\n_Exported <time> from the Fixture office office, folder id `a1`._\n\n");

    // The same office as JSON, into the same target: the root is reused.
    auto json = run(s.rt, export_office(tmp / "out", s.hub, office, ExportFormat::Json));
    ASSERT_TRUE(json) << json.error();
    EXPECT_TRUE(is_complete(*json));
    EXPECT_EQ(mask_times(read_file(root / "Winter campaign" / "Winter campaign.json")), mask_times(golden("board.json")));
    EXPECT_EQ(mask_times(read_file(root / "index.json")), mask_times(golden("index.json")));
    EXPECT_TRUE(fs::exists(root / "Winter campaign" / "Winter campaign.md"));  // other files stay
    const Json doc = Json::parse(read_file(root / "Winter campaign" / "Winter campaign.json"));
    // Masking hides the values of the times, so this checks on the parsed file that both fields
    // carry the same one.
    EXPECT_EQ(doc["timestamp"], doc["board"]["updatedAt"]);
}

// Both offices hold a case file with the id "a1", so reading by id alone would put the other
// office's board into this export without any error. The mismatch ends the export and is not
// treated as a skipped part.
TEST(ExportOffice, ReadsOnlyTheOfficeItStartedOn) {
    TempDir tmp;
    write_folders(tmp / "office", {folder("a1", "Plan", 1)});
    write_folders(tmp / "other", {folder("a1", "Other plan", 1)});
    Seeded s;
    s.serve(tmp / "other", "o2other");
    auto report = run(s.rt, export_office(tmp / "out", s.hub, make_office(tmp / "office"), ExportFormat::Markdown));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "The host switched to another office during the export of Fixture office.");
    EXPECT_FALSE(fs::exists(tmp / "out" / "Fixture office" / "Plan" / "Plan.md"));
}

// No served office is a different case from another served office: each part fails by itself, and
// the export still returns a report.
TEST(ExportOffice, WithoutBoardServerEveryPartFails) {
    TempDir tmp;
    write_folders(tmp / "office", {folder("a1", "Plan", 1)});
    Seeded s;  // no served office recorded
    ScopedCapture log;
    auto report = run(s.rt, export_office(tmp / "out", s.hub, make_office(tmp / "office"), ExportFormat::Markdown));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->skipped, std::vector<std::string>{"Plan (a1)"});
    // An index without a snapshot leaves the path empty, as a failed media copy does.
    EXPECT_FALSE(report->index_path);
    const auto lines = log.lines();
    // One line for the case file and one for the index, in that order. Both carry the same reason,
    // but the index line has its own wording.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Cannot back up Plan (a1): Failed to snapshot folder state: WebSocket server not started");
    EXPECT_EQ(lines[1].message, "Cannot back up the index: Failed to snapshot the index: WebSocket server not started");
    EXPECT_EQ(lines[0].target, "vantry_host::backup");
    EXPECT_EQ(lines[0].level, log::Level::Warn);
}


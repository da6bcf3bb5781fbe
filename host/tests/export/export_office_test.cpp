// The export's failure paths and report, through export_office_from with
// document sources that fail on purpose.
#include <gtest/gtest.h>

#include "export/board_reader.hpp"
#include "export/export.hpp"
#include "export/media.hpp"
#include "office/folder.hpp"
#include "office_support.hpp"

#include <crdt/doc.hpp>


using namespace vantry_host;
using namespace vantry_host::backup;
using namespace export_test;
namespace office_ns = vantry_host::office;

namespace {

std::string golden(const std::string& name) { return read_file(here() / "golden" / name); }

}  // namespace

// ------------------------------------------------------------------ failures

namespace {

// Stands in for the rooms. A board id without an entry answers with an empty snapshot, which
// exports as a complete, empty case file, so tests list only the boards that matter. The second
// field of RoomSnapshot tells whether everything stored was read; false makes the part partial.
struct FakeSources {
    std::map<std::string, std::expected<RoomSnapshot, std::string>> boards;
    std::expected<RoomSnapshot, std::string> index = RoomSnapshot{};

    // The board and index functions keep a pointer to this object and read its fields when they
    // are called, so the object must outlive the export that uses them.
    ExportSources make(Runtime& rt) {
        ExportSources s;
        s.blocking = rt.blocking_executor();
        // The id comes by value, so the coroutine frame owns it across suspensions. The captured
        // pointer sits in the closure, not in the frame, so the closure must stay alive while the
        // task runs.
        s.board = [this](std::string id) -> Task<std::expected<RoomSnapshot, SnapshotError>> {
            const auto it = boards.find(id);
            if (it == boards.end()) co_return RoomSnapshot{};
            // The false flag marks a failure of this one part: the export skips it and goes on.
            // With true the whole export ends, as in the office switch test.
            if (!it->second) co_return std::unexpected(SnapshotError{it->second.error(), false});
            co_return *it->second;
        };
        s.index = [this]() -> Task<std::expected<RoomSnapshot, SnapshotError>> {
            if (!index) co_return std::unexpected(SnapshotError{index.error(), false});
            co_return *index;
        };
        // A fixed clock makes the output repeatable. This value appears in the files as
        // 2024-03-05T07:08:09.999Z.
        s.clock = [] { return std::uint64_t{1709622489999}; };
        return s;
    }
};

}  // namespace

// One case file for each outcome: A has no snapshot, B has a partial one, C fails on its media, D
// holds bytes that do not decode, and E has no entry and succeeds empty. One bad part must not
// stop the others.
TEST(ExportOfficeFrom, ReportsEveryPartItCouldNotWrite) {
    TempDir tmp;
    const fs::path office_dir = tmp / "office";
    write_folders(office_dir, {folder("a1", "A", 1), folder("b2", "B", 2), folder("c3", "C", 3), folder("d4", "D", 4),
                               folder("e5", "E", 5)});
    // C's empty snapshot is written without trouble first; the failure comes when the media step
    // tries to read this file as a directory.
    write_file(office_dir / "boards/c3/media", "a file where the media directory belongs");
    FakeSources fake;
    fake.boards["a1"] = std::unexpected(std::string("room a1 did not load whole"));
    fake.boards["b2"] = RoomSnapshot{fixture("empty.update"), false};
    fake.boards["d4"] = RoomSnapshot{{0xFF, 0x01}, true};
    fake.index = RoomSnapshot{fixture("index.update"), false};
    Runtime rt{2, 2};
    ScopedCapture log;
    auto report = run(rt, export_office_from(tmp / "out", make_office(office_dir), ExportFormat::Markdown, fake.make(rt)));
    ASSERT_TRUE(report) << report.error();
    const fs::path root = tmp / "out" / "Fixture office";
    EXPECT_EQ(report->skipped, (std::vector<std::string>{"A (a1)", "C (c3)", "D (d4)"}));
    // A partial case file was still written, so B appears both here and among the exported ones.
    // Only the skipped ones are left out of that list.
    EXPECT_EQ(report->partial, std::vector<std::string>{"B (b2)"});
    ASSERT_EQ(report->exported.size(), 2u);
    EXPECT_EQ(report->exported[0].folder_id, "b2");
    EXPECT_EQ(report->exported[1].folder_id, "e5");
    EXPECT_TRUE(report->index_partial);
    EXPECT_EQ(report->index_path, (root / "index.md").string());
    EXPECT_FALSE(is_complete(*report));
    // Skipped parts come first, then partial ones, then the index. This is why B stands after D
    // although it comes earlier in the office.
    EXPECT_EQ(describe_backup(*report), "The backup in " + root.string() +
                                            " is incomplete. It does not hold all of: A (a1), C (c3), D (d4), B (b2), "
                                            "the index");
    // The case file whose media copy failed keeps its written file.
    EXPECT_TRUE(fs::exists(root / "C" / "C.md"));

    std::vector<std::string> messages;
    for (const auto& l : log.lines()) messages.push_back(l.message);
    // Four case files and the index each log one line, and E logs none. The log follows the case
    // file list, with the index last, unlike the grouped order in the description.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "Cannot back up A (a1): Failed to snapshot folder state: room a1 did not load whole");
    EXPECT_EQ(messages[1], "The host cannot read every change stored for B (b2). The backup holds the rest.");
    // The reason after the last colon is left open in this check and the next; the messages with a
    // known reason are compared whole.
    EXPECT_TRUE(messages[2].starts_with("Cannot back up C (c3): Failed to read media dir: ")) << messages[2];
    EXPECT_TRUE(messages[3].starts_with("Cannot back up D (d4): Invalid CRDT update bytes: ")) << messages[3];
    EXPECT_EQ(messages[4], "The host cannot read every change stored for the index. The backup holds the rest.");

    // The piece with the labels uses the raw string delimiter "x" because a label such as "A (a1)"
    // ends in a parenthesis and a quote, which would close a plain raw string early.
    EXPECT_EQ(backup_report_json(*report),
              R"({"targetDir":")" + root.string() + R"(","exported":[{"primaryPath":")" + (root / "B" / "B.md").string() +
                  R"(","folderId":"b2","folderName":"B"},{"primaryPath":")" + (root / "E" / "E.md").string() +
                  R"x(","folderId":"e5","folderName":"E"}],"skipped":["A (a1)","C (c3)","D (d4)"],"partial":["B (b2)"],)x"
                  R"("indexPath":")" + (root / "index.md").string() + R"(","indexPartial":true})");
}

// Case files are finished on the pool several at a time; failures found
// before a job (the snapshot) and inside one (the reading) still come out in
// list order, in the report and in the log.
TEST(ExportOfficeFrom, OutcomesKeepListOrderWhileJobsOverlap) {
    TempDir tmp;
    const fs::path office_dir = tmp / "office";
    std::vector<office_ns::Folder> list;
    FakeSources fake;
    std::vector<std::string> want_skipped, want_exported, want_log;
    // The remainder of i by 3 picks the outcome: 0, 3, 6 and 9 succeed, 1, 4, 7 and 10 fail at the
    // snapshot, and 2, 5, 8 and 11 fail in the job. Neighbours therefore always end differently,
    // which would expose outcomes recorded in order of completion.
    for (int i = 0; i < 12; ++i) {
        const std::string id = fmt::format("f{}", i);
        // The creation time is i, so the list order equals the loop order. Sorting by name would
        // put F10 before F2.
        list.push_back(folder(id, fmt::format("F{}", i), i));
        const std::string label = fmt::format("F{} ({})", i, id);
        if (i % 3 == 1) {  // the snapshot fails: no job
            fake.boards[id] = std::unexpected(std::string("no room"));
            want_skipped.push_back(label);
            want_log.push_back("Cannot back up " + label + ": Failed to snapshot folder state: no room");
        } else if (i % 3 == 2) {  // the job fails
            // The snapshot is marked whole, so nothing is wrong until the job tries to decode
            // these two bytes.
            fake.boards[id] = RoomSnapshot{{0xFF, 0x01}, true};
            want_skipped.push_back(label);
            want_log.push_back("Cannot back up " + label + ": Invalid CRDT update bytes: ");
        } else {
            fake.boards[id] = RoomSnapshot{fixture("board.update"), true};
            want_exported.push_back(id);
        }
    }
    write_folders(office_dir, list);
    Runtime rt{2, 4};
    ScopedCapture log;
    auto report = run(rt, export_office_from(tmp / "out", make_office(office_dir), ExportFormat::Json, fake.make(rt)));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->skipped, want_skipped);
    std::vector<std::string> exported;
    for (const auto& e : report->exported) exported.push_back(e.folder_id);
    EXPECT_EQ(exported, want_exported);
    std::vector<std::string> messages;
    for (const auto& l : log.lines()) messages.push_back(l.message);
    // Eight failures give eight lines; the four successes log nothing. The size is checked first
    // because the loop below indexes both lists.
    ASSERT_EQ(messages.size(), want_log.size());
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(messages[i].starts_with(want_log[i])) << messages[i];
    for (const std::string& id : want_exported) {
        // Turns the id back into the folder name, for example "f9" into "F9".
        const std::string name = "F" + id.substr(1);
        // The opening brace is enough to show that a JSON file was written; the golden file test
        // compares the full text.
        EXPECT_EQ(read_file(tmp / "out" / "Fixture office" / name / (name + ".json")).substr(0, 1), "{");
    }
}

// An office switch seen while earlier case files are still on the pool ends
// the export once they are done, with no report.
TEST(ExportOfficeFrom, SwitchWithJobsInFlightEndsTheExport) {
    TempDir tmp;
    const fs::path office_dir = tmp / "office";
    write_folders(office_dir, {folder("a1", "A", 1), folder("b2", "B", 2), folder("c3", "C", 3)});
    FakeSources fake;
    Runtime rt{2, 4};
    // Only the board source is replaced below; the index, the clock and the executor stay those of
    // the fake.
    ExportSources sources = fake.make(rt);
    sources.board = [](std::string id) -> Task<std::expected<RoomSnapshot, SnapshotError>> {
        // The true flag is what turns this failure into the end of the export. A and B come
        // earlier in the list, so their jobs have already been handed out when C reports the
        // switch.
        if (id == "c3") co_return std::unexpected(SnapshotError{"switched", true});
        co_return RoomSnapshot{fixture("board.update"), true};
    };
    ScopedCapture log;
    auto report = run(rt, export_office_from(tmp / "out", make_office(office_dir), ExportFormat::Markdown, sources));
    ASSERT_FALSE(report);
    // The text of the snapshot error becomes the error of the export unchanged, with no label for
    // C around it.
    EXPECT_EQ(report.error(), "switched");
    // A switch is not a skipped part, so it leaves no "Cannot back up" warning.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fs::exists(tmp / "out" / "Fixture office" / "B" / "B.md"));  // finished before the export returned
}

// Runs three exports into the same target: an office with nothing in it, one whose index media
// cannot be read, and one whose index update does not decode. All three return a report, since
// trouble with the index does not end the export.
TEST(ExportOfficeFrom, IndexFailuresAndAnEmptyOffice) {
    TempDir tmp;
    const fs::path office_dir = tmp / "office";
    Runtime rt{2, 2};
    FakeSources fake;
    // No folders.json at all: no case files.
    auto report = run(rt, export_office_from(tmp / "out", make_office(office_dir), ExportFormat::Json, fake.make(rt)));
    ASSERT_TRUE(report) << report.error();
    const fs::path root = tmp / "out" / "Fixture office";
    EXPECT_EQ(describe_backup(*report), "Backed up 0 case files and the index to " + root.string());
    // Neither a case file directory nor an index-media directory is made when there is nothing to
    // put in it.
    EXPECT_EQ(names_in(root), std::vector<std::string>{"index.json"});
    const Json index = Json::parse(read_file(root / "index.json"));
    // An empty index still has its "cards" key, as an empty array and not as null, so readers of
    // the file can loop over it without a special case.
    EXPECT_EQ(index["cards"], Json::array());
    EXPECT_EQ(backup_report_json(*report), R"({"targetDir":")" + root.string() +
                                               R"(","exported":[],"skipped":[],"partial":[],"indexPath":")" +
                                               (root / "index.json").string() + R"(","indexPartial":false})");

    // The index media cannot be copied: the file stays, the report drops it.
    write_file(office_dir / "index" / "media", "not a directory");
    ScopedCapture log;
    report = run(rt, export_office_from(tmp / "out", make_office(office_dir), ExportFormat::Markdown, fake.make(rt)));
    ASSERT_TRUE(report);
    // The path is optional. Leaving it empty is how the report says the index is not fully backed
    // up, even though index.md is on disk.
    EXPECT_FALSE(report->index_path);
    EXPECT_TRUE(fs::exists(root / "index.md"));
    EXPECT_EQ(describe_backup(*report),
              "The backup in " + root.string() + " is incomplete. It does not hold all of: the index");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].message.starts_with("Cannot back up the index: Failed to read media dir: "));

    // The snapshot claims to be whole, but its single byte is no valid update. The export still
    // returns a report, without an index path.
    fake.index = RoomSnapshot{{0xFF}, true};
    report = run(rt, export_office_from(tmp / "out", make_office(office_dir), ExportFormat::Markdown, fake.make(rt)));
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->index_path);
}

TEST(ExportOfficeFrom, FailuresThatEndTheExport) {
    TempDir tmp;
    Runtime rt{2, 2};
    FakeSources fake;
    // The JSON breaks off in the middle of an object. An unreadable list ends the export, unlike a
    // missing one, which means no case files.
    write_file(tmp / "bad" / "folders.json", "[{\"id\": ");
    auto report = run(rt, export_office_from(tmp / "out", make_office(tmp / "bad"), ExportFormat::Markdown, fake.make(rt)));
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().starts_with("Cannot read the list of case files: ")) << report.error();
    // The list is read before the target is created, so this failure leaves nothing behind.
    EXPECT_FALSE(fs::exists(tmp / "out"));

    write_file(tmp / "blocked", "a file");
    // The office directory does not exist, which counts as an empty list, so the target is the
    // only thing that can fail. No directory can be made below a plain file.
    report = run(rt, export_office_from(tmp / "blocked" / "out", make_office(tmp / "office"), ExportFormat::Markdown,
                                        fake.make(rt)));
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().starts_with("Cannot create " + (tmp / "blocked" / "out" / "Fixture office").string() + ": "))
        << report.error();
}

// File stems come from folder names where these are usable, and ids are checked before they become
// part of a path.
TEST(ExportOfficeFrom, StemsAndIdsComeFromTheList) {
    TempDir tmp;
    const fs::path office_dir = tmp / "office";
    // An id that is not an id would name directories outside the office.
    write_folders(office_dir, {folder("../../x", "Evil", 1), folder("a1", "", 2), folder("b2", "CON", 3)});
    Runtime rt{2, 2};
    FakeSources fake;
    ScopedCapture log;
    auto report = run(rt, export_office_from(tmp / "out", make_office(office_dir, "o1", "  "), ExportFormat::Json,
                                             fake.make(rt)));
    ASSERT_TRUE(report) << report.error();
    const fs::path root = tmp / "out" / "o1";  // a blank office name falls back to the id
    EXPECT_EQ(report->target_dir, root.string());
    // The bad id is skipped under its usual label and the other case files are still exported.
    EXPECT_EQ(report->skipped, std::vector<std::string>{"Evil (../../x)"});
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"CON_", "a1", "index.json"}));
    EXPECT_TRUE(fs::exists(root / "a1" / "a1.json"));
    EXPECT_TRUE(fs::exists(root / "CON_" / "CON_.json"));
    // Only the source and the target exist, so the id with ".." created nothing next to them.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"office", "out"}));
}

// The names are matched exactly: no upper case and no trimming. The error repeats the input as
// given, so an empty input leaves the message ending in a space.
TEST(ExportFormat, TextForms) {
    EXPECT_EQ(parse_export_format("md"), ExportFormat::Markdown);
    EXPECT_EQ(parse_export_format("markdown"), ExportFormat::Markdown);
    EXPECT_EQ(parse_export_format("json"), ExportFormat::Json);
    for (const char* bad : {"Markdown", "JSON", "", " md"}) {
        EXPECT_EQ(parse_export_format(bad).error(), std::string("unknown export format: ") + bad);
    }
}

// The whole pipeline on the yjs fixtures, with the clock of the golden files:
// the written files are the golden files byte for byte.
TEST(ExportOfficeFrom, WholeOfficeMatchesTheGoldenFiles) {
    TempDir tmp;
    const fs::path office_dir = tmp / "office";
    // The fixture board stands first in the list but has by far the latest creation time, so the
    // order of the report shows that the list is sorted.
    write_folders(office_dir, {folder("b1", "Winter campaign", 1709622489000), folder("a1", "Plan", 2),
                               folder("b2", "Plan", 3), folder("c3", "index.md", 4), folder("d4", "../../escape", 5)});
    // Media of the fixture board: upper-case extensions and a thumbnail.
    write_file(office_dir / "boards/b1/media/images/im1.JPG", "jpeg");
    write_file(office_dir / "boards/b1/media/images/im1.board.jpg", "thumb");
    write_file(office_dir / "boards/b1/media/images/map1.png", "png");
    write_file(office_dir / "boards/b1/media/videos/vid1.mp4", "mp4");
    write_file(office_dir / "boards/b1/media/files/f1abc.pdf", "pdf");
    write_file(office_dir / "boards/a1/media/files/x.TXT", "text");
    write_file(office_dir / "index/media/images/ph1.jpg", "portrait");
    FakeSources fake;
    // The other four case files have no entry and come out empty yet complete.
    fake.boards["b1"] = RoomSnapshot{fixture("board.update"), true};
    fake.index = RoomSnapshot{fixture("index.update"), true};
    Runtime rt{2, 2};
    ScopedCapture log;
    const ExportOffice office = make_office(office_dir);
    auto report = run(rt, export_office_from(tmp / "out", office, ExportFormat::Markdown, fake.make(rt)));
    ASSERT_TRUE(report) << report.error();
    const fs::path root = tmp / "out" / "Fixture office";
    EXPECT_EQ(report->target_dir, root.string());
    EXPECT_TRUE(is_complete(*report)) << describe_backup(*report);
    EXPECT_EQ(describe_backup(*report), "Backed up 5 case files and the index to " + root.string());
    ASSERT_EQ(report->exported.size(), 5u);
    // In createdAt order: the fixture board was made last.
    const std::vector<std::string> stems = {"Plan", "Plan (b2)", "index.md (c3)", ".._.._escape", "Winter campaign"};
    for (std::size_t i = 0; i < stems.size(); ++i) {
        EXPECT_EQ(report->exported[i].primary_path, (root / stems[i] / (stems[i] + ".md")).string());
    }
    EXPECT_EQ(report->exported[1].folder_id, "b2");
    // The report keeps the name as the user gave it; the added id is only in the path.
    EXPECT_EQ(report->exported[1].folder_name, "Plan");
    EXPECT_EQ(report->index_path, (root / "index.md").string());
    EXPECT_TRUE(log.lines().empty());

    // Nothing lands outside the root.
    EXPECT_EQ(names_in(tmp / "out"), std::vector<std::string>{"Fixture office"});
    EXPECT_EQ(names_in(root), (std::vector<std::string>{".._.._escape", "Plan", "Plan (b2)", "Winter campaign",
                                                        "index-media", "index.md", "index.md (c3)"}));
    // An exact comparison works here because the fake clock supplies the time of the golden file.
    EXPECT_EQ(read_file(root / "Winter campaign" / "Winter campaign.md"), golden("board.md"));
    EXPECT_EQ(read_file(root / "index.md"), golden("index.md"));
    // The images, videos and files directories are merged into one, and extensions turn lower
    // case: im1.JPG becomes im1.jpg, while the thumbnail keeps its own name beside it.
    EXPECT_EQ(names_in(root / "Winter campaign" / "media"),
              (std::vector<std::string>{"f1abc.pdf", "im1.board.jpg", "im1.jpg", "map1.png", "vid1.mp4"}));
    EXPECT_EQ(read_file(root / "Winter campaign" / "media" / "im1.jpg"), "jpeg");
    EXPECT_EQ(names_in(root / "Plan" / "media"), std::vector<std::string>{"x.txt"});
    // A case file without media gets no empty media directory.
    EXPECT_FALSE(fs::exists(root / "Plan (b2)" / "media"));
    EXPECT_EQ(names_in(root / "index-media"), std::vector<std::string>{"ph1.jpg"});
    // An empty board still yields its title and the line that tells when and from where it was
    // exported.
    EXPECT_EQ(read_file(root / "Plan" / "Plan.md"),
              "# Plan\n\n_Exported 2024-03-05T07:08:09.999Z from the Fixture office office, folder id `a1`._\n\n");

    // The same office as JSON into the same target: the root is reused.
    write_file(root / "notes.txt", "kept");
    auto json = run(rt, export_office_from(tmp / "out", office, ExportFormat::Json, fake.make(rt)));
    ASSERT_TRUE(json) << json.error();
    EXPECT_TRUE(is_complete(*json));
    EXPECT_EQ(read_file(root / "Winter campaign" / "Winter campaign.json"), golden("board.json"));
    EXPECT_EQ(read_file(root / "index.json"), golden("index.json"));
    // Both formats share the directory of the case file, since only the extension differs.
    EXPECT_TRUE(fs::exists(root / "Winter campaign" / "Winter campaign.md"));
    EXPECT_EQ(read_file(root / "notes.txt"), "kept");
}

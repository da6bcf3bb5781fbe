/*
 * Checks board statistics at two levels: the counting on raw yjs updates, then the HTTP route that
 * reports them for the boards listed in folders.json. A node script supplies the boards once, and
 * the same bytes go both straight into board_stats and through the seeding route, so the figures
 * of both tests can be compared. In the route test the steps build on each other: boards are
 * seeded first, then the folder list is rewritten to choose which of them are reported, and
 * finally it is broken.
 */
#include "log_capture.hpp"
#include "media_test_host.hpp"
#include "services/stats.hpp"

#include "office/folder.hpp"

#include <nlohmann/json.hpp>

using namespace media_test;
using nlohmann::json;
using vantry_host::stats::BoardEvent;
using vantry_host::stats::board_stats;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The script runs on first use only, and its parsed output is kept for the rest of the process.
const json& boards() {
    static const json b = json::parse(run_node("stats_boards.mjs"));
    return b;
}

// The name must be a key the script wrote: indexing a const json object doesn't add a missing one.
std::vector<std::uint8_t> board(const std::string& name) { return bytes_of(base64_decode(boards()[name])); }

// The update of a seeding request: meta and update parts.
std::string seed_request(const std::string& id, const std::string& update) {
    json meta = {{"id", id}, {"name", "Board " + id}, {"color", "#336699"}};
    // The update travels as raw bytes, not base64; the body is a std::string, so zero bytes inside
    // it survive.
    std::string body = multipart({{"Content-Disposition: form-data; name=\"meta\"", meta.dump()},
                                  {"Content-Disposition: form-data; name=\"update\"\r\n"
                                   "Content-Type: application/octet-stream",
                                   update}});
    return post("/api/folders/seeded", body);
}

// The flags come before the creation time here but after it in Folder, so the call below reorders
// them.
vantry_host::office::Folder folder(std::string id, bool archived = false, bool is_template = false,
                                   std::uint64_t created = 1) {
    return {std::move(id), "F", "#ffffff", created, archived, is_template};
}

}  // namespace

TEST(BoardStats, CountsTheCardsYjsWrote) {
    auto s = board_stats(board("mixed"));
    // The counts by kind below, connections left aside, add up to 17, so the total is not simply
    // their sum.
    EXPECT_EQ(s.object_count, 19u);
    EXPECT_EQ(s.note_count, 2u);
    EXPECT_EQ(s.media_count, 2u);
    EXPECT_EQ(s.pin_map_count, 1u);
    EXPECT_EQ(s.poll_count, 1u);
    EXPECT_EQ(s.todo_count, 2u);  // one nested map, one embedded object
    EXPECT_EQ(s.link_count, 1u);
    EXPECT_EQ(s.event_count, 5u);
    EXPECT_EQ(s.contact_count, 1u);
    EXPECT_EQ(s.signup_count, 1u);
    EXPECT_EQ(s.document_count, 1u);
    EXPECT_EQ(s.connection_count, 2u);
    // The connection's time; the folder card's later one does not count.
    EXPECT_EQ(s.last_updated_at, 1700000000060u);
    // Five events are counted but three are listed, in ascending order of their date text. The
    // impossible date 2024-13-45 is among them, so dates are not checked against the calendar.
    EXPECT_EQ(s.events, (std::vector<BoardEvent>{{"2024-13-45", "none", "deadline"},
                                                 {"2025-03-01", "weekly", "workshop"},
                                                 {"2026-07-04", "none", "gathering"}}));

    auto t = board_stats(board("threads"));
    EXPECT_EQ(t.object_count, 1u);
    EXPECT_EQ(t.connection_count, 1u);
    EXPECT_EQ(t.last_updated_at, 20u);

    // An empty board, no bytes at all, and bytes that are no update.
    for (const auto& bytes : {board("empty"), std::vector<std::uint8_t>{}, bytes_of("\x01\x02garbage")}) {
        // All three inputs give the same zeros: a caller can't tell a broken update from an empty
        // board by the result.
        auto e = board_stats(bytes);
        EXPECT_EQ(e.object_count, 0u);
        EXPECT_EQ(e.last_updated_at, 0u);
        EXPECT_TRUE(e.events.empty());
    }
    // Comparing the text also pins the order of the keys, and that no events means an empty array,
    // not null.
    EXPECT_EQ(vantry_host::stats::board_stats_json(board_stats({})).dump(),
              "{\"objectCount\":0,\"noteCount\":0,\"mediaCount\":0,\"pinMapCount\":0,\"pollCount\":0,"
              "\"todoCount\":0,\"linkCount\":0,\"eventCount\":0,\"contactCount\":0,\"signupCount\":0,"
              "\"documentCount\":0,\"connectionCount\":0,\"lastUpdatedAt\":0,\"events\":[]}");
}

TEST(FolderStats, SummarisesEveryCaseFileThatIsNotArchived) {
    MediaHost host(true);
    const fs::path folders = host.office() / "folders.json";
    vantry_test::ScopedCapture logs;

    // No folders.json yet: an empty object.
    Reply r = host.get("/api/folders/stats");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");

    // Two boards written through the seeding route, from yjs bytes.
    ASSERT_EQ(host.raw(seed_request("mixed00001", base64_decode(boards()["mixed"]))).status, 200);
    ASSERT_EQ(host.raw(seed_request("arch000001", base64_decode(boards()["threads"]))).status, 200);

    // This replaces the whole list. Of the five entries three are reported: the archived one is
    // left out, and "Bad Id" is skipped with a warning without failing the request.
    ASSERT_TRUE(vantry_host::office::save_folders_sync(
        folders, std::vector{folder("mixed00001"), folder("arch000001", true), folder("tmpl000001", false, true),
                             folder("Bad Id"), folder("fresh00001")}));
    r = host.get("/api/folders/stats");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    json stats = json::parse(r.body);
    // Checked before the lookups below, since indexing a non-const json object inserts a missing
    // key and would change the size.
    EXPECT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats["mixed00001"]["objectCount"], 19);
    EXPECT_EQ(stats["mixed00001"]["events"].size(), 3u);
    // Templates are reported too; this one and fresh00001 were never seeded, so they show zeros.
    EXPECT_EQ(stats["tmpl000001"]["objectCount"], 0);
    EXPECT_EQ(stats["fresh00001"]["lastUpdatedAt"], 0);
    EXPECT_EQ(stats["fresh00001"]["events"], json::array());
    // Uses contains because indexing would create the key.
    EXPECT_FALSE(stats.contains("arch000001"));
    auto warnings = logs->messages_of("vantry_host::http_server");
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Failed to snapshot board Bad Id for stats: not a folder id"),
              warnings.end());

    // Brought back from the archive, it is counted again.
    ASSERT_TRUE(vantry_host::office::save_folders_sync(folders, std::vector{folder("arch000001")}));
    // The figures match the direct count of the "threads" board, so its content outlasted the time
    // it was listed as archived.
    stats = json::parse(host.get("/api/folders/stats").body);
    EXPECT_EQ(stats["arch000001"]["connectionCount"], 1);
    EXPECT_EQ(stats["arch000001"]["lastUpdatedAt"], 20);

    // An unreadable list: 500 with an empty object, and the cause logged.
    write_file(folders, "[{\"id\":");
    // Drops the earlier messages, so that the first one left comes from the failed read.
    logs->clear();
    r = host.get("/api/folders/stats");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{}");
    auto errors = logs->messages_of("vantry_host::http_server");
    // Must stop the test here, as the next line reads the first element.
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors[0].starts_with("Cannot read folders.json: ")) << errors[0];
}

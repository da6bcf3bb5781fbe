/*
 * Checks the route that makes a new folder out of one multipart request: a meta part with id,
 * name, color and optional media paths, and an update part with the content of the board. The meta
 * parser is tested alone first; after that whole requests go to a test host. Success is judged by
 * the reply, the record in folders.json, the files under boards and the statistics route, which
 * reads the board back. A refused or failed request must leave neither a record nor a directory
 * for its id. The board updates come from a Node script whose output the tests share.
 */
#include "log_capture.hpp"
#include "media_test_host.hpp"
#include "services/seed.hpp"

#include "office/folder.hpp"

#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/stat.h>

#include <thread>

using namespace media_test;
using nlohmann::json;

namespace {

// The static runs the script once, on the first call. Its initialisation is thread-safe, which the
// race test needs, as both of its threads get their updates here.
const json& boards() {
    static const json b = json::parse(run_node("stats_boards.mjs"));
    return b;
}
// The name must be a key in the script's output: [] on a const json does not create or report a
// missing one.
std::string update_of(const std::string& name) { return base64_decode(boards()[name]); }

// Gives the headers of the part only; callers pair them with the JSON text as its body.
std::string meta_part(const std::string& = {}) {
    return "Content-Disposition: form-data; name=\"meta\"\r\nContent-Type: application/json";
}

// nullopt leaves the update part out, while an empty string sends the part with no data. The
// refusal test needs both.
std::string seed_body(const std::string& meta, const std::optional<std::string>& update) {
    std::vector<std::pair<std::string, std::string>> parts = {{meta_part(meta), meta}};
    if (update) parts.push_back({"Content-Disposition: form-data; name=\"update\"; filename=\"blob\"", *update});
    return multipart(parts);
}

// Leaves the media key out when there are no paths, since an absent key and an empty list are
// different inputs to the parser. Returns json, so a test can add fields before it dumps the text.
json meta(const std::string& id, std::vector<std::string> media = {}) {
    json m = {{"id", id}, {"name", "Seeded " + id}, {"color", "#aabbcc"}};
    if (!media.empty()) m["media"] = media;
    return m;
}

// A list that cannot be loaded gives the same empty result as one without folders, so an empty
// answer does not prove that the file exists.
std::vector<std::string> folder_ids(const fs::path& office) {
    auto list = vantry_host::office::load_folders_sync(office / "folders.json");
    std::vector<std::string> out;
    if (list) {
        for (const auto& f : *list) out.push_back(f.id);
    }
    return out;
}

// Returns 0 when stat fails, so two missing files would compare as equal. Check first that the
// files are there, as the caller does with its listing.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(SeedMeta, ReadsTheObjectAndTheArrayForm) {
    using vantry_host::seed::parse_seed_meta;
    // Keys may come in any order, and an unknown one is skipped with whatever is nested in it.
    auto a = parse_seed_meta(R"({"color":"c","name":"n","id":"abc","extra":[1,{"x":2}]})");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->id, "abc");
    EXPECT_TRUE(a->media.empty());
    // The array form goes by position: id, name, color, then the optional media list. White space
    // around it is allowed.
    auto b = parse_seed_meta(R"( ["i","n","c",["/media/folders/a/images/b"]] )");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->media, std::vector<std::string>{"/media/folders/a/images/b"});
    EXPECT_TRUE(parse_seed_meta(R"(["i","n","c"])"));
    // Media may be absent but not null, and its entries must be strings. A repeated key is an
    // error here, where an ordinary JSON parse would keep one of the two values. The array takes
    // three or four elements, so two and five both fail, and text after the closing bracket is
    // refused as well.
    for (const char* bad : {R"({"id":"i","name":"n"})", R"(["i","n","c"] x)", R"({"id":"i","id":"j","name":"n","color":"c"})",
                            R"({"id":"i","name":"n","color":"c","media":null})",
                            R"({"id":"i","name":"n","color":"c","media":[1]})", R"(["i","n"])", R"(["i","n","c",[],5])",
                            "", "nope", R"({"id":5,"name":"n","color":"c"})"}) {
        EXPECT_FALSE(parse_seed_meta(bad)) << bad;
    }
}

TEST(SeedFolder, CarriesMediaSeedsTheBoardAndRecordsTheCaseFile) {
    MediaHost host(true);
    // Has to exist before the request, whose warning is checked further down.
    vantry_test::ScopedCapture logs;
    const fs::path src = host.office() / "boards/src0000001/media";
    write_file(src / "images/a1b2c3d4e5.jpg", "full photo");
    write_file(src / "images/a1b2c3d4e5.board.jpg", "thumb");
    write_file(src / "videos/v000000001.mp4", "clip");
    write_file(src / "files/f000000001", "bare file");
    ASSERT_TRUE(vantry_host::office::save_folders_sync(
        host.office() / "folders.json",
        std::vector{vantry_host::office::Folder{"src0000001", "Source", "#000000", 5, false, false}}));

    // The photo is listed twice, once with a query, and must be carried once; the query and the
    // "#t" fragment are not part of the id. The paths have no extension, so the stored file is
    // found by its id, with or without one on disk. The last path names nothing and costs only a
    // warning.
    json m = meta("new0000001", {"/media/folders/src0000001/images/a1b2c3d4e5?name=x.jpg",
                                 "/media/folders/src0000001/images/a1b2c3d4e5", "/media/folders/src0000001/videos/v000000001#t",
                                 "/media/folders/src0000001/files/f000000001", "/media/folders/src0000001/images/missing001"});
    // The request may carry both flags, but the new folder starts with them false, as the reply
    // shows below.
    m["archived"] = true;
    m["isTemplate"] = true;
    Reply r = host.raw(post("/api/folders/seeded", seed_body(m.dump(), update_of("mixed"))));
    ASSERT_EQ(r.status, 200) << r.body;
    json f = json::parse(r.body);
    // Seven characters up to the id, ten for the id and four after it make 21. Raw text is used
    // because parsing loses the order of the keys.
    EXPECT_EQ(r.body.substr(0, 21), "{\"id\":\"new0000001\",\"n");
    EXPECT_EQ(f["name"], "Seeded new0000001");
    EXPECT_EQ(f["color"], "#aabbcc");
    EXPECT_EQ(f["archived"], false);
    EXPECT_EQ(f["isTemplate"], false);
    // The host sets the time itself, in milliseconds; a count of seconds would be far below this
    // bound.
    EXPECT_GT(f["createdAt"].get<std::uint64_t>(), 1700000000000u);
    EXPECT_EQ(folder_ids(host.office()), (std::vector<std::string>{"src0000001", "new0000001"}));

    // Hard links of the stored files and the one thumbnail there is.
    const fs::path dst = host.office() / "boards/new0000001/media";
    EXPECT_EQ(files_under(dst), (std::vector<std::string>{"files/f000000001", "images/a1b2c3d4e5.board.jpg",
                                                         "images/a1b2c3d4e5.jpg", "videos/v000000001.mp4"}));
    // The same inode means that both names lead to one file, so nothing was copied.
    EXPECT_EQ(inode_of(dst / "images/a1b2c3d4e5.jpg"), inode_of(src / "images/a1b2c3d4e5.jpg"));
    auto warnings = logs->messages_of("vantry_host::media");
    // Comparing the whole list also shows that neither the repeated photo nor the paths with a
    // suffix caused a warning.
    EXPECT_EQ(warnings, std::vector<std::string>{"No stored file for src0000001/images/missing001"});

    // The board is stored: its statistics read it back.
    json stats = json::parse(host.get("/api/folders/stats").body);
    EXPECT_EQ(stats["new0000001"]["objectCount"], 19);
    EXPECT_EQ(stats["new0000001"]["connectionCount"], 2);

    // The same id again is taken.
    r = host.raw(post("/api/folders/seeded", seed_body(meta("new0000001").dump(), update_of("threads"))));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"error\":\"id_taken\"}");

    // Without media there is no media directory.
    r = host.raw(post("/api/folders/seeded", seed_body(R"(["bare000001","B","#fff"])", update_of("empty"))));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(fs::exists(host.office() / "boards/bare000001/media"));
}

TEST(SeedFolder, RefusesBadRequestsWithNothingWritten) {
    MediaHost host(true);
    // A board directory without a case file (an upload made it) is not free either.
    write_file(host.office() / "boards/used000001/media/files/x", "x");
    // The record is archived, to show that such a folder still holds its id.
    ASSERT_TRUE(vantry_host::office::save_folders_sync(
        host.office() / "folders.json",
        std::vector{vantry_host::office::Folder{"have000001", "Have", "#000000", 5, true, false}}));
    // The valid update and the valid meta below are the base of the cases, so that each reply can
    // be traced to the one thing spoiled.
    const std::string good = update_of("threads");
    const std::string m = meta("fresh00001").dump();
    struct Case {
        const char* what;
        std::string body;
        std::string reply;
    };
    // A meta that cannot be read ends the request at once, even if a good one follows. An id
    // shorter or longer than ten characters is refused, and so is a capital letter. Media paths
    // must have the folder form: the index form, a path with dots and a full address all give
    // invalid_id. A missing, empty or unreadable update gives the same answer.
    const std::vector<Case> cases = {
        {"no meta", multipart({{"Content-Disposition: form-data; name=\"update\"", good}}), "invalid_upload"},
        {"meta not JSON", seed_body("{nope", good), "invalid_upload"},
        {"meta without color", seed_body(R"({"id":"fresh00001","name":"n"})", good), "invalid_upload"},
        {"text after the array", seed_body(R"(["fresh00001","n","c"] x)", good), "invalid_upload"},
        {"media null", seed_body(R"({"id":"fresh00001","name":"n","color":"c","media":null})", good), "invalid_upload"},
        {"bad first meta, good second",
         multipart({{meta_part(""), "{bad"}, {meta_part(""), m}, {"Content-Disposition: form-data; name=update", good}}),
         "invalid_upload"},
        {"nine characters", seed_body(meta("short0001").dump(), good), "invalid_folder_id"},
        {"eleven characters", seed_body(meta("toolong00001").dump(), good), "invalid_folder_id"},
        {"a capital", seed_body(meta("Fresh00001").dump(), good), "invalid_folder_id"},
        {"recorded (archived) id", seed_body(meta("have000001").dump(), good), "id_taken"},
        {"board data present", seed_body(meta("used000001").dump(), good), "id_taken"},
        {"index media path", seed_body(meta("fresh00001", {"/media/index/images/a1"}).dump(), good), "invalid_id"},
        {"escaping path", seed_body(meta("fresh00001", {"/media/folders/../../etc/passwd"}).dump(), good), "invalid_id"},
        {"full address", seed_body(meta("fresh00001", {"http://x/media/folders/a/images/b"}).dump(), good), "invalid_id"},
        {"no update", seed_body(m, std::nullopt), "invalid_update"},
        {"empty update", seed_body(m, std::string()), "invalid_update"},
        {"garbage update", seed_body(m, std::string("\xff\xff\xff\xff\x01", 5)), "invalid_update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = host.raw(post("/api/folders/seeded", c.body));
        EXPECT_EQ(r.body, "{\"error\":\"" + c.reply + "\"}");
        // Checked after each case, since a directory left by one would make the id count as taken
        // in the next.
        EXPECT_FALSE(fs::exists(host.office() / "boards/fresh00001"));
    }
    EXPECT_EQ(folder_ids(host.office()), std::vector<std::string>{"have000001"});

    Reply plain = host.raw("POST /api/folders/seeded HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "Invalid `boundary` for `multipart/form-data` request");

    // A second meta replaces the first, and a broken stream after both parts still seeds.
    std::string body = "--b0undary\r\n" + meta_part("") + "\r\n\r\n" + meta("other00001").dump() + "\r\n--b0undary\r\n" +
                       meta_part("") + "\r\n\r\n" + m + "\r\n--b0undary\r\nContent-Disposition: form-data; name=update\r\n\r\n" +
                       good + "\r\n--b0undary\r\nbroken header line\r\n\r\n";
    Reply ok = host.raw(post("/api/folders/seeded", body));
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(folder_ids(host.office()), (std::vector<std::string>{"have000001", "fresh00001"}));
    EXPECT_FALSE(fs::exists(host.office() / "boards/other00001"));
}

TEST(SeedFolder, TwoRequestsForOneIdNeverShareABoard) {
    MediaHost host(true);
    for (int round = 0; round < 5; ++round) {
        // Nine characters and one digit make the ten an id needs, so the loop cannot go past ten
        // rounds in this form. A new id each round gives the race a fresh start.
        const std::string id = "race00000" + std::to_string(round);
        Reply a, b;
        // The two requests differ only in their update, which later tells whose board was stored.
        // Each thread writes its own reply, and both are read only after the joins.
        std::thread ta([&] { a = host.raw(post("/api/folders/seeded", seed_body(meta(id).dump(), update_of("mixed")))); });
        std::thread tb([&] { b = host.raw(post("/api/folders/seeded", seed_body(meta(id).dump(), update_of("threads")))); });
        ta.join();
        tb.join();
        std::vector<int> statuses{a.status, b.status};
        // Either request may win, so the statuses are sorted before they are compared.
        std::sort(statuses.begin(), statuses.end());
        ASSERT_EQ(statuses, (std::vector<int>{200, 409})) << a.body << " / " << b.body;
        // The board holds exactly the winner's cards.
        json stats = json::parse(host.get("/api/folders/stats").body);
        const int objects = stats[id]["objectCount"];
        // The "mixed" update holds 19 objects and "threads" holds 1, so the count must match the
        // request that got the 200.
        EXPECT_EQ(objects, a.status == 200 ? 19 : 1);
    }
}

TEST(SeedFolder, AFailureTakesTheNewBoardAwayAgain) {
    MediaHost host(true);
    // The board server never started: no board office record.
    {
        // The guard lives only in this block. Held any longer, it would block a request that needs
        // the same lock.
        auto w = host.hub()->board_office.lock().write_blocking();
        host.hub()->board_office.get().reset();
    }
    // Gives the request a real file to carry, so the check below covers the media directory as
    // well as the board.
    write_file(host.office() / "boards/src0000001/media/images/a1b2c3d4e5.png", "p");
    Reply r = host.raw(post("/api/folders/seeded",
                            seed_body(meta("fail000001", {"/media/folders/src0000001/images/a1b2c3d4e5"}).dump(),
                                      update_of("threads"))));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"failed\"}");
    // The whole directory must be gone, or a second try with this id would be answered with
    // id_taken.
    EXPECT_FALSE(fs::exists(host.office() / "boards/fail000001"));
    EXPECT_EQ(folder_ids(host.office()), std::vector<std::string>{});
}

TEST(SeedFolder, ACopyWithoutRoomAnswersInsufficientStorage) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting small volumes needs root";
    MediaHost host(true);
    // The office on a small volume, the source media on another, so that the
    // hard link fails and the copy must pass the free-space test.
    const fs::path office = host.office();
    // Mounted over the office directory itself, so the host keeps using the same path but now sees
    // the small, empty volume.
    if (::mount("tmpfs", office.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "tmpfs not available";
    const fs::path src = office / "boards/src0000001/media/images";
    fs::create_directories(src);
    // A hard link cannot cross from one mounted volume to another, which forces the copy. The
    // source directory lies on the first volume, so it has to be made after that mount.
    ASSERT_EQ(::mount("tmpfs", src.c_str(), "tmpfs", 0, "size=1m"), 0);
    write_file(src / "a1b2c3d4e5.jpg", "photo");
    Reply r = host.raw(post("/api/folders/seeded",
                            seed_body(meta("copy000001", {"/media/folders/src0000001/images/a1b2c3d4e5"}).dump(),
                                      update_of("threads"))));
    // The photo is five bytes and the office volume 8 MB, so it is the margin of free space that
    // fails and not the copy itself.
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.body, "{\"error\":\"insufficient_storage\"}");
    EXPECT_FALSE(fs::exists(office / "boards/copy000001"));
    ::umount2(src.c_str(), MNT_DETACH);
    ::umount2(office.c_str(), MNT_DETACH);
}

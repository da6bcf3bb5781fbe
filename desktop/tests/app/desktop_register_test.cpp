// The office register: its exact bytes, loading, quarantine, recording and
// concurrent load-change-write sequences.
#include "app/register.hpp"
#include "app_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using app_test::TempDir;
namespace fs = std::filesystem;
using vantry_host::office::OfficeEntry;
using vantry_host::office::OfficeRegister;

namespace {
// The text stops at the closing brace, with no newline after it. Line by line it is 2 + 16 + 24 +
// 16 + 1 = 59 bytes, the size the first test checks, so a change of key or indent shows up in both
// places.
const std::string kEmpty = "{\n  \"version\": 1,\n  \"lastOpenedId\": null,\n  \"offices\": []\n}";
}

TEST(RegisterWrite, EmptyRegisterBytes) {
    auto bytes = app_lib::render_office_register(app_lib::empty_office_register());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, kEmpty);
    EXPECT_EQ(bytes->size(), 59u);
}

TEST(RegisterWrite, EntriesBytes) {
    OfficeRegister r;
    r.version = 2;
    r.last_opened_id = "abc";
    // In the first entry the quotes must be escaped while the two UTF-8 bytes of the accented
    // letter pass unchanged, and the stamp needs more than 32 bits. In the second the backslash
    // and the tab are escaped, and a stamp of 0 is still written out.
    r.offices = {{"abc", "/Users/ann/Tenants \"Union\"/caf\xc3\xa9", 1700000000123},
                 {"x\\y", "/a/b\tc", 0}};
    auto bytes = app_lib::render_office_register(r);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes,
              "{\n"
              "  \"version\": 2,\n"
              "  \"lastOpenedId\": \"abc\",\n"
              "  \"offices\": [\n"
              "    {\n"
              "      \"id\": \"abc\",\n"
              "      \"path\": \"/Users/ann/Tenants \\\"Union\\\"/caf\xc3\xa9\",\n"
              "      \"lastOpenedAt\": 1700000000123\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"x\\\\y\",\n"
              "      \"path\": \"/a/b\\tc\",\n"
              "      \"lastOpenedAt\": 0\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(RegisterWrite, Failures) {
    TempDir t;
    app_test::StateFixture f;
    // The fixture has been given no paths yet. The write has to report that as an error, since it
    // has no directory to write to.
    auto before = app_lib::write_office_register(f.state, app_lib::empty_office_register());
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "The host has not started yet.");

    // A plain file where the data directory belongs.
    app_test::write_file(t / "data", "x");
    f.with_paths(t / "data");
    auto blocked = app_lib::write_office_register(f.state, app_lib::empty_office_register());
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Cannot write the office register: ")) << blocked.error();
    // Being longer than the bare prefix shows that some reason follows it. The reason's wording is
    // left open here.
    EXPECT_GT(blocked.error().size(), std::string("Cannot write the office register: ").size());

    app_test::StateFixture g;
    g.with_paths(t / "new/deeper");
    OfficeRegister bad = app_lib::empty_office_register();
    // The byte 0xff occurs nowhere in valid UTF-8, so this path cannot become a JSON string. The
    // write must fail and leave no offices.json behind.
    bad.offices.push_back({"a", fs::path("/x/\xff"), 1});
    auto invalid = app_lib::write_office_register(g.state, bad);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Cannot write the office register: path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(t / "new/deeper/offices.json"));

    // The data directory and its parents are made.
    ASSERT_TRUE(app_lib::write_office_register(g.state, app_lib::empty_office_register()));
    EXPECT_EQ(app_test::read_file(t / "new/deeper/offices.json"), kEmpty);
}

// A missing file counts as an empty register, not as damage, so an update has nothing to move
// aside. Loading alone must not create the file either.
TEST(RegisterLoad, MissingFileIsEmptyAndQuiet) {
    TempDir t;
    app_test::ScopedLogCapture logs;
    auto r = app_lib::load_office_register_checked(t / "offices.json");
    EXPECT_EQ(r.office_register, app_lib::empty_office_register());
    EXPECT_FALSE(r.damaged);
    EXPECT_TRUE(logs.capture->take().empty());
    EXPECT_FALSE(fs::exists(t / "offices.json"));
}

// In the table below exactly one of the two flags is set per case. With quarantined, the load
// itself moves the file to offices.json.bad, so nothing bad remains at the path and damaged is
// false. With damaged, the file still stands there, and an update has to move it aside before it
// writes.
struct LoadCase {
    const char* what;
    std::string bytes;
    bool quarantined;
    bool damaged;
    std::string log_prefix;  // "" when nothing is logged
};

TEST(RegisterLoad, DamagedFiles) {
    // The split is whether the text simply ends too early. Nothing, white space or a cut value
    // stays in place and is flagged; text that is wrong in itself is moved at once, including {}
    // for its missing version. The number 4294967296 is 2^32, one more than an unsigned 32-bit
    // field can hold.
    std::vector<LoadCase> cases = {
        {"zero bytes", "", false, true, "Cannot read "},
        {"white space", " \n\t", false, true, "Cannot read "},
        {"cut short", "{\n  \"version\": 1,\n  \"offi", false, true, "Cannot read "},
        {"no version", "{}", true, false, " does not parse ("},
        {"syntax", "{\"version\": 1,, }", true, false, " does not parse ("},
        {"repeated key", R"({"version":1,"version":1,"offices":[]})", true, false, " does not parse ("},
        {"wrong type", R"({"version":"1","offices":[]})", true, false, " does not parse ("},
        {"negative version", R"({"version":-1,"offices":[]})", true, false, " does not parse ("},
        {"version beyond 32 bits", R"({"version":4294967296,"offices":[]})", true, false, " does not parse ("},
        {"entry without path", R"({"version":1,"offices":[{"id":"a","lastOpenedAt":1}]})", true, false,
         " does not parse ("},
        {"text after the value", R"({"version":1,"offices":[]} x)", true, false, " does not parse ("},
        {"top-level string", R"("x")", true, false, " does not parse ("},
    };
    for (const auto& c : cases) {
        TempDir t;
        fs::path reg = t / "offices.json";
        app_test::write_file(reg, c.bytes);
        // An earlier quarantine file stands in the way on purpose: a move must replace it, and a
        // load that moves nothing must leave it as "older".
        app_test::write_file(t / "offices.json.bad", "older");
        app_test::ScopedLogCapture logs;
        auto r = app_lib::load_office_register_checked(reg);
        EXPECT_EQ(r.office_register, app_lib::empty_office_register()) << c.what;
        EXPECT_EQ(r.damaged, c.damaged) << c.what;
        auto lines = logs.capture->take();
        // Fatal, because lines[0] is read right after; it also proves that one bad file gives one
        // log line, not one for the read and another for the move.
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].level, vantry_host::log::Level::Error);
        EXPECT_EQ(lines[0].target, "vantry_host::office");
        if (c.quarantined) {
            EXPECT_FALSE(fs::exists(reg)) << c.what;
            EXPECT_EQ(app_test::read_file(t / "offices.json.bad"), c.bytes) << c.what;
            EXPECT_EQ(lines[0].message.substr(0, reg.string().size()), reg.string());
            // The message opens with the file's path, so this text is looked for behind it and not
            // at the start.
            EXPECT_NE(lines[0].message.find(c.log_prefix), std::string::npos) << lines[0].message;
            EXPECT_NE(lines[0].message.find(" at line "), std::string::npos) << lines[0].message;
            EXPECT_TRUE(lines[0].message.ends_with("); moved to " + (t / "offices.json.bad").string()))
                << lines[0].message;
        } else {
            // The load must not touch a file it only flags: its bytes stay, and so does the older
            // quarantine file.
            EXPECT_EQ(app_test::read_file(reg), c.bytes) << c.what;
            EXPECT_EQ(app_test::read_file(t / "offices.json.bad"), "older") << c.what;
            EXPECT_TRUE(lines[0].message.starts_with("Cannot read " + reg.string() + ": ")) << lines[0].message;
        }
    }
}

TEST(RegisterLoad, UnreadableFileStaysAndIsLogged) {
    TempDir t;
    fs::create_directories(t / "offices.json");  // a directory cannot be read as a file
    app_test::ScopedLogCapture logs;
    auto r = app_lib::load_office_register_checked(t / "offices.json");
    // The flag is set although no byte could be read, so a later update knows that something it
    // has not understood stands at the path.
    EXPECT_TRUE(r.damaged);
    EXPECT_EQ(r.office_register, app_lib::empty_office_register());
    auto lines = logs.capture->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].message.starts_with("Cannot read " + (t / "offices.json").string() + ": "));
    EXPECT_TRUE(fs::is_directory(t / "offices.json"));
}

TEST(RegisterLoad, FormsVersionsAndUnknownKeys) {
    TempDir t;
    app_test::StateFixture f;
    // The update below finds the file through these paths, while the load is handed reg directly.
    // Both reach the same offices.json only because the data directory is the temporary one.
    f.with_paths(t.path());
    fs::path reg = t / "offices.json";
    struct Case {
        const char* what;
        std::string bytes;
        OfficeRegister want;
    };
    OfficeRegister two;
    two.version = 2;
    two.last_opened_id = "b";
    two.offices = {{"a", "/o/a", 5}, {"b", "/o/b", 6}};
    // A copy of the register above without the last opened id, for the input that leaves that key
    // out.
    OfficeRegister no_last = two;
    no_last.last_opened_id.reset();
    // The array form goes by position: version, last opened id, offices, and within an entry id,
    // path, stamp. The last case mixes the two, an object whose entries are arrays, so the form is
    // chosen at each level separately.
    std::vector<Case> cases = {
        {"object", R"({"version":2,"lastOpenedId":"b","offices":[{"id":"a","path":"/o/a","lastOpenedAt":5},)"
                   R"({"id":"b","path":"/o/b","lastOpenedAt":6}]})",
         two},
        {"array form", R"([2,"b",[["a","/o/a",5],["b","/o/b",6]]])", two},
        {"unknown keys", R"({"x":1,"version":2,"lastOpenedId":"b","offices":[{"id":"a","more":[1],"path":"/o/a",)"
                         R"("lastOpenedAt":5},{"id":"b","path":"/o/b","lastOpenedAt":6}]})",
         two},
        {"no lastOpenedId", R"({"version":2,"offices":[["a","/o/a",5],["b","/o/b",6]]})", no_last},
    };
    for (const auto& c : cases) {
        app_test::write_file(reg, c.bytes);
        auto r = app_lib::load_office_register_checked(reg);
        EXPECT_FALSE(r.damaged) << c.what;
        EXPECT_EQ(r.office_register, c.want) << c.what;
        // Written back as an object with every key, unknown ones gone.
        ASSERT_TRUE(app_lib::update_office_register(f.state, [](OfficeRegister&) {})) << c.what;
        auto back = app_test::read_file(reg);
        EXPECT_EQ(back.find("more"), std::string::npos);
        // The version that was read is kept, not reset to 1, and the lastOpenedId key is present
        // even for the input that had none.
        EXPECT_TRUE(back.starts_with("{\n  \"version\": 2,\n  \"lastOpenedId\": ")) << back;
        EXPECT_EQ(app_lib::load_office_register(reg), c.want) << c.what;
    }
}

// An entry is found by its id and never by its path. A known id is changed where it stands, an
// unknown one goes to the end, and either way it becomes the last opened.
TEST(RegisterUpsert, KeepsPlacesAndAppends) {
    OfficeRegister r = app_lib::empty_office_register();
    app_lib::upsert_register_entry(r, "a", "/o/a");
    app_lib::upsert_register_entry(r, "b", "/o/b");
    app_lib::upsert_register_entry(r, "c", "/o/a");  // same path, new id: a second entry
    ASSERT_EQ(r.offices.size(), 3u);
    // Set far back by hand, so the later check for a newer stamp cannot fail merely because two
    // calls fell on the same clock reading.
    r.offices[0].last_opened_at = 1;
    app_lib::upsert_register_entry(r, "a", "/moved/a");
    ASSERT_EQ(r.offices.size(), 3u);
    EXPECT_EQ(r.offices[0].id, "a");
    EXPECT_EQ(r.offices[0].path, fs::path("/moved/a"));
    EXPECT_GT(r.offices[0].last_opened_at, 1u);
    EXPECT_EQ(r.offices[2].path, fs::path("/o/a"));
    // The id was "c" after the third call; changing an entry that already exists must move it back
    // to "a".
    EXPECT_EQ(r.last_opened_id, "a");
    // Only the first of two entries with one id changes.
    r.offices.push_back({"a", "/dup", 7});
    app_lib::upsert_register_entry(r, "a", "/again");
    EXPECT_EQ(r.offices[0].path, fs::path("/again"));
    EXPECT_EQ(r.offices[3].path, fs::path("/dup"));
}

TEST(RegisterUpdate, DamagedFileIsMovedAsideBeforeTheWrite) {
    TempDir t;
    app_test::StateFixture f;
    f.with_paths(t.path());
    fs::path reg = t / "offices.json";
    // Cut off inside the first entry, so the load flags this file but leaves it where it is. The
    // move then falls to the update, which must do it before writing or these bytes would be lost.
    const std::string cut = "{\n  \"version\": 1,\n  \"lastOpenedId\": \"a\",\n  \"offices\": [\n    {\n      \"id\": \"a\"";
    app_test::write_file(reg, cut);
    app_test::ScopedLogCapture logs;
    ASSERT_TRUE(app_lib::update_office_register(f.state, [](OfficeRegister& r) {
        app_lib::upsert_register_entry(r, "b", "/o/b");
    }));
    EXPECT_EQ(app_test::read_file(t / "offices.json.bad"), cut);
    auto now = app_lib::load_office_register(reg);
    // The change starts from an empty register: the half-written entry "a" is not rescued, and "b"
    // is alone.
    ASSERT_EQ(now.offices.size(), 1u);
    EXPECT_EQ(now.offices[0].id, "b");
    auto lines = logs.capture->take();
    // One line for the failed read, then one for the move. The reload above comes before this
    // take, so it must have logged nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].message.find("moved to"), std::string::npos);
}

TEST(RegisterUpdate, FailedMoveAsideFailsTheWrite) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    TempDir t;
    app_test::StateFixture f;
    f.with_paths(t / "data");
    app_test::write_file(t / "data/offices.json", "");
    // Without write permission the file can still be read, but no name in the directory can be
    // changed. The empty file counts as damaged, so the update needs the rename that is now
    // impossible.
    fs::permissions(t / "data", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = app_lib::update_office_register(f.state, [](OfficeRegister&) {});
    // Restored before the first assertion, since a fatal one leaves the test at once and the
    // directory would stay locked when the temporary tree is removed.
    fs::permissions(t / "data", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Cannot write the office register: ")) << r.error();
    EXPECT_TRUE(fs::exists(t / "data/offices.json"));
}

TEST(RegisterUpdate, FailedMoveAsideFailsTheWriteEvenAsRoot) {
    // A directory stands where the quarantine file goes: the rename of a
    // file over a directory fails whoever runs it.
    for (std::string bytes : {"{\"version\"", "{}"}) {
        TempDir t;
        app_test::StateFixture f;
        f.with_paths(t.path());
        app_test::write_file(t / "offices.json", bytes);
        fs::create_directories(t / "offices.json.bad/keep");
        app_test::ScopedLogCapture logs;
        auto r = app_lib::update_office_register(f.state, [](OfficeRegister& reg) {
            app_lib::upsert_register_entry(reg, "a", "/a");
        });
        ASSERT_FALSE(r) << bytes;
        EXPECT_TRUE(r.error().starts_with("Cannot write the office register: ")) << r.error();
        EXPECT_EQ(app_test::read_file(t / "offices.json"), bytes);
    }
}

TEST(RegisterUpdate, ConcurrentChangesAreNeverLost) {
    TempDir t;
    app_test::StateFixture f;
    f.with_paths(t.path());
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. The rest may be captured by reference, as the threads are joined before those
        // objects go away.
        threads.emplace_back([&, i] {
            for (int j = 0; j < kEach; ++j) {
                std::string id = "t" + std::to_string(i) + "x" + std::to_string(j);
                auto r = app_lib::update_office_register(f.state, [&](OfficeRegister& reg) {
                    app_lib::upsert_register_entry(reg, id, "/o/" + id);
                });
                EXPECT_TRUE(r);
            }
        });
    }
    for (auto& th : threads) th.join();
    auto reg = app_lib::load_office_register(t / "offices.json");
    // The ids run from t0x0 to t7x24 without a repeat, so 8 * 25 = 200 entries must remain. Were
    // load, change and write not one step, a thread could write back a register it had read before
    // another's change, and the count would fall short.
    EXPECT_EQ(reg.offices.size(), static_cast<std::size_t>(kThreads * kEach));
}

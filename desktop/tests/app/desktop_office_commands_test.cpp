// The office commands through the dispatcher: listing, editing, forgetting,
// the manual, and the argument errors.
#include "app/commands.hpp"
#include "app/host_api.hpp"
#include "app/office_commands.hpp"
#include "app/path_grants.hpp"
#include "app/register.hpp"
#include "app_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using app_test::TempDir;
namespace fs = std::filesystem;
namespace office = vantry_host::office;
using nlohmann::json;

namespace {
// Drives the office commands as the front-end does, with a command name and JSON text going
// through run_command, and compares the answers with what lies on disk. The fixture sets the
// state's paths, and its helpers write manifests, add register entries and place an opened office
// in the state's served slot. run() passes a command on, while ok() and err() also check which way
// it ended. Tests that build a bare state cover the dispatcher before its paths are set. The last
// ones cover the manual, whose saving through the dispatcher also needs a one-time grant for the
// destination path.
struct Offices : ::testing::Test {
    TempDir t;
    app_test::StateFixture f;
    fs::path data() { return t / "data"; }
    fs::path reg() { return data() / "offices.json"; }

    // Without this call the register commands answer that the host has not started yet. It creates
    // no register file; the first change to the register does.
    void SetUp() override { f.with_paths(data(), t / "web"); }

    // A real office on disk, registered.
    office::OfficeManifest make_office(const fs::path& dir, const std::string& name, bool do_register = true) {
        fs::create_directories(dir);
        auto m = office::new_office_manifest(name);
        EXPECT_TRUE(office::write_office_manifest(dir, m));
        // With do_register false the directory holds a valid office that the register does not
        // know, which EditFailures needs.
        if (do_register) register_entry(m.id, dir);
        return m;
    }
    // ASSERT leaves this helper only, so after a failure here the calling test goes on with the
    // failure recorded. The same holds for serve().
    void register_entry(const std::string& id, const fs::path& dir) {
        ASSERT_TRUE(app_lib::update_office_register(f.state, [&](office::OfficeRegister& r) {
            app_lib::upsert_register_entry(r, id, dir);
        }));
    }
    void serve(const fs::path& dir) {
        auto h = office::open_office_dir(dir);
        ASSERT_TRUE(h);
        // The write lock has to be held over the assignment, because the served slot is shared
        // with its readers. It is released when the helper returns.
        auto guard = f.state.served.lock().write_blocking();
        f.state.served.get() = std::move(*h);
    }
    std::expected<std::string, std::string> run(std::string_view name, const json& args) {
        return app_lib::run_command(f.state, name, args.dump());
    }
    // Returns the answer as raw JSON text, so a string comes back with its quotes and an empty
    // answer as "null". After a failure it returns empty text and the test continues.
    std::string ok(std::string_view name, const json& args) {
        auto r = run(name, args);
        EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
        return r ? *r : "";
    }
    std::string err(std::string_view name, const json& args) {
        auto r = run(name, args);
        EXPECT_FALSE(r) << name << ": " << (r ? *r : "");
        return r ? "" : r.error();
    }
};

}  // namespace

// Names are compared exactly: another case or a trailing blank makes an unknown command, and the
// message repeats the name as given.
TEST(Dispatch, NamesAndLaterCommands) {
    app_test::StateFixture f;
    for (std::string_view other : {"", "List_offices", "LIST_OFFICES", "harness_echo", "list_offices "}) {
        auto r = app_lib::run_command(f.state, other, "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Command " + std::string(other) + " not found");
    }
    // The media and export commands read their first argument before anything else.
    for (auto [command, key] : std::vector<std::pair<std::string, std::string>>{
             {"import_index_media", "filePath"}, {"import_media", "folderId"}, {"save_media_copy", "mediaPath"},
             {"backup_all_folders", "format"}}) {
        // The paths are not set in this state, yet the missing key is what gets reported, so the
        // arguments are read before the setup is looked at.
        auto r = app_lib::run_command(f.state, command, "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid args `" + key + "` for command `" + command + "`: command " + command +
                                 " missing required key " + key);
    }
}

TEST(Dispatch, ArgumentErrors) {
    app_test::StateFixture f;
    struct Case {
        const char* command;
        const char* args;
        const char* want;
    };
    // Arguments are read in the command's own order and the first bad one is reported:
    // {"name":1.5} for rename_office complains about the missing id and not about the number. In
    // the type errors a JSON array is called a sequence and an object a map.
    std::vector<Case> cases = {
        {"forget_office", "{}", "invalid args `id` for command `forget_office`: command forget_office missing required key id"},
        {"forget_office", R"({"id":5})", "invalid args `id` for command `forget_office`: invalid type: integer `5`, expected a string"},
        {"forget_office", R"({"id":null})", "invalid args `id` for command `forget_office`: invalid type: null, expected a string"},
        {"rename_office", R"({"id":"a"})", "invalid args `name` for command `rename_office`: command rename_office missing required key name"},
        {"rename_office", R"({"name":1.5})", "invalid args `id` for command `rename_office`: command rename_office missing required key id"},
        {"rename_office", R"({"id":"a","name":true})", "invalid args `name` for command `rename_office`: invalid type: boolean `true`, expected a string"},
        {"set_office_shade", R"({"id":"a","shade":[1]})", "invalid args `shade` for command `set_office_shade`: invalid type: sequence, expected a string"},
        {"set_office_cabinet", R"({"id":{},"cabinet":"steel"})", "invalid args `id` for command `set_office_cabinet`: invalid type: map, expected a string"},
        {"set_office_cabinet", R"({"id":"a","cabinet":-2})", "invalid args `cabinet` for command `set_office_cabinet`: invalid type: integer `-2`, expected a string"},
        {"inspect_office_location", R"({"name":"x"})", "invalid args `parentDir` for command `inspect_office_location`: command inspect_office_location missing required key parentDir"},
        {"save_manual_pdf", R"({"fileName":"a.pdf"})", "invalid args `destination` for command `save_manual_pdf`: command save_manual_pdf missing required key destination"},
        {"save_manual_pdf", R"({"fileName":2,"destination":"/x"})", "invalid args `fileName` for command `save_manual_pdf`: invalid type: integer `2`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = app_lib::run_command(f.state, c.command, c.args);
        ASSERT_FALSE(r) << c.command << c.args;
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST(Dispatch, BeforeTheSetupHook) {
    app_test::StateFixture f;
    // The arguments here are valid, since a bad one would be reported before the missing setup.
    // set_office_cabinet may leave its cabinet out, so an id is enough.
    for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
             {"list_offices", "{}"},
             {"forget_office", R"({"id":"a"})"},
             {"rename_office", R"({"id":"a","name":"n"})"},
             {"set_office_shade", R"({"id":"a","shade":"blue"})"},
             {"set_office_cabinet", R"({"id":"a"})"},
             {"inspect_office_location", R"({"parentDir":"/tmp","name":"n"})"}}) {
        auto r = app_lib::run_command(f.state, name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "The host has not started yet.") << name;
    }
    // Invalid values are refused with their own texts even before the setup.
    EXPECT_EQ(app_lib::run_command(f.state, "set_office_shade", R"({"id":"a","shade":"Blue"})").error(),
              "A shade is a short lowercase name.");
    EXPECT_EQ(app_lib::run_command(f.state, "set_office_cabinet", R"({"id":"a","cabinet":"Steel"})").error(),
              "A cabinet pattern is catalog, steel or shelf.");
    // office_status depends on no path and answers before the setup too.
    auto status = app_lib::run_command(f.state, "office_status", "{}");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, R"({"state":"none"})");
}

TEST_F(Offices, ListingEmpty) {
    EXPECT_EQ(ok("list_offices", json::object()), R"({"offices":[],"openId":null})");
    // Listing only reads: a missing register counts as an empty one and is not created.
    EXPECT_FALSE(fs::exists(reg()));
}

TEST_F(Offices, ListingStatesInRegisterOrder) {
    auto served = make_office(t / "Offices/Served", "Served One");
    auto plain = make_office(t / "Dropbox/Synced", "Synced");
    // make_office wrote the manifest without these two fields, so it is changed and written again
    // for the listing to find them.
    plain.shade = "teal";
    plain.cabinet = "steel";
    ASSERT_TRUE(office::write_office_manifest(t / "Dropbox/Synced", plain));
    // Nothing exists at this path. Its trailing slash also checks that the name shown is taken
    // from the last real component, "Old Office".
    register_entry("gone", t / "Unplugged/Old Office/");
    fs::create_directories(t / "Empty");
    // The directory is there but has no manifest, which is a problem and not a missing office.
    register_entry("noman", t / "Empty");
    app_test::write_file(t / "Bad/office.json", "{not json");
    register_entry("bad", t / "Bad");
    app_test::write_file(t / "file", "x");
    // A registered path that turns out to be a plain file is listed as missing, because an office
    // has to be a directory.
    register_entry("file", t / "file");
    // The same id twice: both listed, both open.
    ASSERT_TRUE(app_lib::update_office_register(f.state, [&](office::OfficeRegister& r) {
        // Pushed straight onto the list, which gives the served id a second entry with a known
        // lastOpenedAt of 42.
        r.offices.push_back({served.id, t / "Offices/Served", 42});
    }));
    serve(t / "Offices/Served");

    auto listing = json::parse(ok("list_offices", json::object()));
    EXPECT_EQ(listing["openId"], served.id);
    auto& o = listing["offices"];
    // Six different entries and the repeated one, in the order they were added; the indexes below
    // rely on that order.
    ASSERT_EQ(o.size(), 7u);
    EXPECT_EQ(o[0]["id"], served.id);
    EXPECT_EQ(o[0]["name"], "Served One");
    EXPECT_EQ(o[0]["open"], true);
    EXPECT_EQ(o[0]["missing"], false);
    EXPECT_TRUE(o[0]["problem"].is_null());
    EXPECT_EQ(o[1]["name"], "Synced");
    EXPECT_EQ(o[1]["open"], false);
    EXPECT_EQ(o[1]["syncWarning"], "Dropbox");
    EXPECT_EQ(o[1]["shade"], "teal");
    EXPECT_EQ(o[1]["cabinet"], "steel");
    EXPECT_EQ(o[2]["missing"], true);
    EXPECT_EQ(o[2]["name"], "Old Office");
    // For a missing office the flag says it all: problem stays null, and so does the shade, as
    // there is no manifest to read it from.
    EXPECT_TRUE(o[2]["problem"].is_null());
    EXPECT_TRUE(o[2]["shade"].is_null());
    EXPECT_EQ(o[3]["missing"], false);
    EXPECT_EQ(o[3]["problem"], (t / "Empty").string() + " holds no office.json.");
    EXPECT_EQ(o[3]["name"], "Empty");
    // Only the start is compared, since the rest is the parser's own text.
    EXPECT_TRUE(o[4]["problem"].get<std::string>().starts_with("Cannot read " + (t / "Bad").string() + "/office.json: "));
    EXPECT_EQ(o[5]["missing"], true);
    EXPECT_EQ(o[6]["lastOpenedAt"], 42);
    EXPECT_EQ(o[6]["open"], true);

    // The exact bytes of one entry.
    auto raw = ok("list_offices", json::object());
    // Fixes key order and spacing, which the parsed checks above cannot see. The text stops before
    // the number after lastOpenedAt, which is left open, and the next check picks up behind it.
    std::string first = R"({"offices":[{"id":")" + served.id + R"(","name":"Served One","path":)" +
                        json((t / "Offices/Served").string()).dump() + R"(,"lastOpenedAt":)";
    EXPECT_TRUE(raw.starts_with(first)) << raw;
    EXPECT_NE(raw.find(R"(,"open":true,"missing":false,"problem":null,"syncWarning":null,"shade":null,"cabinet":null})"),
              std::string::npos);
    EXPECT_TRUE(raw.ends_with(R"(],"openId":")" + served.id + R"("})"));
}

// The last ordinary component is the name; trailing slashes and "." are skipped. A path without
// one, such as "/", "." or one ending in "..", is returned whole. The byte E9 is not valid UTF-8
// on its own and becomes the replacement character EF BF BD, so the name can be put into JSON.
TEST(FallbackName, Cases) {
    struct Case {
        const char* path;
        const char* want;
    };
    for (auto c : std::vector<Case>{{"/a/b", "b"},
                                    {"/a/b/", "b"},
                                    {"/a/b/.", "b"},
                                    {"/a//b//", "b"},
                                    {"b", "b"},
                                    {"", ""},
                                    {"/", "/"},
                                    {"/a/..", "/a/.."},
                                    {".", "."},
                                    {"./x", "x"},
                                    {"/a/caf\xe9", "caf\xef\xbf\xbd"}}) {
        EXPECT_EQ(app_lib::fallback_office_name(c.path), c.want) << c.path;
    }
}

// The rows run in order on one office, so a clearing row can meet a stored value: "catalog" is set
// just before the null row. A new name loses its control characters and is cut to length, 100
// letters becoming 80, and a blank one turns into "Office".
TEST_F(Offices, EditValuesTable) {
    auto m = make_office(t / "A", "A");
    struct Case {
        const char* command;
        json args;
        std::optional<std::string> answer;  // the JSON answer; none: the error below
        std::string error;
    };
    // 32 letters is the longest shade accepted; the row with one more is refused.
    std::string letters32(32, 'z');
    // Shade and cabinet are trimmed first, and then null, blank text or a left-out key all clear
    // the field. A shade takes lowercase ASCII letters only, so a hyphen, a capital or an accented
    // letter is refused. The literal after "Ten\x01" is split because the "a" that follows would
    // be read as part of the hex escape.
    std::vector<Case> cases = {
        {"set_office_cabinet", {{"cabinet", "  steel "}}, R"("steel")", ""},
        {"set_office_cabinet", {{"cabinet", "Steel"}}, std::nullopt, "A cabinet pattern is catalog, steel or shelf."},
        {"set_office_cabinet", {{"cabinet", "shelf."}}, std::nullopt, "A cabinet pattern is catalog, steel or shelf."},
        {"set_office_cabinet", {{"cabinet", "catalog"}}, R"("catalog")", ""},
        {"set_office_cabinet", {{"cabinet", nullptr}}, "null", ""},
        {"set_office_cabinet", {{"cabinet", "   "}}, "null", ""},
        {"set_office_cabinet", json::object(), "null", ""},
        {"set_office_shade", {{"shade", letters32}}, "\"" + letters32 + "\"", ""},
        {"set_office_shade", {{"shade", letters32 + "z"}}, std::nullopt, "A shade is a short lowercase name."},
        {"set_office_shade", {{"shade", "sky-blue"}}, std::nullopt, "A shade is a short lowercase name."},
        {"set_office_shade", {{"shade", "Teal"}}, std::nullopt, "A shade is a short lowercase name."},
        {"set_office_shade", {{"shade", "t\xc3\xa9"}}, std::nullopt, "A shade is a short lowercase name."},
        {"set_office_shade", {{"shade", "\tteal\n"}}, R"("teal")", ""},
        {"set_office_shade", {{"shade", ""}}, "null", ""},
        {"rename_office", {{"name", "   "}}, R"("Office")", ""},
        {"rename_office", {{"name", "Ten\x01" "ants\x7f Union"}}, R"("Tenants Union")", ""},
        {"rename_office", {{"name", std::string(100, 'n')}}, "\"" + std::string(80, 'n') + "\"", ""},
    };
    // Taken by value, because the id is known only at run time and is added to the row's
    // arguments.
    for (auto c : cases) {
        // The bytes before the command, against which a refused edit must leave the file
        // unchanged.
        std::string before = app_test::read_file(t / "A/office.json");
        c.args["id"] = m.id;
        auto r = run(c.command, c.args);
        if (c.answer) {
            ASSERT_TRUE(r) << c.command << c.args.dump() << r.error();
            EXPECT_EQ(*r, *c.answer) << c.args.dump();
            // Read back from disk, so that the answer and the stored value are shown to agree.
            auto now = office::read_office_manifest(t / "A");
            ASSERT_TRUE(now);
            auto stored = json::parse(*r);
            std::string cmd = c.command;
            // Picks the field that the command edits. The name is wrapped in an optional to give
            // the three branches one type.
            auto field = cmd == "rename_office" ? std::optional<std::string>(now->name)
                         : cmd == "set_office_shade" ? now->shade
                                                      : now->cabinet;
            if (stored.is_null()) {
                EXPECT_FALSE(field);
                // A cleared field is left out of the file and not written as null. A rename never
                // answers null, so only shade and cabinet come here.
                EXPECT_EQ(app_test::read_file(t / "A/office.json").find(cmd == "set_office_shade" ? "\"shade\"" : "\"cabinet\""),
                          std::string::npos);
            } else {
                EXPECT_EQ(field, stored.get<std::string>());
            }
            // An edit rewrites the manifest, and the identity and creation time must come through
            // it unchanged.
            EXPECT_EQ(now->id, m.id);
            EXPECT_EQ(now->created_at, m.created_at);
        } else {
            ASSERT_FALSE(r) << c.args.dump();
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(app_test::read_file(t / "A/office.json"), before);
        }
    }
}

TEST_F(Offices, EditFailures) {
    auto m = make_office(t / "A", "A");
    EXPECT_EQ(err("rename_office", {{"id", "nope"}, {"name", "x"}}), "That office is not in the register.");
    // An office open in the app but not registered is not found either.
    auto other = make_office(t / "B", "B", false);
    // The office is open but was never registered; edits look in the register alone and do not
    // fall back to the open office.
    serve(t / "B");
    EXPECT_EQ(err("rename_office", {{"id", other.id}, {"name", "x"}}), "That office is not in the register.");

    fs::remove(t / "A/office.json");
    // An edit needs a manifest to change and does not make a new one in its place.
    EXPECT_EQ(err("set_office_shade", {{"id", m.id}, {"shade", "red"}}), (t / "A").string() + " holds no office.json.");
    EXPECT_FALSE(fs::exists(t / "A/office.json"));
    // This is well-formed JSON that the manifest reader still refuses, so the edit stops at
    // reading and its new name is not applied.
    app_test::write_file(t / "A/office.json", R"({"office":1,"id":"BAD","name":"x","createdAt":1,"createdBy":"x"})");
    EXPECT_TRUE(err("rename_office", {{"id", m.id}, {"name", "x"}}).starts_with("Cannot read " + (t / "A").string() + "/office.json: "));

    // The write fails: the old file stays.
    ASSERT_TRUE(office::write_office_manifest(t / "A", m));
    // A directory with something in it takes the name of the temporary file. The new text goes
    // there before it replaces office.json, so the write fails while the old manifest is still
    // whole.
    fs::create_directories(t / "A/office.json.tmp/blocker");
    auto e = err("rename_office", {{"id", m.id}, {"name", "New"}});
    EXPECT_TRUE(e.starts_with("Cannot write office.json: ")) << e;
    EXPECT_EQ(office::read_office_manifest(t / "A")->name, "A");
}

TEST_F(Offices, EditTheServedOfficeChangesItsLiveManifest) {
    auto m = make_office(t / "S", "S");
    // Cuts the last two characters, counted on to be the line break and closing brace, and closes
    // the object again after one more key. The result is a readable manifest with a key the
    // program does not know.
    app_test::write_file(t / "S/office.json", office::render_office_manifest(m).substr(0, office::render_office_manifest(m).size() - 2) +
                                                  ",\n  \"extra\": 1\n}");
    // Opened after the file was changed, so the live manifest starts from the text with the extra
    // key.
    serve(t / "S");
    EXPECT_EQ(ok("rename_office", {{"id", m.id}, {"name", " Renamed "}}), R"("Renamed")");
    EXPECT_EQ(ok("set_office_shade", {{"id", m.id}, {"shade", "plum"}}), R"("plum")");
    EXPECT_EQ(ok("set_office_cabinet", {{"id", m.id}, {"cabinet", "shelf"}}), R"("shelf")");
    {
        // The snapshot is taken under the read lock, so the served office cannot be swapped
        // meanwhile.
        auto guard = f.state.served.lock().read_blocking();
        auto live = office::snapshot_office_manifest(*f.state.served.get());
        EXPECT_EQ(live.name, "Renamed");
        EXPECT_EQ(live.shade, "plum");
        EXPECT_EQ(live.cabinet, "shelf");
    }
    auto disk = app_test::read_file(t / "S/office.json");
    // The file is written from the known fields, so an unknown key does not outlive an edit.
    EXPECT_EQ(disk.find("extra"), std::string::npos);
    EXPECT_EQ(office::read_office_manifest(t / "S")->name, "Renamed");
}

// The three threads change one field each, but an edit reads and rewrites the whole manifest. If
// edits could interleave, one would write back an old value of a field that another had just
// changed, so the last value of all three has to survive.
TEST_F(Offices, ConcurrentEditsOfOneOfficeKeepEveryField) {
    auto m = make_office(t / "C", "C");
    constexpr int kRounds = 40;
    std::thread a([&] {
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(run("rename_office", {{"id", m.id}, {"name", "N" + std::to_string(i)}}));
    });
    std::thread b([&] {
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(run("set_office_shade", {{"id", m.id}, {"shade", i % 2 ? "red" : "blue"}}));
    });
    std::thread c([&] {
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(run("set_office_cabinet", {{"id", m.id}, {"cabinet", "steel"}}));
    });
    a.join();
    b.join();
    c.join();
    auto now = office::read_office_manifest(t / "C");
    ASSERT_TRUE(now);
    // The last round has i = 39: the name is "N39", and as 39 is odd the shade is "red".
    EXPECT_EQ(now->name, "N" + std::to_string(kRounds - 1));
    EXPECT_EQ(now->shade, "red");
    EXPECT_EQ(now->cabinet, "steel");
}

TEST_F(Offices, Forget) {
    auto a = make_office(t / "A", "A");
    auto b = make_office(t / "B", "B");
    ASSERT_TRUE(app_lib::update_office_register(f.state, [&](office::OfficeRegister& r) {
        // A second entry with the same id at another path: forgetting goes by id and has to remove
        // both, leaving only the other office.
        r.offices.push_back({a.id, t / "A2", 9});
        r.last_opened_id = a.id;
    }));
    EXPECT_EQ(ok("forget_office", {{"id", a.id}}), "null");
    auto r = app_lib::load_office_register(reg());
    ASSERT_EQ(r.offices.size(), 1u);
    EXPECT_EQ(r.offices[0].id, b.id);
    // The id just removed was also the last opened one, and that reference must not stay behind.
    EXPECT_FALSE(r.last_opened_id);
    // Forgetting touches the register only; the office on disk stays.
    EXPECT_TRUE(fs::exists(t / "A/office.json"));

    ASSERT_TRUE(app_lib::update_office_register(f.state, [&](office::OfficeRegister& reg) { reg.last_opened_id = b.id; }));
    std::string before = app_test::read_file(reg());
    // An unknown id is no error and leaves the register byte for byte as it was, last opened id
    // included.
    EXPECT_EQ(ok("forget_office", {{"id", "unknown"}}), "null");
    EXPECT_EQ(app_test::read_file(reg()), before);

    serve(t / "B");
    // The office in the served slot cannot be forgotten, and the refusal comes before the register
    // is changed.
    EXPECT_EQ(err("forget_office", {{"id", b.id}}), "Close this office before taking it off the list.");
    EXPECT_EQ(app_test::read_file(reg()), before);
}

TEST_F(Offices, ForgetWithoutOrWithBrokenRegister) {
    EXPECT_EQ(ok("forget_office", {{"id", "x"}}), "null");
    // Unlike listing, forgetting writes the register even when there was none, here as an empty
    // one.
    EXPECT_EQ(app_test::read_file(reg()), "{\n  \"version\": 1,\n  \"lastOpenedId\": null,\n  \"offices\": []\n}");
    // This parses as JSON but is no register. It is moved to offices.json.bad, and the command
    // still succeeds on an empty list.
    app_test::write_file(reg(), "{}");
    EXPECT_EQ(ok("forget_office", {{"id", "x"}}), "null");
    EXPECT_EQ(app_test::read_file(data() / "offices.json.bad"), "{}");
    // A register cut short is kept aside, never written over.
    app_test::write_file(reg(), "{\"version\": 1, \"offices\": [");
    EXPECT_EQ(ok("forget_office", {{"id", "x"}}), "null");
    // The second broken file has taken the place of the first, so one copy is kept, the latest.
    EXPECT_EQ(app_test::read_file(data() / "offices.json.bad"), "{\"version\": 1, \"offices\": [");
}

// A name must end in lowercase ".pdf" and contain no slash. Dots elsewhere do no harm, so ".pdf"
// and "x..pdf" pass, while "a.pdf." fails by its ending and "./a.pdf" by its slash.
TEST(ManualName, Cases) {
    for (const char* good : {"Vantry-Field-Manual-1.7.1.pdf", ".pdf", "a.pdf", "x..pdf"}) {
        EXPECT_TRUE(app_lib::is_manual_file_name(good)) << good;
    }
    for (const char* bad : {"", "pdf", "a.PDF", "a.Pdf", "dir/a.pdf", "/a.pdf", "./a.pdf", "../a.pdf", "a.pdf/",
                            "a.pdf.", "..", "a.pd", "x/../a.pdf"}) {
        EXPECT_FALSE(app_lib::is_manual_file_name(bad)) << bad;
    }
}

TEST(ManualSave, CopiesAndFails) {
    TempDir t;
    static constexpr char kPdf[] = "%PDF-1.7\n\0\x01\xff binary";
    // The content holds a zero byte, so the length is given explicitly; sizeof less one leaves out
    // just the closing zero of the literal. A copy that treated the file as text would be cut
    // short there.
    const std::string pdf(kPdf, sizeof kPdf - 1);
    app_test::write_file(t / "web/manual/Vantry-Field-Manual-1.7.1.pdf", pdf);
    fs::path web = t / "web";
    ASSERT_TRUE(app_lib::save_manual_pdf(web, "Vantry-Field-Manual-1.7.1.pdf", (t / "out.pdf").string()));
    EXPECT_EQ(app_test::read_file(t / "out.pdf"), pdf);
    // The old content has 26 bytes and the new 19, so 7 old bytes would remain at the end if the
    // file were not cut.
    app_test::write_file(t / "old.pdf", "old content that is longer");
    ASSERT_TRUE(app_lib::save_manual_pdf(web, "Vantry-Field-Manual-1.7.1.pdf", (t / "old.pdf").string()));
    EXPECT_EQ(app_test::read_file(t / "old.pdf"), pdf);

    // The path would lead back to the real manual, so the refusal comes from the shape of the name
    // and not from a missing file.
    auto bad = app_lib::save_manual_pdf(web, "../manual/Vantry-Field-Manual-1.7.1.pdf", (t / "x.pdf").string());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Not a manual file name.");
    // The length of 11 keeps the part behind the zero byte; without it the string would end after
    // "a" and the slashes would not be tested.
    EXPECT_EQ(app_lib::save_manual_pdf(web, std::string("a\0/../x.pdf", 11), (t / "x.pdf").string()).error(),
              "Not a manual file name.");
    EXPECT_FALSE(fs::exists(t / "x.pdf"));

    std::string dest = (t / "y.pdf").string();
    // ".pdf" is an acceptable name, but there is no such manual. The message names the destination
    // even though the source is what is missing.
    auto missing = app_lib::save_manual_pdf(web, ".pdf", dest);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Cannot write " + dest + ": ")) << missing.error();
    // The destination's directory has to exist; saving does not create it.
    auto no_dir = app_lib::save_manual_pdf(web, "Vantry-Field-Manual-1.7.1.pdf", (t / "nodir/z.pdf").string());
    ASSERT_FALSE(no_dir);
    EXPECT_TRUE(no_dir.error().starts_with("Cannot write " + (t / "nodir/z.pdf").string() + ": "));
    fs::create_directories(t / "adir");
    EXPECT_TRUE(app_lib::save_manual_pdf(web, "Vantry-Field-Manual-1.7.1.pdf", (t / "adir").string())
                    .error()
                    .starts_with("Cannot write "));
}

// A grant matches the exact path text and its kind. Takes that fail on either leave it in place,
// as the later success shows, and the first matching take uses it up.
TEST(PathGrants, OneShotAndByKind) {
    app_lib::PathGrants g;
    g.grant("/a/x.pdf", app_lib::PathGrantKind::SaveFile);
    EXPECT_FALSE(g.take("/a/x.pdf", app_lib::PathGrantKind::OpenFile));
    EXPECT_FALSE(g.take("/a/x.pdf ", app_lib::PathGrantKind::SaveFile));
    EXPECT_TRUE(g.take("/a/x.pdf", app_lib::PathGrantKind::SaveFile));
    EXPECT_FALSE(g.take("/a/x.pdf", app_lib::PathGrantKind::SaveFile));
}

TEST(ManualSave, OnlyToAFileChosenInTheSaveDialog) {
    app_test::StateFixture f;
    TempDir t;
    std::string dest = (t / "m.pdf").string();
    auto args = json{{"fileName", "Vantry-Field-Manual-1.7.1.pdf"}, {"destination", dest}}.dump();
    // Without a grant the command stops before it touches the destination, even though the file
    // name is acceptable.
    auto refused = app_lib::run_command(f.state, "save_manual_pdf", args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cannot write " + dest + ": choose the file in the save dialog");
    EXPECT_FALSE(fs::exists(dest));
    // The name is checked first, and a refused name uses no grant.
    app_lib::path_grants().grant(dest, app_lib::PathGrantKind::SaveFile);
    EXPECT_EQ(app_lib::run_command(f.state, "save_manual_pdf", json{{"fileName", "a.PDF"}, {"destination", dest}}.dump())
                  .error(),
              "Not a manual file name.");
    // Granted: the copy is tried (nothing of the manual lies beside the test
    // program, so it fails with the destination's text), and the grant is gone.
    auto tried = app_lib::run_command(f.state, "save_manual_pdf", args);
    ASSERT_FALSE(tried);
    EXPECT_TRUE(tried.error().starts_with("Cannot write " + dest + ": ")) << tried.error();
    // A failed copy does not give the grant back. The message begins like the one before, so the
    // full text is compared to show that the refusal is now about the missing grant.
    EXPECT_EQ(app_lib::run_command(f.state, "save_manual_pdf", args).error(),
              "Cannot write " + dest + ": choose the file in the save dialog");
}

TEST(ManualSave, ThroughTheDispatcherBeforeTheSetup) {
    app_test::StateFixture f;
    TempDir t;
    // Nothing of the manual lies beside the test program: the copy fails
    // with the destination's text, the name check comes first.
    std::string dest = (t / "m.pdf").string();
    app_lib::path_grants().grant(dest, app_lib::PathGrantKind::SaveFile);
    // The state's paths are not set, and the answer is about the destination and not about the
    // host: this command works without the setup.
    auto r = app_lib::run_command(f.state, "save_manual_pdf",
                                  json{{"fileName", "nothing-here.pdf"}, {"destination", dest}}.dump());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Cannot write " + dest + ": ")) << r.error();
    // The call before has used the grant, yet the answer is about the name, so the name is checked
    // before the grant.
    EXPECT_EQ(app_lib::run_command(f.state, "save_manual_pdf", json{{"fileName", "a.PDF"}, {"destination", dest}}.dump())
                  .error(),
              "Not a manual file name.");
}

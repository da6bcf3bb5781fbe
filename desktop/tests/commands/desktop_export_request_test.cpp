// Export on request over a real served office: formats, the order of the
// checks, the folders the directory dialog granted, and the report.
#include "app/commands.hpp"
#include "app/export_request.hpp"
#include "served_office.hpp"

using namespace app_test;
using app_lib::PathGrantKind;
using json = nlohmann::json;

TEST(ExportPaths, WithinTheGrantedDirectory) {
    TempDir tmp;
    fs::create_directories(tmp / "abc");
    fs::create_directories(tmp / "elsewhere");
    // Puts a way out inside the granted folder: abc/link/x looks like a path below abc but lands
    // in elsewhere.
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "abc" / "link");
    struct Case { fs::path dir, path; bool within; };
    // Whole components are compared, so abcd is not inside abc although the text begins the same.
    // The path need not exist, yet its dots still count: abc/new/../../other climbs out through a
    // folder that was not made. A relative path or an empty directory is refused.
    for (const auto& c : std::vector<Case>{
             {tmp / "abc", tmp / "abc", true},
             {tmp / "abc", tmp / "abc/", true},
             {tmp / "abc/", tmp / "abc", true},
             {tmp / "abc", tmp / "abc/new/deeper", true},
             {tmp / "abc", tmp / "abc/./x", true},
             {tmp / "abc", tmp / "abcd", false},
             {tmp / "abc", tmp / "abc/../other", false},
             {tmp / "abc", tmp / "abc/new/../../other", false},
             {tmp / "abc", tmp / "abc/link/x", false},  // a link that leads out
             {tmp / "abc", tmp.path(), false},
             {tmp / "abc", fs::path("relative/x"), false},
             {fs::path(), tmp / "abc", false},
         }) {
        EXPECT_EQ(app_lib::path_within(c.dir.string(), c.path.string()), c.within) << c.dir << " " << c.path;
    }
    // Read as a C string this path would end at the zero byte and look like abc itself, so it must
    // be refused.
    EXPECT_FALSE(app_lib::path_within((tmp / "abc").string(), (tmp / "abc").string() + std::string(1, '\0') + "x"));
}

TEST(ExportWithoutHost, HostCheckComesFirst) {
    StateFixture fixture;
    // Markdown and xml are not valid formats, yet the answer is about the host, so the format is
    // looked at later.
    for (const char* format : {"md", "Markdown", "xml"}) {
        auto r = app_lib::run_command(fixture.state, "backup_all_folders", json{{"format", format}, {"targetDir", "/tmp/x"}}.dump());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "The host has not started yet.") << format;
    }
    // A missing argument is reported even before the host check.
    auto r = app_lib::run_command(fixture.state, "backup_all_folders", R"({"format":"md"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `targetDir` for command `backup_all_folders`: command backup_all_folders missing required key targetDir");
}

struct Export : ServedOfficeFixture {
    void SetUp() override { serve(); }
    // Grants nothing itself; each test states which folder the dialog returned, and with which
    // kind.
    std::expected<std::string, std::string> run(const std::string& format, const fs::path& target) {
        return app_lib::run_command(fixture.state, "backup_all_folders",
                                    json{{"format", format}, {"targetDir", target.string()}}.dump());
    }
};

TEST_F(Export, FormatsGrantsAndReport) {
    // Format names are case-sensitive. The folder is granted each time, so the refusal can only
    // come from the format.
    for (const char* bad : {"Markdown", "JSON", "MD", "xml", ""}) {
        grant(tmp / "out", PathGrantKind::Directory);
        auto r = run(bad, tmp / "out");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("unknown export format: ") + bad);
    }
    // The grants left by the refusals above are still there; start afresh.
    while (app_lib::path_grants().take((tmp / "out").string(), PathGrantKind::Directory)) {
    }

    // No dialog, a file dialog's grant, and a path that climbs out: refused.
    auto r = run("md", tmp / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot write " + (tmp / "out").string() + ": choose the folder in the folder dialog");
    // The kind is part of the grant: the same path chosen in a file dialog does not open it for an
    // export.
    grant(tmp / "out", PathGrantKind::OpenFile);
    EXPECT_FALSE(run("md", tmp / "out"));
    grant(tmp / "out", PathGrantKind::Directory);
    EXPECT_FALSE(run("md", tmp / "out/../elsewhere"));
    // The refusal comes before any folder is created.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));

    struct Case { std::string format; fs::path target; std::string ext; };
    // "markdown" is a second name for "md". The second and third targets lie below the granted
    // folder, which shows that a grant also covers its subfolders.
    for (const auto& c : std::vector<Case>{{"md", tmp / "out", ".md"}, {"markdown", tmp / "out" / "again", ".md"},
                                           {"json", tmp / "out" / "json", ".json"}}) {
        grant(tmp / "out", PathGrantKind::Directory);
        auto done = run(c.format, c.target);
        ASSERT_TRUE(done) << c.format << ": " << done.error();
        // Checked on the raw text, because json::parse sorts the keys and would hide their order.
        // The 13 characters are the brace, the quoted key and the colon.
        EXPECT_EQ(done->substr(0, 13), "{\"targetDir\":") << *done;
        auto j = json::parse(*done);
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        // The exact list, so a key added to the report has to be added here as well.
        EXPECT_EQ(keys, (std::vector<std::string>{"exported", "indexPartial", "indexPath", "partial", "skipped", "targetDir"}));
        EXPECT_EQ(j["skipped"], json::array());
        EXPECT_EQ(j["partial"], json::array());
        EXPECT_EQ(j["indexPartial"], false);
        // Fatal, because the next line reads element 0.
        ASSERT_EQ(j["exported"].size(), 1u) << *done;  // the office's first case file
        const std::string primary = j["exported"][0]["primaryPath"];
        EXPECT_TRUE(primary.ends_with(c.ext)) << primary;
        EXPECT_TRUE(fs::exists(primary)) << primary;
        // Measured against the requested target, which is narrower than the granted folder in two
        // of the rows.
        EXPECT_TRUE(app_lib::path_within(c.target.string(), primary)) << primary;
        // indexPath must be checked first, as get would throw on a null.
        ASSERT_TRUE(j["indexPath"].is_string());
        EXPECT_TRUE(fs::exists(j["indexPath"].get<std::string>()));
    }
}

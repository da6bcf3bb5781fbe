// Location checks: cloud-sync folders, overlaps with known offices, what
// lies at a place, and the report of inspect_office_location.
#include "app/location.hpp"
#include "app_test_support.hpp"

#include <gtest/gtest.h>

using app_test::TempDir;
namespace fs = std::filesystem;

// Checks the location helpers one at a time, on literal paths and on small trees in temporary
// directories, and then the report that brings their answers together. Provider detection, overlap
// search, the list of known places, the emptiness probe and the folder naming come first. The last
// test registers an office, builds files and folders around it and compares the JSON of
// inspect_office_location as exact text. That call needs the state's paths to be set and refuses
// before then.
TEST(CloudSync, Examples) {
    struct Case {
        const char* path;
        std::optional<std::string> want;
    };
    // Names such as Dropbox must fill a whole component, so "My Dropbox" and "Dropbox2" give
    // nothing, while "OneDrive-Personal" and "com~apple~CloudDocs-2" match with a suffix. "Mobile
    // Documents" alone is not enough for iCloud Drive.
    std::vector<Case> cases = {
        {"/Users/user/Dropbox/Offices", "Dropbox"},
        {"/Users/user/dropbox/Offices", "Dropbox"},
        {"/Users/user/Library/CloudStorage/OneDrive-Personal/x", "OneDrive"},
        {"/Users/user/OneDrive", "OneDrive"},
        {"/Volumes/GoogleDrive/My Drive/x", "Google Drive"},
        {"/Users/user/Google Drive/x", "Google Drive"},
        {"/Users/user/Library/Mobile Documents/com~apple~CloudDocs/x", "iCloud Drive"},
        {"/Users/user/iCloud Drive/x", "iCloud Drive"},
        {"/Users/user/com~apple~CloudDocs-2/x", "iCloud Drive"},
        {"/Users/user/Mobile Documents/x", std::nullopt},
        {"/Users/user/My Dropbox/x", std::nullopt},
        {"/Users/user/Dropbox2/x", std::nullopt},
        {"/Users/user/Documents/Tenants", std::nullopt},
        {"/", std::nullopt},
        // The first matching component decides.
        {"/Users/user/Dropbox/OneDrive/x", "Dropbox"},
        {"/Users/user/OneDrive/Dropbox", "OneDrive"},
        {"/Users/./user//Dropbox/", "Dropbox"},
        // Only ASCII letters are lowered.
        {"/Users/user/DROPBOX", "Dropbox"},
        {"/Users/user/\xc3\x90ropbox", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_lib::cloud_sync_provider(c.path), c.want) << c.path;
}

TEST(CloudSync, ResolvesLinks) {
    TempDir t;
    fs::create_directories(t / "Dropbox/work");
    fs::create_directory_symlink(t / "Dropbox/work", t / "plain");
    // "New Office" does not exist, yet the link before it is followed: plain leads to
    // Dropbox/work, and the missing end does not stop the check.
    EXPECT_EQ(app_lib::cloud_sync_provider(t / "plain/New Office"), "Dropbox");
    EXPECT_EQ(app_lib::cloud_sync_provider(t / "other"), std::nullopt);
    // ".." is resolved before the walk.
    EXPECT_EQ(app_lib::cloud_sync_provider(t / "Dropbox/../Documents"), std::nullopt);
}

// An overlap goes both ways, a place inside a known office or one that contains it, and the answer
// is the known location and not the place asked about. The same location is no overlap, however it
// is spelled.
TEST(Overlap, WholeComponentsAndLinks) {
    TempDir t;
    fs::path alpha = t / "Offices/Alpha";
    fs::create_directories(alpha);
    std::vector<fs::path> known = {alpha};
    auto o = [&](const fs::path& p) { return app_lib::find_overlapping_office(p, known); };
    EXPECT_EQ(o(alpha / "Sub"), alpha);
    EXPECT_EQ(o(t / "Offices"), alpha);
    EXPECT_EQ(o(alpha), std::nullopt);
    EXPECT_EQ(o(t / "Offices/Alpha/"), std::nullopt);
    EXPECT_EQ(o(t / "Offices/./Alpha"), std::nullopt);
    // "Alpha2" begins with the text "Alpha" but is another component, so a plain text prefix test
    // would be wrong here.
    EXPECT_EQ(o(t / "Offices/Alpha2"), std::nullopt);
    EXPECT_EQ(o(t / "Elsewhere"), std::nullopt);
    // A registered path reached through a link is compared resolved.
    fs::create_directory_symlink(alpha, t / "link");
    std::vector<fs::path> via_link = {t / "link"};
    // The answer is the resolved directory and not the link that was registered.
    EXPECT_EQ(app_lib::find_overlapping_office(alpha / "Sub", via_link), alpha);
    EXPECT_EQ(app_lib::find_overlapping_office(alpha, via_link), std::nullopt);
    // The first overlapping location in list order wins.
    std::vector<fs::path> two = {t / "nothing", t / "Offices", alpha};
    // The place lies inside both Offices and Alpha. Offices comes first in the list and is
    // returned, although Alpha is nearer.
    EXPECT_EQ(app_lib::find_overlapping_office(alpha / "x", two), t / "Offices");
}

TEST(Overlap, KnownLocations) {
    vantry_host::office::OfficeRegister r = app_lib::empty_office_register();
    r.offices = {{"a", "/o/a", 1}, {"b", "/o/b", 2}};
    EXPECT_EQ(app_lib::known_office_locations(r, "/data"),
              (std::vector<fs::path>{"/o/a", "/o/b", "/data"}));
    // "/data/" names the data directory with a trailing slash. It is recognised as the same place,
    // so "/data" is not added again and the registered spelling stays.
    r.offices.push_back({"c", "/data/", 3});
    EXPECT_EQ(app_lib::known_office_locations(r, "/data"),
              (std::vector<fs::path>{"/o/a", "/o/b", "/data/"}));
}

// A hidden file counts as an entry. A plain file and a missing path answer false and not with an
// error.
TEST(DirHasEntries, Cases) {
    TempDir t;
    fs::create_directories(t / "empty");
    fs::create_directories(t / "hidden");
    app_test::write_file(t / "hidden/.x", "");
    app_test::write_file(t / "file", "x");
    EXPECT_FALSE(app_lib::dir_has_entries(t / "empty"));
    EXPECT_TRUE(app_lib::dir_has_entries(t / "hidden"));
    EXPECT_FALSE(app_lib::dir_has_entries(t / "file"));
    EXPECT_FALSE(app_lib::dir_has_entries(t / "missing"));
}

TEST(NewOfficeDir, Names) {
    EXPECT_EQ(app_lib::new_office_dir("/Users/user/Documents", "  Tenants Union  "),
              fs::path("/Users/user/Documents/Tenants Union"));
    // The characters that stand in for the slash and the colon are left open; what matters is that
    // the name stays one component directly under the parent.
    auto slashed = app_lib::new_office_dir("/p", "a/b:c");
    EXPECT_EQ(slashed.parent_path(), fs::path("/p"));
    EXPECT_EQ(slashed.filename().string().find('/'), std::string::npos);
    EXPECT_EQ(slashed.filename().string().find(':'), std::string::npos);
    // Names of nothing but blanks and dots fall back to "Office", since a name like "." or ".."
    // would point at another directory.
    for (const char* n : {"", "   ", "...", " . . "}) EXPECT_EQ(app_lib::new_office_dir("/p", n), fs::path("/p/Office")) << n;
    EXPECT_EQ(app_lib::new_office_dir("rel", "X"), fs::path("rel/X"));
}

TEST(InspectLocation, Reports) {
    TempDir t;
    app_test::StateFixture f;
    auto before = app_lib::inspect_office_location(f.state, t.path().string(), "X");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "The host has not started yet.");

    fs::path data = t / "data";
    f.with_paths(data);
    fs::path alpha = t / "Offices/Alpha";
    app_test::write_file(alpha / "office.json", "{}");
    // Alpha has to be in the register for the overlap answers below; its office.json alone only
    // makes it an office.
    ASSERT_TRUE(app_lib::update_office_register(f.state, [&](vantry_host::office::OfficeRegister& r) {
        app_lib::upsert_register_entry(r, "alpha", alpha);
    }));
    app_test::write_file(t / "Offices/plain", "x");
    fs::create_directories(t / "Offices/hidden");
    app_test::write_file(t / "Offices/hidden/.keep", "");
    fs::create_directories(t / "Dropbox");

    auto report = [&](const fs::path& parent, const std::string& name) {
        auto r = app_lib::inspect_office_location(f.state, parent.string(), name);
        EXPECT_TRUE(r);
        return app_lib::to_json(*r);
    };
    // Paths go through the JSON writer, so that characters needing an escape in the temporary path
    // match the report.
    auto q = [](const fs::path& p) { return nlohmann::json(p.string()).dump(); };
    EXPECT_EQ(report(t / "Offices", "New"),
              R"({"path":)" + q(t / "Offices/New") +
                  R"(,"exists":false,"isOffice":false,"notEmpty":false,"nestedIn":null,"syncWarning":null})");
    // Alpha is an office and registered, but it does not overlap with itself, so nestedIn stays
    // null.
    EXPECT_EQ(report(t / "Offices", "Alpha"),
              R"({"path":)" + q(alpha) +
                  R"(,"exists":true,"isOffice":true,"notEmpty":true,"nestedIn":null,"syncWarning":null})");
    EXPECT_EQ(report(alpha, "Sub"), R"({"path":)" + q(alpha / "Sub") +
                                        R"(,"exists":false,"isOffice":false,"notEmpty":false,"nestedIn":)" +
                                        q(alpha) + R"(,"syncWarning":null})");
    // nestedIn also names an office that lies below the place asked about, here Alpha under
    // Offices.
    EXPECT_EQ(report(t.path(), "Offices"), R"({"path":)" + q(t / "Offices") +
                                               R"(,"exists":true,"isOffice":false,"notEmpty":true,"nestedIn":)" +
                                               q(alpha) + R"(,"syncWarning":null})");
    // A plain file exists but has no entries, so notEmpty is false.
    EXPECT_EQ(report(t / "Offices", "plain"),
              R"({"path":)" + q(t / "Offices/plain") +
                  R"(,"exists":true,"isOffice":false,"notEmpty":false,"nestedIn":null,"syncWarning":null})");
    EXPECT_EQ(report(t / "Offices", "hidden"),
              R"({"path":)" + q(t / "Offices/hidden") +
                  R"(,"exists":true,"isOffice":false,"notEmpty":true,"nestedIn":null,"syncWarning":null})");
    // Inside the data directory, whether or not an office lies there.
    EXPECT_EQ(report(data, "In"), R"({"path":)" + q(data / "In") +
                                      R"(,"exists":false,"isOffice":false,"notEmpty":false,"nestedIn":)" + q(data) +
                                      R"(,"syncWarning":null})");
    // Neither "not", "yet" nor "Y" exists; the provider still comes from the Dropbox component
    // above them.
    EXPECT_EQ(report(t / "Dropbox/not/yet", "Y"),
              R"({"path":)" + q(t / "Dropbox/not/yet/Y") +
                  R"(,"exists":false,"isOffice":false,"notEmpty":false,"nestedIn":null,"syncWarning":"Dropbox"})");
    // The probes make nothing.
    EXPECT_FALSE(fs::exists(t / "Offices/New"));
    EXPECT_FALSE(fs::exists(data / "In"));
}

/*
 * Runs the office commands on real directories and checks their results, the text they print and
 * what they leave on disk. Fixture tests get a temporary root of their own, where make_office
 * builds offices and capture_stdout collects a command's output. An office counts as held while
 * the handle from open_office_dir lives, so a test that needs a held office keeps that handle in a
 * variable. Refusals are compared by exit status and wording, so changing a message means changing
 * it here too. The first two tests touch no files and feed values straight to the text functions.
 */
#include "server/office_cmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "office/fsx.hpp"
#include "office/office.hpp"

namespace fs = std::filesystem;
using namespace vantry_server;
namespace office = vantry_host::office;

namespace {

// The temporary stream is destroyed at the semicolon, which flushes and closes the file, so the
// next statement can already read it. Binary mode keeps the bytes as given.
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collects what fn writes to stdout, not stderr. GoogleTest allows one stdout capture at a time,
// so calls must not nest. A failed ASSERT inside fn leaves only the lambda: the failure is
// recorded, but the test goes on with whatever was printed.
template <typename F>
std::string capture_stdout(F&& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

class OfficeCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal. The assignment to root copies the name before the array goes out
        // of scope.
        char tmpl[] = "/tmp/vantry-officecmd-XXXXXX";
        root = mkdtemp(tmpl);
    }
    // remove_all deletes symbolic links without following them, so the links to system files
    // planted by some tests don't endanger their targets.
    void TearDown() override { fs::remove_all(root); }

    // A real office with two case files, one archived, and a board file.
    fs::path make_office(const std::string& dirname, const std::string& name) {
        // The handle is local and gone when the function returns, so callers get an office that
        // nobody holds. Tests that want it held open it again.
        auto dir = root / dirname;
        auto handle = office::open_office_dir(dir, name);
        // A fatal ASSERT can't be used here because it returns nothing, and this function must
        // return a path.
        EXPECT_TRUE(handle) << (handle ? "" : office::to_string(handle.error()));
        spit(dir / "folders.json",
             R"([{"id":"a1","name":"One","color":"#fff","createdAt":1,"archived":false,"isTemplate":false},)"
             R"({"id":"b2","name":"Two","color":"#000","createdAt":2,"archived":true,"isTemplate":false}])");
        fs::create_directories(dir / "boards" / "a1" / "yjs");
        // The import test compares this file's modification time between source and copy.
        spit(dir / "boards" / "a1" / "yjs" / "CURRENT", "MANIFEST-000001\n");
        return dir;
    }

    fs::path root;
};

TEST(OfficeSummaryText, SizesAndDates) {
    // Units step by 1000, and the unit is picked before rounding: 999999 is 999.999 KB, which
    // prints as 1000.0 KB and not 1.0 MB. Below 1000 the count is printed whole, with "bytes" even
    // for 1. TB is the largest unit, so bigger sizes just grow in digits.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 bytes"}, {1, "1 bytes"}, {999, "999 bytes"}, {1000, "1.0 KB"}, {1500000, "1.5 MB"},
        {999999, "1000.0 KB"}, {1000000000000000ULL, "1000.0 TB"}, {1000000000000000000ULL, "1000000.0 TB"}};
    for (auto [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
    EXPECT_EQ(creation_date_text(0), "1970-01-01");
    // Input is milliseconds since 1970, in UTC: 1709806500 seconds is 10:15 on 7 March 2024.
    EXPECT_EQ(creation_date_text(1709806500000ULL), "2024-03-07");
    EXPECT_EQ(creation_date_text(253402300799999ULL), "9999-12-31");
    // One millisecond past the last moment of year 9999. A fifth year digit would not fit the date
    // form, so the text falls back to words.
    EXPECT_EQ(creation_date_text(253402300800000ULL), "an unknown date");
}

TEST(OfficeSummaryText, OpenLines) {
    OfficeSummary s;
    s.manifest = office::OfficeManifest{1, "abc123", "Tenants Union", 0, "1.7.1", std::nullopt, std::nullopt};
    s.path = "/srv/office";
    s.case_files = 2;
    s.archived = 1;
    s.size_on_disk = 1500;
    // These lines stay the same while the lock state changes, so the checks below differ only in
    // the last line. The size of 1500 shows as 1.5 KB.
    const std::string head =
        "Tenants Union\n  id          abc123\n  path        /srv/office\n  created     1970-01-01, by Vantry 1.7.1\n"
        "  case files  2 (1 archived)\n  on disk     1.5 KB\n";
    EXPECT_EQ(render_office_summary(s), head + "  open        no\n");
    // The holder is still unset here, so this state must render without reading it.
    s.lock.kind = OfficeLockState::Kind::OpenUnknownHolder;
    EXPECT_EQ(render_office_summary(s), head + "  open        in another Vantry\n");
    s.lock.kind = OfficeLockState::Kind::OpenBy;
    s.lock.holder = office::LockHolder{4242, "studio", "1.7.1", 0, office::HolderKind::Server, 3883};
    EXPECT_EQ(render_office_summary(s), head + "  open        in Vantry Server 1.7.1 (process 4242 on studio, port 3883)\n");
    // The kind decides between "Vantry Server" and "Vantry", and a missing port drops the ", port"
    // part from the brackets.
    s.lock.holder->kind = office::HolderKind::Desktop;
    s.lock.holder->http_port.reset();
    EXPECT_EQ(render_office_summary(s), head + "  open        in Vantry 1.7.1 (process 4242 on studio)\n");
    s.archived = 0;
    // The newline right after the 2 is what proves that "(0 archived)" is left out.
    EXPECT_NE(render_office_summary(s).find("  case files  2\n"), std::string::npos);
}

TEST_F(OfficeCommands, InfoReportsWhoHoldsTheOffice) {
    auto dir = make_office("office", "Block Club");
    auto out = capture_stdout([&] { ASSERT_TRUE(office_info({dir})); });
    EXPECT_TRUE(out.starts_with("Block Club\n  id          ")) << out;
    EXPECT_NE(out.find("  case files  2 (1 archived)\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("  open        no\n"));

    {
        // Opened without a name, since the office exists already. The braces limit the handle's
        // life, so the office is free again for the checks below. Info still succeeds while it is
        // held, because it only reports the holder.
        auto held = office::open_office_dir(dir);
        ASSERT_TRUE(held);
        out = capture_stdout([&] { ASSERT_TRUE(office_info({dir})); });
        // The holder is this test process, so its own process id is expected. The match stops
        // there because the host name that follows differs between machines.
        EXPECT_NE(out.find("  open        in Vantry 1.7.1 (process " + std::to_string(::getpid())), std::string::npos)
            << out;
    }

    // An office without a case file list is not an error for info; it counts as zero.
    fs::remove(dir / "folders.json");
    out = capture_stdout([&] { ASSERT_TRUE(office_info({dir})); });
    EXPECT_NE(out.find("  case files  0\n"), std::string::npos);

    // A path that doesn't exist gives the bad data status, unlike a held office, which asks the
    // user to act.
    auto none = office_info({root / "nothing"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, kExitBadData);
    EXPECT_EQ(none.error().message,
              (root / "nothing").string() + " holds no office.json. Pass --create to make an office there.");
}

TEST_F(OfficeCommands, RenameCleansNamesAndRefusesAHeldOffice) {
    auto dir = make_office("office", "Old");
    // Control characters are removed, not turned into spaces, so "New\tName" becomes "NewName".
    // The space before \x01 goes as well, which means the ends are trimmed after that removal. A
    // name with nothing left becomes "Office", and 100 letters are cut to 80.
    const std::pair<std::string, std::string> names[] = {
        {"   ", "Office"}, {"  New\tName \x01 ", "NewName"}, {std::string(100, 'x'), std::string(80, 'x')}};
    // All three renames hit the same office, so each one must release it before the next can
    // succeed.
    for (const auto& [given, cleaned] : names) {
        auto out = capture_stdout([&] { ASSERT_TRUE(office_rename({dir, given})); });
        EXPECT_EQ(out, "The office at " + dir.string() + " is now called " + cleaned + ".\n");
        EXPECT_EQ(office::read_office_manifest(dir)->name, cleaned);
    }
    // Kept to prove that a refused rename leaves the manifest the same byte for byte.
    const auto before = slurp(dir / "office.json");
    auto held = office::open_office_dir(dir);
    ASSERT_TRUE(held);
    auto refused = office_rename({dir, "Other"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, kExitUserAction);
    EXPECT_TRUE(refused.error().message.ends_with("Quit Vantry first.")) << refused.error().message;
    EXPECT_EQ(slurp(dir / "office.json"), before);
}

TEST_F(OfficeCommands, ImportIntoMissingAndEmptyPlaces) {
    auto source = make_office("source", "Main");
    // A link that points outside the office. Following it would pull a foreign file into the copy,
    // and keeping it would leave the copy pointing outside.
    fs::create_symlink("/etc/passwd", source / "boards" / "a1" / "planted");
    const auto source_id = office::read_office_manifest(source)->id;
    struct stat before {};
    ASSERT_EQ(::stat((source / "boards/a1/yjs/CURRENT").c_str(), &before), 0);

    // First a target whose parent "svc" is missing too, then a directory that exists and is empty.
    // Both count as free places, so neither needs --replace.
    for (bool exists : {false, true}) {
        auto target = root / (exists ? "empty" : "svc") / "office";
        if (exists) fs::create_directories(target);
        std::string out;
        out = capture_stdout([&] { ASSERT_TRUE(office_import({source, target, false})); });
        EXPECT_TRUE(out.starts_with("Main\n")) << out;
        EXPECT_TRUE(out.ends_with("The copy at " + source.string() +
                                  " is still there. Do not open it in the Vantry app again, or the two will drift "
                                  "apart.\n"));
        // "now at" belongs to the message about an office set aside, and here there was none.
        EXPECT_EQ(out.find("now at"), std::string::npos);
        // The copy keeps the id of its source, so it is the same office in a new place and not a
        // new one. That is why the output warns against opening the old copy.
        EXPECT_EQ(office::read_office_manifest(target)->id, source_id);
        EXPECT_FALSE(fs::exists(target / "office.lock"));
        EXPECT_FALSE(fs::is_symlink(target / "boards" / "a1" / "planted"));
        struct stat after {};
        ASSERT_EQ(::stat((target / "boards/a1/yjs/CURRENT").c_str(), &after), 0);
        // Times must survive to the nanosecond; a plain copy would carry the time of the import.
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(slurp(target / "folders.json"), slurp(source / "folders.json"));
    }
}

TEST_F(OfficeCommands, ImportOverAnOffice) {
    auto source = make_office("source", "Main");
    auto target = make_office("target", "Already Here");
    // This refusal must leave the target usable, because the same pair is imported again below
    // with replace set.
    auto refused = office_import({source, target, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, kExitUserAction);
    EXPECT_EQ(refused.error().message, target.string() +
                                           " already holds an office, Already Here. Pass --replace to set it aside "
                                           "and import over it.");

    auto out = capture_stdout([&] { ASSERT_TRUE(office_import({source, target, true})); });
    EXPECT_EQ(office::read_office_manifest(target)->name, "Main");
    auto pos = out.find("The office that was there is now at ");
    ASSERT_NE(pos, std::string::npos) << out;
    // The marker text is 36 characters long, so the path starts at pos + 36. It ends at ".\n" and
    // not at the first dot, since the path itself contains one in "target.before-import-".
    auto aside = out.substr(pos + 36, out.find(".\n", pos) - pos - 36);
    EXPECT_TRUE(aside.starts_with((root / "target.before-import-").string())) << aside;
    // The replaced office is moved, not deleted, and can still be read under its old name.
    EXPECT_EQ(office::read_office_manifest(aside)->name, "Already Here");
}

TEST_F(OfficeCommands, ImportRefusals) {
    auto source = make_office("source", "Main");
    fs::create_directories(root / "hidden");
    // A hidden file alone is enough to make a directory not empty.
    spit(root / "hidden" / ".DS_Store", "");
    fs::create_directory_symlink(source, root / "link");
    fs::create_directories(root / "folders-only");
    spit(root / "folders-only" / "folders.json", "[]");

    struct Case {
        fs::path from, into;
        int status;
        std::string message;
    };
    // Places are compared by what they resolve to, not by spelling: a link to the source and the
    // source with "/." added both count as the source. A path ending in ".." names no directory of
    // its own and gets a separate message.
    const Case cases[] = {
        {source, root / "hidden", kExitBadData,
         (root / "hidden").string() + " holds files and no office. Import into an empty directory, or an office."},
        {source, root / "link", kExitUserAction, "The office to import and the place to import it are the same."},
        {source, source.string() + "/.", kExitUserAction,
         "The office to import and the place to import it are the same."},
        {source, source / "boards" / "copy", kExitUserAction,
         (source / "boards" / "copy").string() + " is inside the office to import. Import into a place outside it."},
        {root / "hidden", root / "x", kExitBadData, (root / "hidden").string() + " is not an office."},
        {root / "missing", root / "x", kExitBadData, (root / "missing").string() + " is not an office."},
        {source, root / "gone" / "..", kExitUserAction, "Name a directory to import into."},
    };
    for (const auto& c : cases) {
        auto r = office_import({c.from, c.into, false});
        ASSERT_FALSE(r) << c.into;
        EXPECT_EQ(r.error().status, c.status) << c.into;
        EXPECT_EQ(r.error().message, c.message);
    }
    auto no_into = office_import({source, std::nullopt, false});
    EXPECT_EQ(no_into.error().message, "Pass --into. Only the Linux package has a service office to import into.");

    // A source held elsewhere: refused before anything is made.
    auto held = office::open_office_dir(source);
    ASSERT_TRUE(held);
    // The parent "new" doesn't exist either, so its absence afterwards shows that the lock is
    // tried before any directory is made.
    auto busy = office_import({source, root / "new" / "office", false});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().status, kExitUserAction);
    EXPECT_TRUE(busy.error().message.ends_with("Quit Vantry first."));
    EXPECT_FALSE(fs::exists(root / "new"));
}

TEST_F(OfficeCommands, FoldersOnlySourceGetsANewManifest) {
    fs::create_directories(root / "loose");
    // A case file list with no office.json is enough for a source. With no manifest to copy, the
    // import makes one with the default name and a fresh id.
    spit(root / "loose" / "folders.json", "[]");
    auto target = root / "made";
    capture_stdout([&] { ASSERT_TRUE(office_import({root / "loose", target, false})); });
    auto manifest = office::read_office_manifest(target);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->name, "Office");
    EXPECT_TRUE(vantry_host::office::is_valid_id(manifest->id));
}

TEST_F(OfficeCommands, CopyTreeIsIterativeAndChownGoesToTheParentsOwner) {
    fs::path deep = root / "deep";
    fs::path p = deep;
    ASSERT_EQ(::mkdir(p.c_str(), 0777), 0);
    // Each level adds two characters to the path, about 2000 in all, which stays below the 4096
    // byte limit on Linux. A much larger count would make mkdir fail before copy_tree is tested.
    for (int i = 0; i < 1000; ++i) {
        p /= "d";
        ASSERT_EQ(::mkdir(p.c_str(), 0777), 0) << i;
    }
    spit(p / "leaf", "x");
    // A false result means success, both here and for hand_to_directory_owner below.
    ASSERT_FALSE(copy_tree(deep, root / "deep-copy"));
    fs::path q = root / "deep-copy";
    for (int i = 0; i < 1000; ++i) q /= "d";
    EXPECT_EQ(slurp(q / "leaf"), "x");

    // The copy checks above have run by now, but without root the whole test is reported as
    // skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    fs::create_directories(root / "parent");
    // The user and group ids differ so that a mix-up of the two would show. The tree below is made
    // after this call and so starts out owned by root.
    ASSERT_EQ(::chown((root / "parent").c_str(), 12345, 23456), 0);
    fs::create_directories(root / "parent" / "stage" / "sub");
    spit(root / "parent" / "stage" / "sub" / "f", "x");
    fs::create_symlink("/etc/shadow", root / "parent" / "stage" / "link");
    ASSERT_FALSE(hand_to_directory_owner(root / "parent" / "stage", root / "parent"));
    for (auto rel : {"stage", "stage/sub", "stage/sub/f"}) {
        struct stat st {};
        ASSERT_EQ(::stat((root / "parent" / rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 12345u) << rel;
        EXPECT_EQ(st.st_gid, 23456u) << rel;
    }
    // lstat reads the link itself and stat follows it. Together they show that the link changed
    // owner while the file it points to still belongs to root.
    struct stat link {}, shadow {};
    ASSERT_EQ(::lstat((root / "parent/stage/link").c_str(), &link), 0);
    EXPECT_EQ(link.st_uid, 12345u);
    ASSERT_EQ(::stat("/etc/shadow", &shadow), 0);
    EXPECT_EQ(shadow.st_uid, 0u);
}

}  // namespace

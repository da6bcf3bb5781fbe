/*
 * Tests how an office directory is created, opened and held, and how a failure to open it is put
 * into words. An office is a directory with a JSON manifest, office.json, guarded by office.lock.
 * open_office_dir takes the lock and returns a handle that keeps it, together with a manifest
 * shared under a mutex, until the handle goes. Giving it a name allows a new office to be made,
 * while leaving the name out demands an existing manifest. Failures come back as OpenError values,
 * which describe_open_error turns into a message and a status, and the fixture's logger records
 * what was logged on the way.
 */
#include "office/office.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "log/log.hpp"
#include "office_test_util.hpp"

namespace {

using namespace vantry_host;
using namespace vantry_host::office;
using office_test::names_in;
using office_test::slurp;
using office_test::spit;
using office_test::TempDir;
namespace fs = std::filesystem;

// Keeps each record as its target, a blank and its message, so that tests can compare whole lines.
// The mutex guards additions from several threads; tests read the lines without it, after the
// calls that log have returned.
class CapturingLogger final : public log::Logger {
public:
    // log() stores whatever it is given, so keeping out levels above Info relies on callers asking
    // here first.
    bool enabled(log::Level level, std::string_view) const override { return level <= log::Level::Info; }
    void log(const log::Record& r) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(r.target) + " " + std::string(r.message));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Each test gets its own logger, so the lines start empty and a count of them covers that test
// alone.
class OfficeTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger = std::make_shared<CapturingLogger>();
        log::set_logger(logger);
    }
    // Takes the logger out of the global slot, so nothing logged between tests ends up in it.
    void TearDown() override { log::set_logger(nullptr); }

    std::shared_ptr<CapturingLogger> logger;
};

OfficeManifest sample_manifest() {
    return OfficeManifest{1, "abc123defg", "Tenants Union", 1700000000123, "1.7.1", std::nullopt, std::nullopt};
}

// The exact text of sample_manifest(): two-space indent, keys in a fixed order and absent fields
// left out. Tests compare files with it byte for byte, so the two must change together.
const std::string kSampleJson =
    "{\n  \"office\": 1,\n  \"id\": \"abc123defg\",\n  \"name\": \"Tenants Union\",\n"
    "  \"createdAt\": 1700000000123,\n  \"createdBy\": \"1.7.1\"\n}";

TEST_F(OfficeTest, ManifestRendersPrettyWithoutTrailingNewline) {
    EXPECT_EQ(render_office_manifest(sample_manifest()), kSampleJson);
    OfficeManifest m = sample_manifest();
    m.shade = "dusk";
    m.cabinet = "oak";
    // The optional fields follow createdBy, shade before cabinet, and appear only when they are
    // set.
    EXPECT_EQ(render_office_manifest(m),
              "{\n  \"office\": 1,\n  \"id\": \"abc123defg\",\n  \"name\": \"Tenants Union\",\n"
              "  \"createdAt\": 1700000000123,\n  \"createdBy\": \"1.7.1\",\n  \"shade\": \"dusk\",\n"
              "  \"cabinet\": \"oak\"\n}");
}

TEST_F(OfficeTest, ManifestReadTable) {
    // The fields that many rows have in common, without braces, so a row can put its own office
    // and id in front and add more behind.
    const std::string rest = "\"name\":\"N\",\"createdAt\":5,\"createdBy\":\"1.7.1\"";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Reading accepts more lengths than the ten this text speaks of: ids of 1 and 12 characters
    // pass in the rows below, while an empty one and one of 65 fail, as do capitals and a hyphen.
    const std::string bad_id = "the office id is not ten characters of [0-9a-z].";
    // The office number may be other than 1, null means absent and unknown keys are ignored. The
    // array form needs the first five elements and may leave out the two optional ones, unlike the
    // lock record, which needs all of its elements. The remaining rows pin the wording of the
    // parser's errors, which reaches the user as part of the message.
    for (const auto& c : std::vector<Case>{
             {kSampleJson, ""},
             {"{\"office\":1,\"id\":\"abc123defghi\"," + rest + "}", ""},  // 12 characters are fine
             {"{\"office\":7,\"id\":\"a\"," + rest + ",\"shade\":null,\"extra\":[1]}", ""},
             {"[1,\"abcdefghij\",\"N\",5,\"1.7.1\"]", ""},
             {"[1,\"abcdefghij\",\"N\",5,\"1.7.1\",\"s\",null]", ""},
             {"{\"office\":1,\"id\":\"ABC123DEFG\"," + rest + "}", bad_id},
             {"{\"office\":1,\"id\":\"\"," + rest + "}", bad_id},
             {"{\"office\":1,\"id\":\"" + std::string(65, 'a') + "\"," + rest + "}", bad_id},
             {"{\"office\":1,\"id\":\"abc-12\"," + rest + "}", bad_id},
             {"{\"office\":1,\"id\":\"abc\",\"createdAt\":5,\"createdBy\":\"1.7.1\"}", "missing field `name`"},
             {"{\"office\":1,\"id\":\"abc\",\"id\":\"abc\"," + rest + "}", "duplicate field `id`"},
             {"{\"office\":-1,\"id\":\"abc\"," + rest + "}", "invalid value: integer `-1`, expected u32"},
             {"{\"office\":1,\"id\":7," + rest + "}", "invalid type: integer `7`, expected a string"},
             {"{\"office\":1,\"id\":\"abc\"," + rest + ",\"shade\":3}", "invalid type: integer `3`, expected a string"},
             {"{\"office\":1,\"id\":\"abc\"," + rest + "} trailing", "trailing characters"},
             {"", "EOF while parsing a value"},
             {"[]", "invalid length 0, expected struct OfficeManifest with 5 elements"},
             {"null", "invalid type: null, expected struct OfficeManifest"},
         }) {
        // A new directory for each row, so the listing below shows only what this row's read left
        // behind.
        TempDir dir;
        spit(dir / "office.json", c.text);
        auto m = read_office_manifest(dir.path());
        if (c.error.empty()) {
            EXPECT_TRUE(m) << c.text << ": " << to_string(m.error());
            continue;
        }
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().kind, OpenError::Kind::BadManifest) << c.text;
        // Only the start is compared, so details that follow the error text, such as a position,
        // do not matter here.
        EXPECT_TRUE(to_string(m.error()).starts_with("Cannot read " + dir.path().string() + "/office.json: " + c.error))
            << to_string(m.error());
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"office.json"});  // nothing else was made
        EXPECT_EQ(slurp(dir / "office.json"), c.text);
    }
}

TEST_F(OfficeTest, NullShadeReadsAbsentAndARewriteLeavesTheKeyOut) {
    TempDir dir;
    spit(dir / "office.json",
         "{\"office\":1,\"id\":\"abc123defg\",\"name\":\"Tenants Union\",\"createdAt\":1700000000123,"
         "\"createdBy\":\"1.7.1\",\"shade\":null,\"unknown\":true}");
    auto m = read_office_manifest(dir.path());
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->shade);
    // Equality with the sample shows that the unknown key left no trace and that null reads the
    // same as a missing key.
    EXPECT_EQ(*m, sample_manifest());
    ASSERT_TRUE(write_office_manifest(dir.path(), *m));
    // The file is rendered from the struct alone, so a rewrite drops the unknown key along with
    // the null.
    EXPECT_EQ(slurp(dir / "office.json"), kSampleJson);
    EXPECT_EQ(*read_office_manifest(dir.path()), *m);
}

TEST_F(OfficeTest, ManifestRoundTripsUnusualText) {
    TempDir dir;
    OfficeManifest m = sample_manifest();
    // The accented letter is valid UTF-8 and is written as it is, while the quotes, line feed,
    // backslash and control byte must be escaped in JSON.
    m.name = "Caf\xC3\xA9 \"Union\"\n\\ \x01";
    // An empty shade is present, not absent, and must still be so after the round trip.
    m.shade = "";
    ASSERT_TRUE(write_office_manifest(dir.path(), m));
    EXPECT_NE(slurp(dir / "office.json").find("Caf\xC3\xA9 \\\"Union\\\"\\n\\\\ \\u0001"), std::string::npos);
    EXPECT_EQ(*read_office_manifest(dir.path()), m);
}

TEST_F(OfficeTest, MissingManifestOrDirectory) {
    TempDir dir;
    // A directory without the file and a directory that does not exist give the same error, so
    // callers need not tell them apart.
    for (const fs::path& p : {dir.path(), dir / "nowhere"}) {
        auto m = read_office_manifest(p);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind, OpenError::Kind::NoManifest);
        EXPECT_EQ(to_string(m.error()), p.string() + " holds no office.json.");
    }
    // office.json being a directory is a bad manifest, not a missing one.
    fs::create_directory(dir / "office.json");
    auto m = read_office_manifest(dir.path());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, OpenError::Kind::BadManifest);
}

TEST_F(OfficeTest, CleanOfficeNameTable) {
    struct Case {
        std::string in, out;
    };
    // Control characters, tabs included, are dropped, white space is trimmed from both ends, and
    // at most 80 characters are kept; if nothing is left, the name becomes Office. In the row with
    // 79 x, a blank and y, the cut keeps the blank as the 80th character, and it must then be
    // trimmed as well, which leaves 79. In the last row the three-byte euro sign counts once, so
    // 79 x fit after it, 82 bytes in all.
    for (const auto& c : std::vector<Case>{
             {"  \tMy\x07 Office  ", "My Office"},
             {" \t\x01\x02 \x7f ", "Office"},
             {"", "Office"},
             {std::string(100, 'x'), std::string(80, 'x')},
             {std::string(79, 'x') + " y", std::string(79, 'x')},  // the 80th kept is a blank
             {"a\xC2\x85" "b\xC2\x9F" "c", "abc"},                   // C1 controls dropped
             {"\xE3\x80\x80" "Caf\xC3\xA9\xE2\x80\xA8", "Caf\xC3\xA9"},  // Unicode white space trimmed
             {std::string(90, '\x01') + "Name", "Name"},            // dropped characters do not count
             {std::string(81, 'e') + "\xCC\x81", std::string(80, 'e')},
             {"\xE2\x82\xAC" + std::string(85, 'x'), "\xE2\x82\xAC" + std::string(79, 'x')},  // counted in characters
         }) {
        EXPECT_EQ(clean_office_name(c.in), c.out) << c.in;
        // Cleaning a clean name must change nothing. A blank left at the end by the cut would
        // break this, since the second pass would trim it.
        EXPECT_EQ(clean_office_name(clean_office_name(c.in)), clean_office_name(c.in));
    }
}

TEST_F(OfficeTest, CreateMakesParentsLocksWritesAndLogs) {
    TempDir dir;
    // Neither a nor a/b exists yet, so creation has to make the whole chain.
    auto office = dir / "a/b/office";
    auto h = open_office_dir(office, "  My\tOffice ");
    ASSERT_TRUE(h) << to_string(h.error());
    OfficeManifest m = snapshot_office_manifest(*h);
    EXPECT_EQ(m.office, 1u);
    EXPECT_EQ(m.id.size(), 10u);
    EXPECT_TRUE(is_valid_id(m.id));
    // The tab between the words is dropped as a control character and not turned into a blank, so
    // the words join.
    EXPECT_EQ(m.name, "MyOffice");
    EXPECT_EQ(m.created_by, "1.7.1");
    EXPECT_FALSE(m.shade);
    EXPECT_FALSE(m.cabinet);
    EXPECT_EQ(h->id(), m.id);
    EXPECT_EQ(h->dir(), office);
    EXPECT_TRUE(h->lock().held());
    EXPECT_EQ(*read_office_manifest(office), m);
    // Also shows that writing the manifest leaves no temporary file beside the two.
    EXPECT_EQ(names_in(office), (std::vector<std::string>{"office.json", "office.lock"}));
    ASSERT_EQ(logger->lines.size(), 1u);
    EXPECT_EQ(logger->lines[0],
              fmt::format("vantry_host::office Adopted {} as office {} (MyOffice)", office.string(), m.id));
    EXPECT_TRUE(probe_office_lock(office).held);
}

TEST_F(OfficeTest, CreateAdoptsAnExistingManifestSilently) {
    TempDir dir;
    spit(dir / "office.json", kSampleJson);
    // An existing manifest wins over the name passed in: the name is ignored, the file is not
    // rewritten and nothing is logged as adopted.
    auto h = open_office_dir(dir.path(), "Another Name");
    ASSERT_TRUE(h);
    EXPECT_EQ(snapshot_office_manifest(*h), sample_manifest());
    EXPECT_EQ(slurp(dir / "office.json"), kSampleJson);
    EXPECT_TRUE(logger->lines.empty());
}

TEST_F(OfficeTest, CreateOverABadManifestReleasesTheLockButLeavesTheFile) {
    TempDir dir;
    // The capitals make the id invalid, though the JSON itself is well formed.
    spit(dir / "office.json", "{\"office\":1,\"id\":\"BAD\",\"name\":\"N\",\"createdAt\":5,\"createdBy\":\"x\"}");
    auto h = open_office_dir(dir.path(), "Name");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, OpenError::Kind::BadManifest);
    // With a name given, the lock is taken before the manifest is read, so the lock file is there
    // even though the call failed. The failure must still let go of the lock, as the caller gets
    // no handle to release it with. Without a name the manifest is checked first, as the second
    // half shows.
    EXPECT_TRUE(fs::exists(dir / "office.lock"));
    EXPECT_FALSE(probe_office_lock(dir.path()).held);
    EXPECT_TRUE(logger->lines.empty());

    // Open mode fails the same and never touches office.lock.
    fs::remove(dir / "office.lock");
    auto o = open_office_dir(dir.path());
    ASSERT_FALSE(o);
    EXPECT_EQ(to_string(o.error()), to_string(h.error()));
    EXPECT_FALSE(fs::exists(dir / "office.lock"));
}

TEST_F(OfficeTest, OpenWithoutManifestCreatesNoLockFile) {
    TempDir dir;
    auto h = open_office_dir(dir.path());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, OpenError::Kind::NoManifest);
    // A mistyped path must not leave a stray lock file in a directory that is no office.
    EXPECT_FALSE(fs::exists(dir / "office.lock"));
    // The report takes the error's own text and adds the hint about --create, which the bare error
    // leaves out.
    auto report = describe_open_error(h.error(), dir.path());
    EXPECT_EQ(report.message, dir.path().string() + " holds no office.json. Pass --create to make an office there.");
    EXPECT_EQ(report.status, 78);
}

TEST_F(OfficeTest, OpenAnExistingOfficeAndHoldItUntilTheHandleGoes) {
    TempDir dir;
    spit(dir / "office.json", kSampleJson);
    {
        auto h = open_office_dir(dir.path());
        ASSERT_TRUE(h);
        EXPECT_EQ(h->id(), "abc123defg");
        // A second handle in this process is refused while the first lives.
        auto second = open_office_dir(dir.path());
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().is_held());
        // A held office gets a fixed marker in front of the lock's message, a hint behind it and a
        // status of its own, 2, where the other failures tested here give 78.
        auto report = describe_open_error(second.error(), dir.path());
        EXPECT_EQ(report.status, 2);
        EXPECT_EQ(report.message,
                  fmt::format("VANTRY_HOST_SERVICES_LOCKED This office is open in another Vantry (process {} on {}). "
                              "Stop it first, or pass --wait.",
                              ::getpid(), machine_node_name()));
        // Moving the handle moves the lock with it.
        OfficeHandle moved = std::move(*h);
        // The handle moved from is still in scope but owns nothing, so the lock is released once,
        // when moved goes at the end of the block.
        EXPECT_TRUE(moved.lock().held());
        EXPECT_TRUE(probe_office_lock(dir.path()).held);
    }
    EXPECT_FALSE(probe_office_lock(dir.path()).held);
    EXPECT_TRUE(open_office_dir(dir.path()));
}

TEST_F(OfficeTest, SharedManifestIsSeenByEveryHolder) {
    TempDir dir;
    spit(dir / "office.json", kSampleJson);
    auto h = open_office_dir(dir.path());
    ASSERT_TRUE(h);
    // This points to the same state the handle uses, not to a copy, so changes made through it
    // show in later snapshots taken either way.
    SharedManifest shared = h->manifest();
    {
        // Whoever changes the manifest must hold the mutex exclusively until all related fields
        // are set, or a snapshot could catch half of the change.
        std::unique_lock lk(shared->mutex);
        shared->manifest.name = "Renamed";
        shared->manifest.cabinet = "steel";
    }
    OfficeManifest copy = snapshot_office_manifest(*h);
    EXPECT_EQ(copy.name, "Renamed");
    EXPECT_EQ(copy.cabinet, "steel");
    EXPECT_EQ(copy.id, "abc123defg");
    EXPECT_EQ(snapshot_office_manifest(shared), copy);

    // Readers and a writer at once: every copy is one whole state.
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        // Name and shade change as a pair, odd with o and even with e. A copy made without the
        // mutex could take its name from one pass and its shade from the next.
        for (int i = 0; i < 2000; ++i) {
            std::unique_lock lk(shared->mutex);
            shared->manifest.name = (i % 2) ? "odd" : "even";
            shared->manifest.shade = (i % 2) ? "o" : "e";
        }
        // Set after the last pass, which ends the reading loop in the main thread.
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        auto m = snapshot_office_manifest(shared);
        // A copy taken before the first pass still has the name Renamed; it matches neither side
        // and is not counted.
        if ((m.name == "odd" && m.shade != "o") || (m.name == "even" && m.shade != "e")) ++torn;
    }
    // The thread uses locals of this test by reference, so it must end before they go out of
    // scope.
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(OfficeTest, DescribeOpenErrorTable) {
    const fs::path dir = "/offices/o";
    LockHolder holder{812, "studio", "1.7.1", 1, std::nullopt, std::nullopt};
    // Starts with a blank because it is appended straight after the full stop of the message.
    const std::string fda =
        " A service cannot read Desktop, Documents, Downloads or an external volume unless vantry-server has Full "
        "Disk Access in System Settings.";
    struct Case {
        OpenError error;
        std::string message;
        int status;
    };
    // EACCES and EPERM gain the path and the disk access hint, whether they come wrapped in a lock
    // error or not. ENOSPC and EROFS keep their plain text. The hint goes by the error code and
    // not by the words: a bad manifest whose text says Permission denied does not get it.
    for (const auto& c : std::vector<Case>{
             {OpenError::lock_error(LockError::held(holder)),
              "VANTRY_HOST_SERVICES_LOCKED This office is open in another Vantry (process 812 on studio). Stop it "
              "first, or pass --wait.",
              2},
             {OpenError::lock_error(LockError::held(std::nullopt)),
              "VANTRY_HOST_SERVICES_LOCKED This office is open in another Vantry. Stop it first, or pass --wait.", 2},
             {OpenError::io_error(IoError::from_errno(EACCES)), "Cannot use /offices/o: Permission denied." + fda, 78},
             {OpenError::lock_error(LockError::io_error(IoError::from_errno(EPERM))),
              "Cannot use /offices/o: Operation not permitted." + fda, 78},
             {OpenError::lock_error(LockError::io_error(IoError::from_errno(ENOSPC))),
              "Cannot take the office lock: No space left on device", 78},
             {OpenError::io_error(IoError::from_errno(EROFS)), "Read-only file system", 78},
             {OpenError::bad_manifest(dir, "Permission denied"), "Cannot read /offices/o/office.json: Permission denied",
              78},
             {OpenError::not_registered(), "That office is not in the register.", 78},
         }) {
        auto r = describe_open_error(c.error, dir);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.status, c.status) << c.message;
    }
}

TEST_F(OfficeTest, CreateWhereTheLockCannotBeOpenedNamesFullDiskAccess) {
    TempDir dir;
    auto office = dir / "office";
    fs::create_directory(office);
    ::chmod(office.c_str(), 0555);
    // Root ignores permission bits, so the attempt has to run without privileges or it would
    // succeed. Each check returns its own number, so the status compared below tells which one
    // failed.
    int status = office_test::run_unprivileged([&] {
        auto h = open_office_dir(office, "Name");
        if (h) return 1;
        // Mode 0555 lets the directory be entered and listed but nothing be created in it. Making
        // office.lock is the first step that needs to write, so the failure is a lock error.
        if (h.error().kind != OpenError::Kind::Lock) return 2;
        auto r = describe_open_error(h.error(), office);
        if (r.status != 78) return 3;
        if (!r.message.starts_with("Cannot use " + office.string() + ": Permission denied. A service cannot read"))
            return 4;
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST_F(OfficeTest, NewOfficeManifest) {
    // Taken before the call, so created_at can be checked without assuming how long the call
    // takes.
    auto before = wall_clock_millis();
    // A name of blanks only goes through the same cleaning as any other and ends up as Office.
    OfficeManifest m = new_office_manifest("  ");
    EXPECT_EQ(m.name, "Office");
    EXPECT_EQ(m.office, 1u);
    EXPECT_EQ(m.id.size(), 10u);
    EXPECT_GE(m.created_at, before);
    EXPECT_EQ(m.created_by, "1.7.1");
    // Two manifests made one right after the other must still get different ids.
    EXPECT_NE(new_office_manifest("x").id, m.id);
}

}  // namespace

/*
 * Exercises the file helpers on real temporary directories: whole-file replacement, reading, id
 * creation, free-space checks, path resolution and the office layout. A replacement is written to
 * a sibling named with `.tmp` added and then renamed over the target, so the tests put obstacles
 * at that name or make the rename fail and look at what survives. Failures come back as values
 * with a kind, a message and, where the system refused, its error number. Some tests change the
 * working directory, which the whole process shares.
 */
#include "office/fsx.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <set>
#include <thread>

#include "office_test_util.hpp"

namespace {

using namespace vantry_host::office;
using office_test::names_in;
using office_test::slurp;
using office_test::spit;
using office_test::TempDir;
namespace fs = std::filesystem;

// Runs the body with the working directory set to `dir`.
template <typename F>
void in_dir(const fs::path& dir, F&& body) {
    // The old directory is put back after the body. A failed assertion inside the body returns
    // from the lambda alone, so the restoring line still runs.
    auto old = fs::current_path();
    fs::current_path(dir);
    body();
    fs::current_path(old);
}

TEST(WriteAtomic, ReplacesTheWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    auto target = dir / "office.json";
    // The old content is longer than the new, so overwriting in place without truncation would
    // leave a visible tail.
    spit(target, "an older and much longer content than the new one");
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"office.json"});

    ASSERT_TRUE(write_atomic(target, ""));
    EXPECT_EQ(slurp(target), "");
}

TEST(WriteAtomic, TargetsWithoutAFileNameFailAndTouchNothing) {
    TempDir dir;
    in_dir(dir.path(), [&] {
        // None of these ends in a plain file name once trailing slashes and `.` are set aside;
        // `sub/..` ends in `..`. The message is the same although `sub` does not exist, so the
        // name is judged before the file system can object.
        for (std::string target : {"", "/", ".", "..", "sub/..", "./..", "//"}) {
            auto r = write_atomic(target, "x");
            ASSERT_FALSE(r) << "target '" << target << "'";
            EXPECT_EQ(r.error().message, "a file to write needs a name") << target;
        }
    });
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomic, BareNameWritesBesideItInTheWorkingDirectory) {
    TempDir dir;
    // A bare name has an empty parent path, which must be taken as the working directory for the
    // temporary and the rename.
    in_dir(dir.path(), [&] { ASSERT_TRUE(write_atomic("folders.json", "[]")); });
    EXPECT_EQ(slurp(dir / "folders.json"), "[]");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folders.json"});
}

TEST(WriteAtomic, TrailingSlashAndDotComponentsNameTheLastFile) {
    TempDir dir;
    // The trailing `/.` is dropped, so the last name left is `a.json` and the content goes there,
    // not into a directory of that name.
    ASSERT_TRUE(write_atomic(dir.path().string() + "/./a.json/.", "1"));
    EXPECT_EQ(slurp(dir / "a.json"), "1");
}

TEST(WriteAtomic, ExistingTemporaryIsTruncatedAndReused) {
    TempDir dir;
    // Leftovers of an interrupted write. If the old 10000 bytes stayed in place, the target would
    // hold "short" followed by z's.
    spit(dir / "office.json.tmp", std::string(10000, 'z'));
    ASSERT_TRUE(write_atomic(dir / "office.json", "short"));
    EXPECT_EQ(slurp(dir / "office.json"), "short");
    EXPECT_FALSE(fs::exists(dir / "office.json.tmp"));
}

TEST(WriteAtomic, FailedRenameKeepsOldTargetAndTheCompleteTemporary) {
    TempDir dir;
    // A file cannot be renamed onto a directory, so the failure comes after the temporary has been
    // written in full. It is left behind, since it holds the new content that never reached its
    // target.
    fs::create_directory(dir / "target");
    spit(dir / "target" / "inside", "keep");
    auto r = write_atomic(dir / "target", "new content");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().os_error, 0);
    EXPECT_TRUE(fs::is_directory(dir / "target"));
    EXPECT_EQ(slurp(dir / "target" / "inside"), "keep");
    EXPECT_EQ(slurp(dir / "target.tmp"), "new content");
}

TEST(WriteAtomic, LinksPlantedAsTemporaryAreReplacedNotWrittenThrough) {
    TempDir dir;
    spit(dir / "victim", "precious");
    // Opening the temporary through this link would truncate `victim`. The link itself has to go
    // and a new file take its name.
    fs::create_symlink(dir / "victim", dir / "office.json.tmp");
    ASSERT_TRUE(write_atomic(dir / "office.json", "payload"));
    EXPECT_EQ(slurp(dir / "victim"), "precious");
    EXPECT_EQ(slurp(dir / "office.json"), "payload");
    EXPECT_FALSE(fs::is_symlink(dir / "office.json"));

    // A hard link cannot be told from an ordinary file by refusing to follow links, so reusing the
    // existing file would overwrite `victim`. The link count of 1 at the end shows that the second
    // name was detached from it.
    fs::create_hard_link(dir / "victim", dir / "folders.json.tmp");
    ASSERT_TRUE(write_atomic(dir / "folders.json", "[]"));
    EXPECT_EQ(slurp(dir / "victim"), "precious");
    EXPECT_EQ(slurp(dir / "folders.json"), "[]");
    EXPECT_EQ(fs::hard_link_count(dir / "victim"), 1u);
}

TEST(WriteAtomic, TemporaryThatCannotBeReplacedIsAnError) {
    TempDir dir;
    // Even an empty directory at the temporary's name is not cleared away: the write fails and no
    // target appears.
    fs::create_directory(dir / "office.json.tmp");
    auto r = write_atomic(dir / "office.json", "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().os_error, 0);
    EXPECT_FALSE(fs::exists(dir / "office.json"));
}

TEST(WriteAtomic, UnwritableDirectoryReturnsTheErrorAndLeavesNoTemporary) {
    TempDir dir;
    auto ro = dir / "ro";
    fs::create_directory(ro);
    spit(ro / "office.json", "old");
    ::chmod(ro.c_str(), 0555);
    // Root ignores the 0555 mode, so the body runs without privileges. It reports by number which
    // check failed, with 0 for none; -1 means that privileges could not be dropped, and the test
    // is skipped.
    int status = office_test::run_unprivileged([&] {
        auto r = write_atomic(ro / "office.json", "new");
        if (r) return 1;
        if (!r.error().is_permission_denied()) return 2;
        if (slurp(ro / "office.json") != "old") return 3;
        if (fs::exists(ro / "office.json.tmp")) return 4;
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(FileHelpers, PathsWithANulByteAreRefused) {
    TempDir dir;
    spit(dir / "a", "file a");
    // The length of 4 keeps the NUL and the `b` behind it. System calls stop at a NUL, so an
    // unchecked path would mean the existing file `a`; the last two checks show that it was
    // neither changed nor joined by another.
    const fs::path bad(dir.path().string() + std::string("/a\0b", 4));
    auto w = write_atomic(bad, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, IoErrorKind::InvalidInput);
    EXPECT_FALSE(read_file(bad));
    EXPECT_FALSE(create_dir_all(bad));
    EXPECT_EQ(slurp(dir / "a"), "file a");
    EXPECT_EQ(office_test::names_in(dir.path()), std::vector<std::string>{"a"});
}

TEST(WriteAtomic, MissingParentDirectoryFailsWithNotFound) {
    TempDir dir;
    auto r = write_atomic(dir / "missing" / "office.json", "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
}

// A writer killed at any moment leaves the target either old or new, whole.
TEST(WriteAtomic, KillDuringWritesNeverTearsTheTarget) {
    TempDir dir;
    auto target = dir / "folders.json";
    // The two contents differ in letter and in length, so a mixed or shortened file equals
    // neither.
    const std::string a(256 * 1024, 'a');
    const std::string b(300 * 1024, 'b');
    spit(target, a);
    auto tool = office_test::tool_path("write_atomic_loop");
    ASSERT_TRUE(fs::exists(tool)) << tool;

    for (int round = 0; round < 12; ++round) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        // The child's standard output becomes the pipe. The parent must close its own write end,
        // or reading would not end when the child dies. If the program cannot start, the child
        // exits with 127 and the count below falls short.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(tool.c_str(), tool.c_str(), target.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Wait for a growing number of completed writes, then kill at once:
        // the next write is somewhere in flight.
        int wanted = 1 + round * 3;
        // Each byte read stands for one completed write. The rounds wait for 1, 4, 7 and so on up
        // to 34 of them, which moves the kill to different points.
        int seen = 0;
        char c;
        while (seen < wanted && ::read(out[0], &c, 1) == 1) ++seen;
        ::kill(pid, SIGKILL);
        // Waiting for the child comes before the target is read, so no write can still be going
        // on.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out[0]);
        ASSERT_EQ(seen, wanted);
        std::string now = slurp(target);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": torn target of " << now.size() << " bytes";
    }
}

TEST(NewId, TenCharactersOfTheAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string id = new_id();
        ASSERT_EQ(id.size(), 10u);
        ASSERT_TRUE(is_valid_id(id)) << id;
        seen.insert(id);
    }
    // Ten characters out of 36 give about 3.7e15 ids, so a repeat among 2000 points to a broken
    // generator and not to chance.
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(NewId, EveryCharacterIsEquallyLikelyAtEveryPosition) {
    // 36000 draws give each of the 36 characters an expected 1000 hits per position. A random byte
    // taken modulo 36 would favour four of them, about 1125 hits against 984, and add some 70 to
    // the usual value of about 35, which the limit of 80 catches.
    constexpr int kDraws = 36000;
    std::array<std::array<int, 36>, 10> counts{};
    for (int i = 0; i < kDraws; ++i) {
        std::string id = new_id();
        for (std::size_t p = 0; p < 10; ++p) counts[p][kIdAlphabet.find(id[p])]++;
    }
    // Chi-square with 35 degrees of freedom; 80 is far beyond the 0.9999 quantile.
    for (std::size_t p = 0; p < 10; ++p) {
        double expected = kDraws / 36.0, chi = 0;
        for (int n : counts[p]) {
            EXPECT_GT(n, 0) << "position " << p;
            chi += (n - expected) * (n - expected) / expected;
        }
        EXPECT_LT(chi, 80.0) << "position " << p;
    }
}

// Generators kept per thread but seeded alike would give both threads the same string.
TEST(NewId, ThreadsDrawIndependentSequences) {
    std::string first, second;
    std::thread t1([&] { first = new_id() + new_id(); });
    std::thread t2([&] { second = new_id() + new_id(); });
    t1.join();
    t2.join();
    EXPECT_NE(first, second);
}

TEST(IsValidId, Table) {
    struct Case {
        std::string id;
        bool ok;
    };
    // Validity is wider than what is generated: 1 to 64 characters pass, not just 10. The accented
    // letter is two bytes, neither of them in the alphabet.
    for (const auto& c : std::vector<Case>{{"abc123defg", true},
                                           {"a", true},
                                           {std::string(64, 'z'), true},
                                           {std::string(65, 'z'), false},
                                           {"", false},
                                           {"ABCDEFGHIJ", false},
                                           {"abc-123", false},
                                           {"abc 123", false},
                                           {"é", false}}) {
        EXPECT_EQ(is_valid_id(c.id), c.ok) << c.id;
    }
}

TEST(HasFreeSpace, ComparesAgainstTheReservePlusTheCount) {
    TempDir dir;
    struct statvfs st {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
    __extension__ using u128 = unsigned __int128;
    u128 avail128 = static_cast<u128>(st.f_frsize) * st.f_bavail;
    // The product is formed in 128 bits, where two 64-bit factors cannot overflow, and is then
    // capped at the 64-bit maximum.
    std::uint64_t avail = avail128 > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(avail128);
    EXPECT_EQ(has_free_space(dir.path(), 0), avail >= kFreeSpaceReserve);
    // Other processes may use or free space between the measurement and the call. Half the spare
    // space and a surplus of 1 GiB keep both answers clear of such shifts.
    if (avail > kFreeSpaceReserve) {
        std::uint64_t spare = avail - kFreeSpaceReserve;
        EXPECT_TRUE(has_free_space(dir.path(), spare / 2));
        EXPECT_FALSE(has_free_space(dir.path(), spare + (1ULL << 30)));
    }
    // The needed amount saturates instead of wrapping round to a small one.
    EXPECT_FALSE(has_free_space(dir.path(), UINT64_MAX));
    // The smallest count that overflows: adding the reserve gives exactly 2^64, which would wrap
    // to 0 and pass on any volume.
    EXPECT_FALSE(has_free_space(dir.path(), UINT64_MAX - kFreeSpaceReserve + 1));
}

TEST(HasFreeSpace, UnmeasurableVolumeCountsAsEnough) {
    // When the volume cannot be measured the answer is yes even for the largest count, so a failed
    // query alone does not block a write.
    EXPECT_TRUE(has_free_space("/no/such/volume/anywhere", UINT64_MAX));
    EXPECT_TRUE(has_free_space(fs::path(std::string("bad\0path", 8)), UINT64_MAX));
}

TEST(CanonicalizePartial, ResolvesTheLongestExistingAncestor) {
    TempDir dir;
    // The temporary directory may itself be reached through a link, so expected paths start from
    // its resolved form.
    auto real = fs::canonical(dir.path());
    fs::create_directory(dir / "existing");
    fs::create_directory_symlink(dir / "existing", dir / "link");

    EXPECT_EQ(canonicalize_partial(dir / "existing/new/sub"), real / "existing/new/sub");
    EXPECT_EQ(canonicalize_partial(dir / "link/new/sub"), real / "existing/new/sub");
    EXPECT_EQ(canonicalize_partial(dir / "link"), real / "existing");
    // Here `..` does no harm, because `existing/../existing` exists and resolves as a whole; just
    // `x` is added back. It matters when it lies in the part that does not exist.
    EXPECT_EQ(canonicalize_partial(dir / "existing/../existing/x"), real / "existing/x");
    // ".." stops the walk before an ancestor resolves.
    EXPECT_EQ(canonicalize_partial(dir.path().string() + "/existing/missing/../x"),
              fs::path(dir.path().string() + "/existing/missing/../x"));
}

TEST(CanonicalizePartial, RelativePaths) {
    TempDir dir;
    auto real = fs::canonical(dir.path());
    in_dir(dir.path(), [&] {
        struct Case {
            std::string in;
            fs::path out;
        };
        // A relative result means that no ancestor resolved. `a/./b` still loses its dot, because
        // the path is put together again from its components.
        for (const auto& c : std::vector<Case>{
                 {"relative/missing", "relative/missing"},  // the empty path does not resolve
                 {"./a/b", real / "a/b"},                    // "." resolves
                 {"a/./b", "a/b"},
                 {"../../zz-missing-top/../x", "../../zz-missing-top/../x"},
                 {"", ""},
             }) {
            EXPECT_EQ(canonicalize_partial(c.in), c.out) << c.in;
        }
    });
}

TEST(OfficePaths, JoinTheLayout) {
    fs::path o = "/o";
    EXPECT_EQ(board_yjs_path(o, "default"), fs::path("/o/boards/default/yjs"));
    EXPECT_EQ(board_media_path(o, "abc"), fs::path("/o/boards/abc/media"));
    EXPECT_EQ(index_media_path(o, MediaKind::Videos), fs::path("/o/index/media/videos"));
    EXPECT_EQ(index_yjs_path(o), fs::path("/o/index/yjs"));
    EXPECT_EQ(office_json_path(o), fs::path("/o/office.json"));
    EXPECT_EQ(office_lock_path(o), fs::path("/o/office.lock"));
    EXPECT_EQ(folders_json_path(o), fs::path("/o/folders.json"));
}

TEST(MediaKindNames, ExactMatchOnly) {
    for (MediaKind k : kMediaKinds) EXPECT_EQ(parse_media_kind(media_kind_name(k)), k);
    EXPECT_EQ(media_kind_name(MediaKind::Images), "images");
    EXPECT_EQ(media_kind_name(MediaKind::Files), "files");
    // Names are not trimmed, folded to lower case or matched by their singular.
    for (std::string_view bad : {"Images", "image", "", "files ", "videos/"}) {
        EXPECT_FALSE(parse_media_kind(bad)) << bad;
    }
}

TEST(ReadFile, LimitAndErrors) {
    TempDir dir;
    spit(dir / "f", "0123456789");
    EXPECT_EQ(*read_file(dir / "f"), "0123456789");
    // The limit cuts the content and is not an error: a longer file succeeds with its first 4
    // bytes.
    EXPECT_EQ(*read_file(dir / "f", 4), "0123");
    EXPECT_TRUE(read_file(dir / "none").error().is_not_found());
    auto r = read_file(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error, EISDIR);
}

TEST(WallClock, MillisecondsSinceTheEpoch) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto now = wall_clock_millis();
    // Both values are whole milliseconds and may be equal. The minute allowed above leaves room
    // for a slow machine.
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_LT(now, static_cast<std::uint64_t>(before) + 60000);
}

}  // namespace

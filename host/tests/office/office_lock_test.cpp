/*
 * Tests the lock that marks an office directory as in use, along with the JSON record of its
 * holder kept in the same file, office.lock. The lock tests take, probe, rewrite and drop the lock
 * in a temporary directory, then compare both the returned values and the bytes on disk. The lock
 * itself, not the record, decides whether an office is held, so a stale or damaged record never
 * changes that answer. The process tests run a helper tool through Child and use its pipes to fix
 * the order of events between the two processes instead of relying on timing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "office/office.hpp"
#include "office_test_util.hpp"

namespace {

using namespace vantry_host::office;
using office_test::slurp;
using office_test::spit;
using office_test::TempDir;
namespace fs = std::filesystem;

// A test tool run as a child process with pipes on stdin and stdout.
class Child {
public:
    // Starts the tool with the mode and the directory as its two arguments. The tool's path is
    // worked out before the fork, which leaves little but system calls for the child to do before
    // exec.
    Child(const std::string& mode, const fs::path& dir) {
        auto tool = office_test::tool_path("office_lock_tool");
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        pid_ = ::fork();
        // In the child the pipe ends become stdin and stdout, and the four original descriptors
        // are closed. If in[1] stayed open here, the child would be a writer on its own stdin and
        // would not see end of file when the parent closes its end. The _exit line is reached only
        // when execl fails, and wait() then gives 127.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(tool.c_str(), tool.c_str(), mode.c_str(), dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps one end of each pipe. Its copy of the child's stdout writer is closed
        // just above, since otherwise read_line() would block after the child has ended instead of
        // seeing end of file.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // A test that leaves early through an ASSERT must not leave a process behind that still holds
    // the lock, so a child not yet collected by wait() is killed and reaped here. After wait() the
    // pid is left alone, because the system may have given it to another process.
    ~Child() {
        close_stdin();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
    }

    pid_t pid() const { return pid_; }

    // One line of the child's output, without the line feed; "" at its end.
    std::string read_line() {
        // Reading one byte at a time takes nothing beyond the line feed out of the pipe, so the
        // next call starts at the next line. If the output ends in the middle of a line, the part
        // read so far is returned.
        std::string line;
        char c;
        while (::read(stdout_, &c, 1) == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }

    // The exchange leaves -1 behind, so a second call, such as the one from the destructor, cannot
    // close a descriptor number that has since been reused.
    void close_stdin() {
        if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    }

    // Only sends the signal; wait() or the destructor still has to reap the process.
    void kill9() { ::kill(pid_, SIGKILL); }

    // The exit status, or 128 + signal.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // Without WUNTRACED, waitpid reports only children that have ended, so one that did not
        // exit was ended by a signal. SIGKILL is 9, which gives 137.
        return 128 + WTERMSIG(status);
    }

private:
    // -1 stands for no process here and for a closed descriptor in the next two fields.
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
};

// A fixed record with kind and port absent, so its rendered text is the same on every run and
// machine.
LockHolder sample_holder() {
    return LockHolder{812, "studio", "1.7.1", 1700000000123, std::nullopt, std::nullopt};
}

TEST(OfficeLock, AcquireCreatesTheFileWithThisProcessRecord) {
    TempDir dir;
    auto lock = acquire_office_lock(dir.path());
    ASSERT_TRUE(lock) << to_string(lock.error());
    const LockHolder& h = lock->holder();
    EXPECT_EQ(h.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(h.host, machine_node_name());
    EXPECT_EQ(h.version, "1.7.1");
    // A time taken in seconds instead of milliseconds would be about a thousand times too small to
    // pass.
    EXPECT_GT(h.opened_at, 1600000000000u);
    EXPECT_FALSE(h.kind);
    EXPECT_FALSE(h.http_port);
    EXPECT_EQ(slurp(dir / "office.lock"), render_lock_holder(h));
    // Spelling the text out pins the key order and the absence of kind and port. The comparison
    // above cannot do that, as it would still pass if the renderer changed its format.
    EXPECT_EQ(slurp(dir / "office.lock"),
              fmt::format("{{\"pid\":{},\"host\":\"{}\",\"version\":\"1.7.1\",\"openedAt\":{}}}", h.pid, h.host,
                          h.opened_at));
}

// The lock belongs to one opening of the file and not to the process, so a second attempt here
// conflicts just as one from another process would.
TEST(OfficeLock, SecondHandleInTheSameProcessIsHeldWithTheFirstRecord) {
    TempDir dir;
    auto first = acquire_office_lock(dir.path());
    ASSERT_TRUE(first);
    auto second = acquire_office_lock(dir.path());
    ASSERT_FALSE(second);
    ASSERT_TRUE(second.error().is_held());
    ASSERT_TRUE(second.error().holder);
    EXPECT_EQ(*second.error().holder, first->holder());
    EXPECT_EQ(to_string(second.error()), fmt::format("This office is open in another Vantry (process {} on {}).",
                                                     ::getpid(), machine_node_name()));
    // The refused attempt did not truncate the holder's record.
    EXPECT_EQ(slurp(dir / "office.lock"), render_lock_holder(first->holder()));
}

// A record that cannot be parsed costs only the details of the holder: the refusal stands, and the
// message loses its process part.
TEST(OfficeLock, UnreadableRecordMeansHeldWithoutARecord) {
    // The records are empty, cut short, not JSON, and valid JSON with an unknown kind. The last
    // one shows that a single bad value discards the whole record, not just that field.
    for (std::string record : {std::string(), std::string("{\"pid\":"), std::string("garbage"),
                               std::string("{\"pid\":1,\"host\":\"h\",\"version\":\"v\",\"openedAt\":1,\"kind\":\"web\"}")}) {
        TempDir dir;
        auto lock = acquire_office_lock(dir.path());
        ASSERT_TRUE(lock);
        ASSERT_TRUE(write_lock_holder(lock->fd(), sample_holder()));
        // Damage the record behind the holder's back.
        spit(dir / "office.lock", record);
        auto again = acquire_office_lock(dir.path());
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().is_held());
        EXPECT_FALSE(again.error().holder) << record;
        EXPECT_EQ(to_string(again.error()), "This office is open in another Vantry.");
        // A refused attempt leaves even a damaged record as it found it, since writing is up to
        // the holder.
        EXPECT_EQ(slurp(dir / "office.lock"), record);
    }
}

TEST(OfficeLock, ReleaseKeepsTheRecordAndFreesTheOffice) {
    TempDir dir;
    auto lock = acquire_office_lock(dir.path());
    ASSERT_TRUE(lock);
    std::string record = slurp(dir / "office.lock");
    release_office_lock(std::move(*lock));
    EXPECT_EQ(slurp(dir / "office.lock"), record);
    EXPECT_FALSE(probe_office_lock(dir.path()).held);

    // With the lock free, whatever the file holds counts for nothing. The next acquisition must
    // replace all of it, with no tail of the old text left over.
    spit(dir / "office.lock", "{\"stale\":true, and longer than any record could be ..........................}");
    auto again = acquire_office_lock(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(slurp(dir / "office.lock"), render_lock_holder(again->holder()));
}

TEST(OfficeLock, DroppingAndMovingTheLock) {
    TempDir dir;
    {
        auto lock = acquire_office_lock(dir.path());
        ASSERT_TRUE(lock);
        OfficeLock moved = std::move(*lock);
        // The result still contains an OfficeLock after the move, only an emptied one, so asking
        // it is valid.
        EXPECT_FALSE(lock->held());
        EXPECT_TRUE(moved.held());
        lock->release();  // a moved-from lock releases nothing
        // If release() on the emptied lock closed the descriptor that now belongs to moved, this
        // probe would find the office free.
        EXPECT_TRUE(probe_office_lock(dir.path()).held);
    }
    EXPECT_FALSE(probe_office_lock(dir.path()).held);
}

TEST(OfficeLock, ProbeCases) {
    TempDir dir;
    // No file: free, and nothing is created.
    EXPECT_FALSE(probe_office_lock(dir.path()).held);
    EXPECT_FALSE(fs::exists(dir / "office.lock"));
    // A directory that does not exist counts as free too, not as an error.
    EXPECT_FALSE(probe_office_lock(dir / "missing").held);

    auto lock = acquire_office_lock(dir.path());
    ASSERT_TRUE(lock);
    auto probe = probe_office_lock(dir.path());
    EXPECT_TRUE(probe.held);
    ASSERT_TRUE(probe.holder);
    EXPECT_EQ(*probe.holder, lock->holder());
    lock->release();

    // Probing a free office leaves it free: an acquisition succeeds after.
    EXPECT_FALSE(probe_office_lock(dir.path()).held);
    // The result is a temporary, so this lock is dropped again at the end of the statement.
    EXPECT_TRUE(acquire_office_lock(dir.path()));
}

TEST(OfficeLock, ProbeHoldsTheSharedLockOnlyForAMoment) {
    TempDir dir;
    // While somebody holds a shared lock (a probe in progress), acquisition
    // is refused as held; afterwards it succeeds.
    spit(dir / "office.lock", "");
    // This open has no O_CREAT, so the file had to be written first. Read access is enough, as
    // flock does not depend on the open mode.
    int fd = ::open((dir / "office.lock").c_str(), O_RDONLY);
    // LOCK_NB makes a conflict fail at once instead of hanging the test.
    ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
    auto refused = acquire_office_lock(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_held());
    ::close(fd);
    EXPECT_TRUE(acquire_office_lock(dir.path()));
}

TEST(OfficeLock, RewriteWithKindAndPortLeavesExactlyTheNewRecord) {
    TempDir dir;
    auto lock = acquire_office_lock(dir.path());
    ASSERT_TRUE(lock);
    // Make the file longer than the rewrite so leftovers would show.
    LockHolder longer = lock->holder();
    longer.host = std::string(300, 'h');
    ASSERT_TRUE(write_lock_holder(*lock, longer));
    // The lock's own copy now has the long host as well, so the host must be set back, while pid,
    // version and openedAt carry over.
    LockHolder h = lock->holder();
    h.host = machine_node_name();
    h.kind = HolderKind::Desktop;
    h.http_port = 3883;
    ASSERT_TRUE(write_lock_holder(*lock, h));
    // Writing through the lock updates the record it keeps in memory too, so holder() and the file
    // agree.
    EXPECT_EQ(lock->holder(), h);
    EXPECT_EQ(slurp(dir / "office.lock"),
              fmt::format("{{\"pid\":{},\"host\":\"{}\",\"version\":\"1.7.1\",\"openedAt\":{},\"kind\":\"desktop\","
                          "\"httpPort\":3883}}",
                          h.pid, h.host, h.opened_at));
    auto probe = probe_office_lock(dir.path());
    ASSERT_TRUE(probe.holder);
    EXPECT_EQ(probe.holder->kind, HolderKind::Desktop);
    EXPECT_EQ(probe.holder->http_port, 3883);

    h.kind = HolderKind::Server;
    ASSERT_TRUE(write_lock_holder(*lock, h));
    // The word server is one letter shorter than desktop, so this rewrite makes the file a byte
    // shorter.
    EXPECT_NE(slurp(dir / "office.lock").find("\"kind\":\"server\",\"httpPort\":3883}"), std::string::npos);
}

// Following the link would put the holder's record into whatever file it points to.
TEST(OfficeLock, SymlinkPlantedAsLockFileIsNotFollowed) {
    TempDir dir;
    spit(dir / "victim", "precious");
    fs::create_symlink(dir / "victim", dir / "office.lock");
    auto lock = acquire_office_lock(dir.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
    // ELOOP is what open gives under O_NOFOLLOW when the last part of the path is a symbolic link.
    EXPECT_EQ(lock.error().io.os_error, ELOOP);
    EXPECT_TRUE(to_string(lock.error()).starts_with("Cannot take the office lock: "));
    EXPECT_EQ(slurp(dir / "victim"), "precious");
    EXPECT_FALSE(probe_office_lock(dir.path()).held);
}

// A hard link is an ordinary name for the file, so refusing symbolic links does not catch it. It
// must be refused before anything is truncated or written, or the other name would lose its
// content.
TEST(OfficeLock, HardLinkPlantedAsLockFileReceivesNoRecord) {
    TempDir dir;
    spit(dir / "victim", "precious");
    fs::create_hard_link(dir / "victim", dir / "office.lock");
    auto lock = acquire_office_lock(dir.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
    EXPECT_EQ(slurp(dir / "victim"), "precious");

    fs::remove(dir / "office.lock");
    fs::create_directory(dir / "office.lock");
    EXPECT_FALSE(acquire_office_lock(dir.path()));
}

TEST(LockHolderRecord, ParseTable) {
    // Has no braces, so a row can add fields after it or wrap it as it is.
    const std::string base = "\"pid\":812,\"host\":\"studio\",\"version\":\"1.7.1\",\"openedAt\":5";
    struct Case {
        std::string text;
        bool ok;
        std::optional<HolderKind> kind = std::nullopt;
        std::optional<std::uint16_t> port = std::nullopt;
    };
    // Objects may have their keys in another order, unknown keys are ignored and null means
    // absent. The array form goes by position and needs all six elements, with null for an absent
    // one. Numbers must fit their type: port 65536 is one above the 16-bit limit and pid
    // 4294967296 one above the 32-bit limit. Repeated or missing keys, a kind in the wrong case,
    // invalid UTF-8 and text after the value all reject the record.
    for (const auto& c : std::vector<Case>{
             {"{" + base + "}", true},
             {" \n{" + base + "}\n\t ", true},
             {"{" + base + ",\"kind\":\"server\",\"httpPort\":3883}", true, HolderKind::Server, 3883},
             {"{" + base + ",\"kind\":\"desktop\"}", true, HolderKind::Desktop},
             {"{" + base + ",\"kind\":null,\"httpPort\":null}", true},
             {"{" + base + ",\"extra\":{\"a\":[1,2]}}", true},
             {"{\"openedAt\":5,\"version\":\"1.7.1\",\"host\":\"studio\",\"pid\":812}", true},
             {"[812,\"studio\",\"1.7.1\",5,\"server\",80]", true, HolderKind::Server, 80},
             {"[812,\"studio\",\"1.7.1\",5,null,null]", true},
             {"[812,\"studio\",\"1.7.1\",5]", false},
             {"{" + base + ",\"kind\":\"Server\"}", false},
             {"{" + base + ",\"kind\":\"web\"}", false},
             {"{" + base + ",\"httpPort\":65536}", false},
             {"{" + base + ",\"pid\":1}", false},
             {"{\"pid\":4294967296,\"host\":\"h\",\"version\":\"v\",\"openedAt\":1}", false},
             {"{\"pid\":1,\"host\":\"h\",\"version\":\"v\"}", false},
             {"{" + base + "}x", false},
             {"{" + base + "}{}", false},
             {"{\"pid\":812,\"host\":\"st\xFFudio\",\"version\":\"1.7.1\",\"openedAt\":5}", false},
             {"", false},
         }) {
        auto h = parse_lock_holder(c.text);
        EXPECT_EQ(h.has_value(), c.ok) << c.text;
        if (h) {
            // The accepted rows share one pid and host, so fixed values will do; kind and port
            // come from the row.
            EXPECT_EQ(h->pid, 812u);
            EXPECT_EQ(h->host, "studio");
            EXPECT_EQ(h->kind, c.kind) << c.text;
            EXPECT_EQ(h->http_port, c.port) << c.text;
        }
    }
}

TEST(LockHolderRecord, RenderRoundTripsAndEscapes) {
    LockHolder h = sample_holder();
    h.host = "my \"mac\"\nbook";
    EXPECT_EQ(render_lock_holder(h),
              "{\"pid\":812,\"host\":\"my \\\"mac\\\"\\nbook\",\"version\":\"1.7.1\",\"openedAt\":1700000000123}");
    EXPECT_EQ(parse_lock_holder(render_lock_holder(h)), h);
    h.kind = HolderKind::Server;
    // Port 0 must come back as a present 0 and not as absent.
    h.http_port = 0;
    EXPECT_EQ(parse_lock_holder(render_lock_holder(h)), h);
}

TEST(LockHolderRecord, ReadsOnlyTheFirst4096Bytes) {
    TempDir dir;
    auto path = dir / "office.lock";
    const std::string record = render_lock_holder(sample_holder());
    // A record padded to end exactly at byte 4096 reads; one byte later does not.
    for (auto [pad, ok] : {std::pair{4096 - record.size(), true}, std::pair{4097 - record.size(), false}}) {
        // The parser skips leading blanks, so the padding only moves the end of the record. With
        // the larger pad the closing brace is byte 4097, and what is read is JSON cut short.
        spit(path, std::string(pad, ' ') + record);
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_lock_holder(fd).has_value(), ok) << pad;
        ::close(fd);
    }
}

TEST(OfficeLockProcesses, AnotherProcessHoldingTheOfficeIsReportedWithItsRecord) {
    TempDir dir;
    Child holder("hold", dir.path());
    // The tool prints this line once it has the lock. Blocking on it ensures that the attempt
    // below meets a held office instead of racing the tool's start.
    std::string line = holder.read_line();
    ASSERT_EQ(line, fmt::format("locked {}", holder.pid()));

    auto mine = acquire_office_lock(dir.path());
    ASSERT_FALSE(mine);
    ASSERT_TRUE(mine.error().is_held());
    ASSERT_TRUE(mine.error().holder);
    EXPECT_EQ(mine.error().holder->pid, static_cast<std::uint32_t>(holder.pid()));
    EXPECT_EQ(mine.error().holder->host, machine_node_name());
    auto probe = probe_office_lock(dir.path());
    EXPECT_TRUE(probe.held);
    ASSERT_TRUE(probe.holder);
    EXPECT_EQ(probe.holder->pid, static_cast<std::uint32_t>(holder.pid()));

    // End of file on its stdin is what makes the tool let go and finish.
    holder.close_stdin();
    EXPECT_EQ(holder.read_line(), "released");
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_FALSE(probe_office_lock(dir.path()).held);
    EXPECT_TRUE(acquire_office_lock(dir.path()));
}

TEST(OfficeLockProcesses, AnotherProcessCannotTakeAnOfficeWeHold) {
    TempDir dir;
    auto lock = acquire_office_lock(dir.path());
    ASSERT_TRUE(lock);
    Child other("try", dir.path());
    // In this mode the tool prints the refusal, which must name this process as the holder, so the
    // record was read across processes.
    EXPECT_EQ(other.read_line(), fmt::format("This office is open in another Vantry (process {} on {}).", ::getpid(),
                                             machine_node_name()));
    // The tool ends with 3 when the office is held and, as below, with 0 when it could take it.
    EXPECT_EQ(other.wait(), 3);

    lock->release();
    Child again("try", dir.path());
    EXPECT_EQ(again.wait(), 0);
}

TEST(OfficeLockProcesses, AKilledHolderFreesTheOffice) {
    TempDir dir;
    Child holder("hold", dir.path());
    ASSERT_EQ(holder.read_line(), fmt::format("locked {}", holder.pid()));
    EXPECT_TRUE(probe_office_lock(dir.path()).held);
    holder.kill9();
    // Waiting comes before the probe because the kernel drops the lock as it closes the dying
    // process's descriptors, which is done by the time waitpid returns. Probing straight after the
    // signal could still find the office held.
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    // The holder had no chance to clean up, so its record may still be in the file; the office
    // counts as free all the same.
    EXPECT_FALSE(probe_office_lock(dir.path()).held);
    auto mine = acquire_office_lock(dir.path());
    ASSERT_TRUE(mine);
}

}  // namespace

/*
 * Takes the server's log path from the filter string down to the bytes on disk. Filter parsing,
 * line layout, timestamps and journal detection are checked through tables of cases, while the
 * file tests write real files in a temporary directory and read them back. The rotation tests
 * first grow a file to just under 5,000,000 bytes, so that one short line decides whether it
 * rotates. The last test joins the parts: a parsed filter and an open file go into a logger, and
 * its line is read from the path.
 */
#include "server/log_format.hpp"
#include "server/log_setup.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace vantry_server;
using vantry_host::log::Level;
namespace fs = std::filesystem;

namespace {

// The process id keeps parallel test runs apart. Removing the directory first matters because the
// tests count exact bytes, and a leftover log would shift the starting size.
fs::path temp_dir(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("vantry-log-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The fmt buffer has no terminating zero, so the string is built from pointer and size.
std::string line(LineForm form, Level level, std::string_view message) {
    fmt::memory_buffer buf;
    log_line_format(form, level, message, buf);
    return std::string(buf.data(), buf.size());
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opening truncates, so the file ends up exactly n bytes long whatever it held before.
void write_size(const fs::path& p, std::size_t n) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, 'x');
}

}  // namespace

TEST(ServerLogFilter, Directives) {
    struct Case {
        std::string filter;
        Level level;
        std::string target;
        bool kept;
    };
    // Worked example: for target vantry_host::rooms, both vantry_host (11 characters) and
    // vantry_host::rooms (18) match, and the longer one says off, so even an error is dropped.
    // Target other matches neither name and falls to the bare warn. An empty filter keeps errors
    // and drops warnings.
    const std::vector<Case> cases = {
        {"info", Level::Info, "vantry_host::office", true},
        {"info", Level::Debug, "vantry_host::office", false},
        {"info", Level::Error, "anything", true},
        {"debug", Level::Debug, "vantry_host::server::notify", true},
        {"debug", Level::Trace, "vantry_host::server::notify", false},
        {"off", Level::Error, "vantry_host::server", false},
        {"", Level::Error, "vantry_host::server", true},
        {"", Level::Warn, "vantry_host::server", false},
        // A named directive replaces the default: other targets get nothing.
        {"vantry_host::server::notify=debug", Level::Debug, "vantry_host::server::notify", true},
        {"vantry_host::server::notify=debug", Level::Error, "vantry_host::server", false},
        {"vantry_host::server::notify=debug", Level::Error, "vantry_host::office", false},
        // The longest matching target decides; a bare level covers the rest.
        {"warn,vantry_host=info,vantry_host::rooms=off", Level::Info, "vantry_host::office", true},
        {"warn,vantry_host=info,vantry_host::rooms=off", Level::Error, "vantry_host::rooms", false},
        {"warn,vantry_host=info,vantry_host::rooms=off", Level::Info, "other", false},
        {"warn,vantry_host=info,vantry_host::rooms=off", Level::Warn, "other", true},
        {"vantry_host::rooms=off,warn,vantry_host=info", Level::Info, "vantry_host::gate", true},
        // Prefix of the target text, as written.
        {"vantry_host::serve=debug", Level::Debug, "vantry_host::server", true},
        // Malformed directives are skipped; the good ones still count.
        {"bogus,debug", Level::Debug, "x", true},
        {"=debug,x=loud,error", Level::Warn, "x", false},
        {" info , vantry_host::office = trace ", Level::Trace, "vantry_host::office", true},
        {"INFO", Level::Info, "x", true},
    };
    for (const auto& c : cases) {
        auto f = LogFilter::parse(c.filter);
        // The failure text repeats the whole case because all rows fail at this same line.
        EXPECT_EQ(f.enabled(c.level, c.target), c.kept)
            << "filter '" << c.filter << "' level " << static_cast<int>(c.level) << " target " << c.target;
    }
}

TEST(ServerLogFilter, MalformedDirectivesWarnAndSetNoMaximum) {
    std::vector<std::string> warnings;
    // Three directives are bad: bogus and loud are no levels, and =info has no target. That leaves
    // warn, so the maximum is 2; had =info counted, it would be higher.
    auto f = LogFilter::parse("bogus,x=loud,=info,warn", &warnings);
    EXPECT_EQ(warnings.size(), 3u);
    EXPECT_EQ(f.max_level(), 2);
    // The maximum spans named targets too: trace for target a alone lifts it to 5 although the
    // bare level is info.
    EXPECT_EQ(LogFilter::parse("info,a=trace").max_level(), 5);
}

TEST(ServerLogFormat, TimestampedAndJournalLines) {
    // Two spaces follow INFO: one pads the level to five characters, the other separates it from
    // the message.
    std::regex ts(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z INFO  hello\n$)");
    EXPECT_TRUE(std::regex_match(line(LineForm::Timestamped, Level::Info, "hello"), ts))
        << line(LineForm::Timestamped, Level::Info, "hello");
    struct Case {
        Level level;
        std::string field;  // level field in the timestamped form
        std::string prefix;
    };
    // Debug and trace share <7>, since syslog priorities have nothing below debug.
    for (const auto& c : std::vector<Case>{{Level::Error, "ERROR ", "<3>"},
                                          {Level::Warn, "WARN  ", "<4>"},
                                          {Level::Info, "INFO  ", "<6>"},
                                          {Level::Debug, "DEBUG ", "<7>"},
                                          {Level::Trace, "TRACE ", "<7>"}}) {
        // The timestamp takes 20 characters (10 for the date, T, 8 for the time, Z), so the tail
        // from index 20 starts with the separating space. A newline inside the message stays as it
        // is, and the second line gets no prefix of its own.
        auto t = line(LineForm::Timestamped, c.level, "a\nb");
        EXPECT_EQ(t.substr(20), " " + c.field + "a\nb\n");
        EXPECT_EQ(line(LineForm::Journal, c.level, "a\nb"), c.prefix + "a\nb\n");
    }
    EXPECT_EQ(log_timestamp(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(log_timestamp(1766354400), "2025-12-21T22:00:00Z");
    // This many seconds is roughly 9,500 years after 1970, so the year needs five digits and the
    // result is empty.
    EXPECT_EQ(log_timestamp(300000000000LL), "");  // beyond four-digit years
}

TEST(ServerLogFormat, StderrIsJournal) {
    struct stat st {};
    // JOURNAL_STREAM names a stream as device:inode. Taking both numbers from this process's own
    // stderr makes the matching rows hold wherever the test output goes.
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    std::string dev = std::to_string(static_cast<std::uint64_t>(st.st_dev));
    std::string ino = std::to_string(static_cast<std::uint64_t>(st.st_ino));
    struct Case {
        // No value means the variable is unset, which is a different case from being set to an
        // empty string.
        std::optional<std::string> value;
        bool journal;
    };
    // A leading plus sign on a number is accepted; a space, a third field, a missing colon or a
    // stray trailing byte makes the value count as no match. The row with the inode one higher is
    // well formed but names another file.
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {dev + ":" + ino, true},
        {"+" + dev + ":+" + ino, true},
        {dev + ": " + ino, false},
        {" " + dev + ":" + ino, false},
        {dev + ":" + ino + ":1", false},
        {dev + ino, false},
        {dev + ":" + std::to_string(static_cast<std::uint64_t>(st.st_ino) + 1), false},
        {"", false},
        {dev + ":" + ino + "\xff", false},
    };
    for (const auto& c : cases) {
        if (c.value) ::setenv("JOURNAL_STREAM", c.value->c_str(), 1);
        else ::unsetenv("JOURNAL_STREAM");
        // The rows work in one process because the variable is read again at the call; an answer
        // remembered from an earlier row would fail the next.
        EXPECT_EQ(stderr_is_journal(), c.journal) << (c.value ? *c.value : "(unset)");
    }
    ::unsetenv("JOURNAL_STREAM");
}

TEST(ServerLogFile, OpensAppendsAndCountsFromTheExistingSize) {
    auto dir = temp_dir("open");
    auto deep = dir / "a" / "b" / "server.log";
    // Neither a nor b exists yet: open creates the missing parents and the file itself, before a
    // line is written.
    auto f = RotatingLogFile::open(deep);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->written(), 0u);
    EXPECT_TRUE(fs::exists(deep));

    auto existing = dir / "old.log";
    write_size(existing, 1000);
    auto g = RotatingLogFile::open(existing);
    ASSERT_TRUE(g.has_value());
    // The count has to start at the size on disk, or a restarted server would let an old log grow
    // past the limit. Here 1000 plus the 5 bytes of the line gives 1005.
    EXPECT_EQ(g->written(), 1000u);
    ASSERT_TRUE(rotating_log_write(*g, "line\n").has_value());
    EXPECT_EQ(g->written(), 1005u);
    EXPECT_EQ(read_all(existing), std::string(1000, 'x') + "line\n");

    auto bad = RotatingLogFile::open(dir);  // a directory
    ASSERT_FALSE(bad.has_value());
    fs::remove_all(dir);
}

TEST(ServerLogFile, RotatesBeforePassingTheLimit) {
    auto dir = temp_dir("rotate");
    auto path = dir / "server.log";
    auto rotated = dir / "server.log.1";
    // 19 letters and the newline make 20 bytes, the number the sizes below are built around.
    std::string line20(19, 'y');
    line20 += '\n';

    // 4,999,990 + 20 is above the limit: rotate first, the line starts the new file.
    write_size(path, 4'999'990);
    {
        // The inner blocks end the life of f, so the next case opens the path afresh and counts
        // from the size just set up.
        auto f = RotatingLogFile::open(path);
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE(rotating_log_write(*f, line20).has_value());
        // The old bytes move to ".1" untouched and the count restarts at the 20 bytes of the new
        // line.
        EXPECT_EQ(fs::file_size(rotated), 4'999'990u);
        EXPECT_EQ(read_all(path), line20);
        EXPECT_EQ(f->written(), 20u);
    }
    // Exactly the limit is not above it; the next line rotates, replacing ".1".
    fs::remove(path);
    write_size(path, 4'999'980);
    {
        auto f = RotatingLogFile::open(path);
        ASSERT_TRUE(rotating_log_write(*f, line20).has_value());
        EXPECT_EQ(fs::file_size(path), 5'000'000u);
        // Still the size left by the first case, which proves that reaching exactly 5,000,000 did
        // not rotate.
        EXPECT_EQ(fs::file_size(rotated), 4'999'990u);
        ASSERT_TRUE(rotating_log_write(*f, "z\n").has_value());
        EXPECT_EQ(fs::file_size(rotated), 5'000'000u);
        EXPECT_EQ(read_all(path), "z\n");
    }
    // A first line longer than the limit goes in whole; the next one rotates.
    fs::remove(path);
    // The old ".1" must go as well, or the check below that no rotation happened would find it.
    fs::remove(rotated);
    {
        auto f = RotatingLogFile::open(path);
        std::string huge(6'000'000, 'h');
        std::string_view rest = huge;
        while (!rest.empty()) {
            // The result is the number of bytes taken, which may be less than offered, so the loop
            // offers the remainder until nothing is left.
            auto w = rotating_log_write(*f, rest);
            ASSERT_TRUE(w.has_value());
            rest.remove_prefix(*w);
        }
        EXPECT_EQ(fs::file_size(path), 6'000'000u);
        EXPECT_FALSE(fs::exists(rotated));
        ASSERT_TRUE(rotating_log_write(*f, "n\n").has_value());
        EXPECT_EQ(fs::file_size(rotated), 6'000'000u);
        EXPECT_EQ(read_all(path), "n\n");
    }
    fs::remove_all(dir);
}

TEST(ServerLogFile, KeepsWritingWhenItCannotRename) {
    auto dir = temp_dir("norename");
    auto path = dir / "server.log";
    // One byte under the limit: the first 4-byte line would reach 5,000,003 and so calls for a
    // rotation, which the read-only directory refuses.
    write_size(path, 4'999'999);
    // Root renames anywhere: run the writer as an unprivileged account.
    bool as_root = ::geteuid() == 0;
    if (as_root) {
        // The unprivileged account must own the file to open it for writing. Owning the directory
        // does not help it rename, because mode 0555 denies writing to the owner too.
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ::chmod(dir.c_str(), 0555);
    // Giving up root cannot be undone, so it happens in a child and the parent keeps the rights it
    // needs to clean up.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid the process may no longer change it. The exit
        // codes 3 to 6 tell the parent which step failed, and _exit keeps the child from running
        // the test framework's own shutdown.
        if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto f = RotatingLogFile::open(path);
        if (!f) ::_exit(4);
        if (!rotating_log_write(*f, "one\n") || !rotating_log_write(*f, "two\n")) ::_exit(5);
        // With no rotation the count runs on: 4,999,999 plus two lines of 4 bytes.
        if (f->written() != 4'999'999u + 8) ::_exit(6);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(dir / "server.log.1"));
    EXPECT_EQ(fs::file_size(path), 4'999'999u + 8);
    // This relies on the mode having been set back to 0755; without write permission a non-root
    // user could not delete the entries.
    fs::remove_all(dir);
}

TEST(ServerLogger, WritesWholeLinesToTheFile) {
    auto dir = temp_dir("logger");
    auto path = dir / "s.log";
    auto f = RotatingLogFile::open(path);
    ASSERT_TRUE(f.has_value());
    // The logger takes over the open file, so f must not be used from here on; the test reads
    // through the path.
    ServerLogger logger(LogFilter::parse("info"), std::move(*f));
    EXPECT_TRUE(logger.enabled(Level::Info, "vantry_host::server::serve"));
    EXPECT_FALSE(logger.enabled(Level::Debug, "vantry_host::server::serve"));
    logger.log({Level::Warn, "vantry_host::server::serve", "careful"});
    std::regex want(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z WARN  careful\n$)");
    // The logger is still alive here, so the line has to reach the file by the time log returns,
    // not when the logger is destroyed. The target decides filtering but does not appear in the
    // line.
    EXPECT_TRUE(std::regex_match(read_all(path), want)) << read_all(path);
    fs::remove_all(dir);
}

/*
 * Runs the service notifications against real Unix datagram sockets and the signal handling
 * against real signals sent to the test process. A listener binds an address, the notifier takes
 * that address from the environment, and the messages are read back from the listener. The
 * environment, the installed logger and the signal dispositions belong to the whole process. The
 * tests therefore unset the variable, remove their logger and drain leftover signals, or later
 * tests would see them.
 */
#include "server/notify.hpp"
#include "server/signals.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

using namespace vantry_server;
namespace fs = std::filesystem;

namespace {

// A listening notification socket, as a service manager has one.
class Listener {
public:
    // The name must not be empty and must leave room for a terminating zero in sun_path. A leading
    // @ asks for an abstract socket, which has no file.
    explicit Listener(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.data(), name.size());
        socklen_t len = offsetof(sockaddr_un, sun_path) + name.size() + 1;
        // For an abstract name the @ becomes a zero byte and no terminator is counted, since the
        // counted bytes are all part of the name. For a path, a stale socket file has to go first,
        // or bind fails because the address is in use.
        if (name[0] == '@') {
            a.sun_path[0] = '\0';
            len -= 1;
        } else {
            ::unlink(name.c_str());
        }
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
        // A datagram that never comes ends the wait after five seconds and fails the test instead
        // of hanging it.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Listener() {
        ::close(fd_);
        if (name_[0] != '@') ::unlink(name_.c_str());
    }
    bool ok() const { return ok_; }
    // One recv returns one datagram, so message boundaries stay visible. The text <nothing> marks
    // a timeout or error and keeps it distinct from an empty datagram.
    std::string receive() {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
    }

private:
    std::string name_;
    int fd_;
    bool ok_ = false;
};

// Owns its strings, so a record can be examined after the log call that delivered it has returned.
struct Captured {
    vantry_host::log::Level level;
    std::string target, message;
};

class CapturingLogger final : public vantry_host::log::Logger {
public:
    // Accepts all levels, so the debug records the tests look for are not filtered out.
    bool enabled(vantry_host::log::Level, std::string_view) const override { return true; }
    void log(const vantry_host::log::Record& r) override {
        // Runtime threads may log while the test thread takes a snapshot, so both sides lock.
        std::lock_guard g(m);
        records.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::vector<Captured> snapshot() {
        std::lock_guard g(m);
        return records;
    }
    std::mutex m;
    std::vector<Captured> records;
};

std::optional<ServiceNotifier> notifier_for(const std::string& path) {
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // The variable is set just for this call. The sends come after it is unset, so the notifier
    // must have taken the address here.
    auto n = ServiceNotifier::from_env();
    ::unsetenv("NOTIFY_SOCKET");
    return n;
}

// A socket address holds only about a hundred characters, which a long temporary directory could
// use up, hence the short name directly under /tmp.
std::string short_tmp(const std::string& leaf) {
    return "/tmp/vn-" + std::to_string(::getpid()) + "-" + leaf;
}

}  // namespace

TEST(ServerNotify, SingleLineStatus) {
    // Newlines separate assignments in a notification, so a status must not contain one. Each
    // break character becomes one space, which is why \r\n gives two.
    EXPECT_EQ(single_line_status("a\nb\rc\r\nd"), "a b c  d");
    EXPECT_EQ(single_line_status("plain"), "plain");
    EXPECT_EQ(single_line_status(""), "");
}

TEST(ServerNotify, AbsentWithoutTheVariable) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(ServiceNotifier::from_env().has_value());
    ::setenv("NOTIFY_SOCKET", "", 1);
    EXPECT_FALSE(ServiceNotifier::from_env().has_value());
    ::unsetenv("NOTIFY_SOCKET");
    sd_notify_send(std::nullopt, "READY=1");  // nothing to do, nothing to fail
}

TEST(ServerNotify, DeliversOneDatagramPerMessage) {
    for (const std::string& name : {short_tmp("sock"), "@" + short_tmp("abstract")}) {
        Listener l(name);
        ASSERT_TRUE(l.ok()) << name;
        auto n = notifier_for(name);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(n->socket_path(), name);
        // No second thread is needed: the socket is already bound, so both datagrams wait in its
        // queue, in order, until they are received. The newline inside the first does not split
        // it.
        sd_notify_send(n, "READY=1\nSTATUS=Serving X on port 1");
        sd_notify_send(n, "STOPPING=1");
        EXPECT_EQ(l.receive(), "READY=1\nSTATUS=Serving X on port 1") << name;
        EXPECT_EQ(l.receive(), "STOPPING=1") << name;
    }
}

TEST(ServerNotify, FailuresAreLoggedAtDebugOnly) {
    auto logger = std::make_shared<CapturingLogger>();
    vantry_host::log::set_logger(logger);
    constexpr std::size_t room = sizeof(sockaddr_un::sun_path) - 1;
    auto nowhere = notifier_for(short_tmp("nobody-listens"));
    // "/tmp/" has 5 characters, so the whole path is room + 1 long, one more than fits. With a
    // 108-byte sun_path, room is 107 and this path is 108.
    auto too_long = notifier_for("/tmp/" + std::string(room - 4, 'x'));
    // Creating a notifier checks neither the length nor whether someone listens; both problems
    // appear when sending.
    ASSERT_TRUE(nowhere && too_long);
    sd_notify_send(nowhere, "READY=1");
    sd_notify_send(too_long, "STOPPING=1");
    sd_notify_send(too_long, "STOPPING=1");
    // Taken off before the checks on the records, so that one failing there cannot leave this
    // logger installed for later tests.
    vantry_host::log::set_logger(nullptr);
    auto recs = logger->snapshot();
    ASSERT_EQ(recs.size(), 3u);
    for (const auto& r : recs) {
        EXPECT_EQ(r.level, vantry_host::log::Level::Debug);
        EXPECT_EQ(r.target, "vantry_host::server::notify");
    }
    EXPECT_EQ(recs[0].message, "sd_notify READY=1 not delivered: No such file or directory");
    EXPECT_EQ(recs[1].message, "sd_notify STOPPING=1 not delivered: path must be shorter than SUN_LEN");
    // A repeated failure is logged again, not suppressed.
    EXPECT_EQ(recs[2].message, recs[1].message);
}

TEST(ServerNotify, LongestPathThatFits) {
    constexpr std::size_t room = sizeof(sockaddr_un::sun_path) - 1;
    auto dir = fs::path(short_tmp("d"));
    fs::create_directories(dir);
    std::string path = dir.string() + "/";
    // Pads the file name until the path has exactly room characters. For "/tmp/vn-1234-d/", 15
    // characters, and a room of 107, that is 92 letters.
    path += std::string(room - path.size(), 's');
    ASSERT_EQ(path.size(), room);
    Listener l(path);
    ASSERT_TRUE(l.ok());
    auto n = notifier_for(path);
    ASSERT_TRUE(n->send("READY=1").has_value());
    EXPECT_EQ(l.receive(), "READY=1");
    fs::remove_all(dir);
}

TEST(ServerSignals, FirstSignalStopsLaterOnesAreAbsorbed) {
    auto logger = std::make_shared<CapturingLogger>();
    vantry_host::log::set_logger(logger);
    // One watch serves both passes. A signal that arrives while no task waits is kept for a later
    // next(), so it does not matter whether the task below is already waiting when the signal is
    // sent.
    auto signals = StopSignals::watch();
    ASSERT_TRUE(signals.has_value()) << signals.error().message();
    for (int sig : {SIGTERM, SIGINT}) {
        vantry_host::Runtime rt(2, 1);
        vantry_host::CancellationToken token;
        vantry_host::spawn_task(rt.executor(), signal_watch_task(*signals, token));
        ::kill(::getpid(), sig);
        // Wait on the token itself, not on time.
        std::promise<void> done;
        // The token and promise are parameters, not captures: parameters are kept in the
        // coroutine's frame, while captures would die with the temporary lambda. The promise may
        // be a reference because this thread waits until it is set.
        vantry_host::spawn_task(rt.executor(), [](vantry_host::CancellationToken t,
                                                  std::promise<void>& p) -> vantry_host::Task<void> {
            co_await t.cancelled();
            p.set_value();
        }(token, done));
        done.get_future().wait();
        EXPECT_TRUE(token.is_cancelled());
        rt.shutdown();
    }
    // Nobody listens now; the process must survive both.
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    vantry_host::log::set_logger(nullptr);
    auto recs = logger->snapshot();
    // Two signals were watched and two sent afterwards, so exactly two records show that absorbed
    // signals log nothing.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].message, "SIGTERM: stopping.");
    EXPECT_EQ(recs[0].target, "vantry_host::server::serve");
    EXPECT_EQ(recs[1].message, "SIGINT: stopping.");
    // Drain the two absorbed signals so they do not leak into another test.
    vantry_host::Runtime rt(1, 1);
    std::promise<void> drained;
    vantry_host::spawn_task(rt.executor(), [](StopSignals s, std::promise<void>& p) -> vantry_host::Task<void> {
        co_await s.next();
        co_await s.next();
        p.set_value();
    }(*signals, drained));
    drained.get_future().wait();
}

namespace {
// The SigIgn mask of a /bin/sh child, as /proc shows it.
std::string child_ignored_mask(bool restore) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attrs;
    // A null pointer makes the child inherit the ignored signals as they are; the attributes are
    // passed only when the default should be restored.
    posix_spawnattr_t* use = nullptr;
    if (restore) {
        EXPECT_EQ(child_spawn_attributes(&attrs), 0);
        use = &attrs;
    }
    // Here grep reads its own status. Ignored signals survive fork and exec, so it shows what the
    // shell was started with.
    const char* argv[] = {"/bin/sh", "-c", "grep ^SigIgn: /proc/self/status", nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &fa, use, const_cast<char**>(argv), environ), 0);
    ::close(out[1]);
    // The parent's write end has to be closed before reading, or the loop would never see the end
    // of the pipe.
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    if (use) posix_spawnattr_destroy(use);
    return text;
}
// The mask is hexadecimal and signal n is bit n - 1. SIGPIPE is 13, so bit 12 counts: a mask of
// 1000 gives true. Empty text parses as 0 and gives false.
bool mask_has_sigpipe(const std::string& line) {
    auto hex = line.substr(line.find(':') + 1);
    unsigned long long mask = std::strtoull(hex.c_str(), nullptr, 16);
    return (mask >> (SIGPIPE - 1)) & 1;
}
}  // namespace

TEST(ServerSignals, SigpipeIgnoredHereDefaultInChildren) {
    ignore_sigpipe_for_process();
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    // A spawned child without the attributes inherits the ignored signal…
    EXPECT_TRUE(mask_has_sigpipe(child_ignored_mask(false)));
    // …and with them gets the default back.
    EXPECT_FALSE(mask_has_sigpipe(child_ignored_mask(true)));

    // A forked child gets the default as well.
    pid_t pid = ::fork();
    // A plain fork copies signal dispositions, so the default seen in this child must be put back
    // by a step that runs at the fork. The spawned child above shows that posix_spawn needs the
    // attributes instead.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction c {};
        ::sigaction(SIGPIPE, nullptr, &c);
        ::_exit(c.sa_handler == SIG_DFL ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

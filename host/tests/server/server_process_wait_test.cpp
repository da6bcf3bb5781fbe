// vantry-server serve --wait and the service-manager notifications, run as
// processes against a real listening notification socket.
#include "server_process_util.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <utime.h>

using namespace vantry_server::test;
namespace fs = std::filesystem;

namespace {

// Both ports are 0, so the system picks free ones and two servers can run side by side. `extra`
// goes at the end, after the options that these tests have in common.
std::vector<std::string> serve_args(const fs::path& office, const fs::path& web, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"serve", "--office", office.string(), "--create", "--web-root", web.string(),
                                  "--http-port", "0", "--ws-port", "0", "--no-mdns", "--print-ready"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// The waiting message names the machine that holds the office, so the expected text is built from
// the same system call. `u` starts zeroed: if uname fails, the result is an empty string and not
// stray bytes.
std::string node_name() {
    utsname u{};
    ::uname(&u);
    return u.nodename;
}

// The process id keeps test runs at the same time apart, and `leaf` keeps the tests of one run
// apart. The name stays short and directly under /tmp because a Unix socket address has room for
// about a hundred bytes only.
std::string socket_name(const std::string& leaf) {
    return "/tmp/vantry-notify-" + std::to_string(::getpid()) + "-" + leaf;
}

}  // namespace

TEST(ServerProcessWait, ListenerSeesAReferenceSender) {
    // systemd's own client, where installed, checks that the listener below reads what managers send.
    if (::access("/usr/bin/systemd-notify", X_OK) != 0) GTEST_SKIP() << "systemd-notify not installed";
    // The listener has to be bound before the sender starts, or the datagram has nowhere to go.
    NotifyListener l(socket_name("ref"));
    ASSERT_TRUE(l.ok());
    // With --no-block the client sends its message and leaves without waiting for the receiver to
    // finish with it.
    Process p("/usr/bin/systemd-notify", {"--no-block", "--status=hello there"}, {{"NOTIFY_SOCKET", l.name()}});
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    auto got = l.receive(10s);
    ASSERT_TRUE(got.has_value());
    // A search, not an equality check, so the message may carry other fields beside STATUS.
    EXPECT_NE(got->find("STATUS=hello there"), std::string::npos) << *got;
}

// The first server holds the office, the second waits for it. The second one's datagrams are read
// strictly in the order they were sent: one STATUS, extensions while it waits, READY once it
// serves, STOPPING at the end. An extra or missing message shifts the ones after it and fails the
// test.
TEST(ServerProcessWait, WaitsForTheHolderThenServesWithNotifications) {
    // Runs once with a socket that is a file and once with a leading '@', the usual way to write a
    // name in Linux's abstract namespace, which has no file.
    for (const std::string& name : {socket_name("wait"), "@" + socket_name("wait-abstract")}) {
        auto root = fresh_dir("wait");
        auto office = root / "office";
        auto web = make_web_root(root / "web");
        // The first server must be up before the second starts; otherwise either of them could get
        // the office.
        Process first(server_program(), serve_args(office, web));
        ASSERT_TRUE(first.wait_stdout("VANTRY_HOST_SERVICES_READY")) << first.err();

        NotifyListener l(name);
        ASSERT_TRUE(l.ok()) << name;
        // The tick of 100 ms gives the extension below its number: twice 100 ms is 200 ms, which
        // is 200000 microseconds.
        Process second(server_program(), serve_args(office, web, {"--wait"}),
                       {{"NOTIFY_SOCKET", name}, {"VANTRY_SERVER_TEST_TICK_MS", "100"}});
        std::string waiting = "Waiting for this office: served by Vantry Server (process " +
                              std::to_string(first.pid()) + " on " + node_name() + ").";
        auto status = l.receive();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, "STATUS=" + waiting);
        // The timeout extension asks for twice the tick, at once and again while waiting.
        for (int i = 0; i < 2; ++i) {
            auto ext = l.receive();
            ASSERT_TRUE(ext.has_value());
            EXPECT_EQ(*ext, "EXTEND_TIMEOUT_USEC=200000");
        }
        EXPECT_TRUE(second.wait_stderr(waiting));

        first.signal(SIGTERM);
        EXPECT_EQ(first.wait_exit(), 0);

        // Further extensions may come until the office is free; then READY.
        std::optional<std::string> msg;
        // How many extensions arrive depends on how long the first server takes to close, so they
        // are skipped and not counted. The loop ends at the first other message, which is checked
        // further down.
        do {
            msg = l.receive();
            ASSERT_TRUE(msg.has_value()) << second.err();
        } while (*msg == "EXTEND_TIMEOUT_USEC=200000");
        // Waiting for the line end makes sure the whole ready line is there before the port is cut
        // out of it.
        ASSERT_TRUE(second.wait_stdout("\n"));
        auto ready = second.out();
        // The key with its quotes and colon is 11 characters long, so the text starts at the
        // number; cutting at the next comma leaves it alone. From {"httpPort":3883,"wsPort":8080
        // this yields 3883.
        auto port = ready.substr(ready.find("\"httpPort\":") + 11);
        port = port.substr(0, port.find(','));
        EXPECT_EQ(*msg, "READY=1\nSTATUS=Serving Office on port " + port);
        EXPECT_EQ(lines_of(second.err()).size() > 0, true);
        // stderr is read apart from stdout: wait for the line rather than look for it
        EXPECT_TRUE(second.wait_stderr("The office is free. Opening it."));
        // One announcement only.
        auto err = second.err();
        // The first and the last place of the text are the same when it occurs once. That it
        // occurs at all was checked above.
        EXPECT_EQ(err.find(waiting), err.rfind(waiting));

        second.signal(SIGTERM);
        auto stopping = l.receive();
        ASSERT_TRUE(stopping.has_value());
        EXPECT_EQ(*stopping, "STOPPING=1");
        EXPECT_EQ(second.wait_exit(), 0);
        // The process has exited by now, so whatever it sent is already queued and a short wait is
        // enough to show that nothing follows STOPPING=1.
        EXPECT_FALSE(l.receive(200ms).has_value());
        fs::remove_all(root);
    }
}

// A stop request during the wait counts as a normal end: status 0, no ready line, and no
// STOPPING=1, as the server never announced READY.
TEST(ServerProcessWait, SignalWhileWaitingStopsBeforeOpening) {
    auto root = fresh_dir("wait-stop");
    auto office = root / "office";
    auto web = make_web_root(root / "web");
    Process first(server_program(), serve_args(office, web));
    ASSERT_TRUE(first.wait_stdout("VANTRY_HOST_SERVICES_READY")) << first.err();

    NotifyListener l(socket_name("wait-stop"));
    Process second(server_program(), serve_args(office, web, {"--wait"}), {{"NOTIFY_SOCKET", l.name()}});
    // The signal may go out only once the server is known to be waiting; sent earlier, it would
    // test the start of the process instead.
    ASSERT_TRUE(second.wait_stderr("Waiting for this office"));
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_NE(second.err().find("SIGTERM: stopping."), std::string::npos);
    EXPECT_NE(second.err().find("Stopped before the office opened."), std::string::npos);
    EXPECT_EQ(second.out(), "");
    // STATUS and one extension (default 30 s tick: 60000000), and no STOPPING=1.
    EXPECT_TRUE(l.receive()->starts_with("STATUS=Waiting for this office"));
    EXPECT_EQ(*l.receive(), "EXTEND_TIMEOUT_USEC=60000000");
    // The messages are read after the process has ended. They stay queued in the listener's socket
    // until then, so none is lost and no later one can come.
    EXPECT_FALSE(l.receive(200ms).has_value());

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    fs::remove_all(root);
}

// The server is given a socket name that nobody listens on. It must serve and stop with status 0
// all the same, and the failed sends appear in its log only when debug output is on for the notify
// target.
TEST(ServerProcessWait, NotificationsThatCannotBeDeliveredShowAtDebugOnly) {
    auto root = fresh_dir("nowhere");
    auto web = make_web_root(root / "web");
    // Both rounds use the same office, so the second opens what the first created and closed.
    for (bool debug : {false, true}) {
        Process::EnvChanges env = {{"NOTIFY_SOCKET", socket_name("nobody")}};
        // Info for everything, debug for the one target, so no other debug lines are turned on.
        if (debug) env["VANTRY_LOG"] = "info,vantry_host::server::notify=debug";
        Process p(server_program(), serve_args(root / "office", web), env);
        ASSERT_TRUE(p.wait_stdout("\n")) << p.err();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(), 0);
        auto err = p.err();
        bool shown = err.find("sd_notify READY=1\nSTATUS=Serving Office on port") != std::string::npos;
        // Comparing with `debug` checks both directions: the line must be there with debug on and
        // must be absent without it.
        EXPECT_EQ(shown, debug) << err;
        EXPECT_EQ(err.find("sd_notify STOPPING=1 not delivered: ") != std::string::npos, debug) << err;
    }
    fs::remove_all(root);
}

// A server started with --restart-on-update watches its own program file. When that changes, it
// closes the office in good order and exits with 75, which sets this end apart from the 0 of a
// stop by signal.
TEST(ServerProcessWait, ChangedProgramFileRestartsWith75) {
    auto root = fresh_dir("restart");
    auto web = make_web_root(root / "web");
    // A copy of its own, so touching it affects no other test.
    auto program = root / "bin" / "vantry-server";
    fs::create_directories(program.parent_path());
    fs::copy_file(server_program(), program);
    Process p(program, serve_args(root / "office", web, {"--restart-on-update"}),
              {{"VANTRY_SERVER_TEST_TICK_MS", "100"}});
    ASSERT_TRUE(p.wait_stdout("\n")) << p.err();
    // A new modification time is enough.
    struct utimbuf times {1000000000, 1000000000};
    // The time set lies in 2001, before that of the fresh copy. An older file therefore counts as
    // changed too: what matters is that the time differs, not that it is newer.
    ASSERT_EQ(::utime(program.c_str(), &times), 0);
    EXPECT_EQ(p.wait_exit(), 75) << p.err();
    auto err = p.err();
    auto changed = err.find("The program file changed. Restarting.");
    EXPECT_NE(changed, std::string::npos) << err;
    EXPECT_LT(changed, err.find("Stopped. The office is closed."));
    fs::remove_all(root);
}

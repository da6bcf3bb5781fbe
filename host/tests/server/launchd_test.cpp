/*
 * Tests the launchd service code against a ServicePlatform whose paths lie in a temporary
 * directory and whose tools are small shell scripts. Each script logs its call, so a test can
 * compare the printed messages as well as the exact tools run and their order. A second fixture
 * adds an account, a home and fixed lookups, which lets a whole install run from start to finish.
 * Health checks talk to a loopback listener on its own thread. Tests change single platform fields
 * between steps, so later steps in a test depend on what earlier ones left there.
 */
#include "server/launchd/launchd.hpp"
#include "server/launchd/service_cmd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace vantry_server;
using namespace vantry_server::launchd;

namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The unnamed stream is closed at the end of its statement, so the text is on disk before the mode
// changes and before anyone runs the file. Linux refuses to execute a file that is still open for
// writing. The mode is replaced, not added to, and comes out as 0744.
void spit(const fs::path& p, std::string_view text, bool executable = false) {
    std::ofstream(p, std::ios::binary) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A temporary directory with stand-in tools that log how they were called.
class ServiceFixture : public ::testing::Test {
protected:
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    // The owner ids are those of the test process, so giving files to that owner does not need
    // root.
    void SetUp() override {
        char tmpl[] = "/tmp/vantry-launchd-XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root / "LaunchDaemons");
        // This must be set before the first call to tool(), which writes the log path into the
        // script.
        calls = root / "calls.log";
        platform.launchctl = tool("launchctl", "exit 0");
        platform.plutil = tool("plutil", "exit 0");
        platform.property_list = root / "LaunchDaemons" / "it.vtry.server.plist";
        platform.applications = root / "Applications";
        platform.owner_uid = ::getuid();
        platform.owner_gid = ::getgid();
        platform.probe_port = unused_port();
    }
    void TearDown() override { fs::remove_all(root); }

    // A shell script that appends its name and arguments to the call log, then runs `body`.
    fs::path tool(const std::string& name, const std::string& body) {
        // Calling this again with the same name replaces the script but keeps the log, so a test
        // can change a tool's behaviour halfway through. The call is logged before the body runs,
        // which means a body ending in "exit 3" still leaves its line. Only the short name is
        // logged, as in "launchctl print system/it.vtry.server".
        auto path = root / name;
        spit(path,
             "#!/bin/sh\nprintf '%s' '" + name + "' >> '" + calls.string() +
                 "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + calls.string() +
                 "'; done\necho >> '" + calls.string() + "'\n" + body + "\n",
             true);
        return path;
    }

    // With sin_port left at 0 the kernel picks a free port, and getsockname reads back which one.
    // The socket is closed without ever listening, so the caller gets only the number.
    static std::uint16_t unused_port() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(s);
        return ntohs(a.sin_port);
    }

    // The first tool call creates the log, so a missing file means that no tool has run.
    std::string call_log() { return fs::exists(calls) ? slurp(calls) : std::string(); }

    // The office path holds a space, an ampersand and angle brackets, so tests that render this
    // spec go through the XML escaping too.
    ServiceSpec spec(bool create = false) {
        return ServiceSpec{"/Applications/Vantry.app/Contents/MacOS/vantry-server", "organizer",
                           "/Users/organizer/Offices/Main & <Co>", "/Users/organizer/Library/Logs/it.vtry.desktop",
                           create};
    }

    fs::path root, calls;
    ServicePlatform platform;
};

// Runs `fn` with stdout captured.
template <typename F>
std::string capture_stdout(F&& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

TEST(PropertyList, RendersArgumentsEscapedAndParsesWithRealParsers) {
    // The office path contains text that already looks escaped. Its "&lt;" has to become
    // "&amp;lt;", or a parser would hand the service a path with "<" in it.
    ServiceSpec spec{"/Applications/Vantry.app/Contents/MacOS/vantry-server", "o'brien \"quoted\"",
                     "/Users/o/A&B <x> &lt;", "/Users/o/Library/Logs/it.vtry.desktop", true};
    const auto text = render_property_list(spec);
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                                 "\"-//Apple//DTD PLIST 1.0//EN\""));
    EXPECT_TRUE(text.ends_with("</dict>\n</plist>\n"));
    EXPECT_NE(text.find("    <string>/Users/o/A&amp;B &lt;x&gt; &amp;lt;</string>\n"), std::string::npos);
    EXPECT_NE(text.find("  <string>o'brien \"quoted\"</string>\n"), std::string::npos);
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    EXPECT_EQ(read_service_program(text), spec.program.string());

    char tmpl[] = "/tmp/vantry-plist-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    spit(dir / "p.plist", text);
    // Python's plistlib gives a second opinion that does not share code with the renderer. The key
    // list is sorted so that the comparison does not depend on the order in the file.
    spit(dir / "check.py",
         "import plistlib,sys,json\n"
         "d=plistlib.load(open(sys.argv[1],'rb'))\n"
         "print(json.dumps([d['Label'],d['ProgramArguments'],d['UserName'],d['KeepAlive'],d['ExitTimeOut'],"
         "d['AssociatedBundleIdentifiers'],d['StandardErrorPath'],sorted(d.keys())]))\n");
    // The paths go to the shell unquoted, which works because the mkdtemp name and the fixed file
    // names hold no spaces or shell characters.
    const std::string cmd = "python3 " + (dir / "check.py").string() + " " + (dir / "p.plist").string() +
                            " > " + (dir / "out.json").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // SuccessfulExit false makes launchd start the job again only after an unsuccessful exit.
    // ExitTimeOut gives it 30 seconds between SIGTERM and SIGKILL.
    EXPECT_EQ(slurp(dir / "out.json"),
              "[\"it.vtry.server\", [\"/Applications/Vantry.app/Contents/MacOS/vantry-server\", \"serve\", "
              "\"--office\", \"/Users/o/A&B <x> &lt;\", \"--create\", \"--wait\", \"--log-file\", "
              "\"/Users/o/Library/Logs/it.vtry.desktop/vantry-server.log\", \"--restart-on-update\"], "
              "\"o'brien \\\"quoted\\\"\", {\"SuccessfulExit\": false}, 30, [\"it.vtry.desktop\"], "
              "\"/Users/o/Library/Logs/it.vtry.desktop/vantry-server.stderr.log\", "
              "[\"AssociatedBundleIdentifiers\", \"ExitTimeOut\", \"KeepAlive\", \"Label\", "
              "\"ProgramArguments\", \"StandardErrorPath\", \"UserName\"]]\n");
    EXPECT_EQ(std::system(("xmllint --noout " + (dir / "p.plist").string()).c_str()), 0);
    fs::remove_all(dir);

    spec.create = false;
    // With --create there are nine arguments, counting the program itself; clearing the flag drops
    // just that one.
    EXPECT_EQ(program_arguments(spec).size(), 8u);
}

TEST(PropertyList, ReadServiceProgramCases) {
    // The reader takes the first string after the ProgramArguments key, ignores strings before it,
    // and needs the closing tag. Entities are decoded once only: "&amp;lt;" gives "&lt;" and not
    // "<".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"<dict></dict>", std::nullopt},
        {"<key>ProgramArguments</key><array></array>", std::nullopt},
        {"<key>ProgramArguments</key><array><string>/a", std::nullopt},
        {"<key>ProgramArguments</key>\n<array>\n<string>/a &amp;lt; &lt;b&gt;</string>", "/a &lt; <b>"},
        {"<string>/first</string><key>ProgramArguments</key><string>/second</string>", "/second"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_service_program(text), expected) << text;
}

TEST_F(ServiceFixture, WritesWithFinalModeBeforeRenameAndKeepsOldFileOnFailedLint) {
    ASSERT_TRUE(write_property_list(platform, spec()));
    struct stat st{};
    ASSERT_EQ(::stat(platform.property_list.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison. launchd refuses a
    // property list that group or others can write to, so the mode matters as much as the content.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(slurp(platform.property_list), render_property_list(spec()));
    // The lint ran on the file before it was moved into place.
    EXPECT_EQ(call_log(), "plutil -lint " + platform.property_list.string() + ".tmp\n");

    const auto before = slurp(platform.property_list);
    // In the script $2 is the path being checked, which ends in ".tmp". The expected message names
    // the final path instead, because the temporary file is gone by the time anyone reads it.
    // Passing spec(true) makes the new text differ from the installed one, so an overwrite would
    // show in the comparison below.
    platform.plutil = tool("plutil", "echo \"$2: Encountered unknown tag\"; exit 1");
    auto failed = write_property_list(platform, spec(true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, kExitFailure);
    EXPECT_EQ(failed.error().message, platform.property_list.string() + ": Encountered unknown tag");
    EXPECT_EQ(slurp(platform.property_list), before);
    EXPECT_FALSE(fs::exists(platform.property_list.string() + ".tmp"));

    platform.plutil = root / "no-such-plutil";
    failed = write_property_list(platform, spec());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Cannot run plutil: No such file or directory.");
}

TEST_F(ServiceFixture, LaunchctlOutcomes) {
    // A failed command reports its trimmed stderr, and what it wrote to stdout is left out. When
    // stderr is empty the message simply ends after the colon and space.
    platform.launchctl = tool("launchctl", "echo out; echo '  went wrong  ' >&2; exit 3");
    auto r = run_launchctl(platform, {"print", "system/it.vtry.server"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "launchctl print system/it.vtry.server failed: went wrong");

    platform.launchctl = tool("launchctl", "exit 1");
    EXPECT_EQ(run_launchctl(platform, {"kill", "SIGTERM", "x"}).error(), "launchctl kill SIGTERM x failed: ");

    platform.launchctl = tool("launchctl", "printf ' ok \\n'");
    // On success the output comes back untouched, spaces and newline included; trimming applies to
    // error text only.
    EXPECT_EQ(run_launchctl(platform, {"print"}).value(), " ok \n");

    platform.launchctl = root / "missing";
    EXPECT_EQ(run_launchctl(platform, {"print"}).error(), "Cannot run launchctl: No such file or directory.");
}

TEST_F(ServiceFixture, ControlCommandsNeedRootAndCallLaunchctl) {
    // The user id comes through a replaceable hook, so the root check can be tested both ways
    // whoever runs the tests.
    platform.effective_uid = [] { return 501u; };
    for (auto* command : {&launchd_start, &launchd_stop, &launchd_restart, &launchd_uninstall}) {
        auto r = command(platform);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Run this with sudo.");
        EXPECT_EQ(r.error().status, kExitUserAction);
    }
    // An empty log shows that the refusal came before any tool was run.
    EXPECT_EQ(call_log(), "");

    platform.effective_uid = [] { return 0u; };
    // ASSERT_TRUE returns from the function around it, which here is the lambda. A failure
    // therefore still lets capture_stdout end the capture, and the test goes on.
    EXPECT_EQ(capture_stdout([&] { ASSERT_TRUE(launchd_start(platform)); }), "Started.\n");
    EXPECT_EQ(capture_stdout([&] { ASSERT_TRUE(launchd_restart(platform)); }), "Restarted.\n");
    EXPECT_EQ(capture_stdout([&] { ASSERT_TRUE(launchd_stop(platform)); }),
              "Stopped. It starts again at the next boot, or with: sudo vantry-server service start\n");
    // The -k flag makes kickstart kill a running instance before starting it again. Stopping sends
    // SIGTERM and leaves the job loaded; since the property list restarts only after an
    // unsuccessful exit, a server that exits with 0 stays down.
    EXPECT_EQ(call_log(),
              "launchctl kickstart system/it.vtry.server\nlaunchctl kickstart -k system/it.vtry.server\n"
              "launchctl kill SIGTERM system/it.vtry.server\n");

    platform.launchctl = tool("launchctl", "echo 'Could not find service' >&2; exit 113");
    auto stopped = launchd_stop(platform);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().status, kExitFailure);
    EXPECT_EQ(stopped.error().message,
              "launchctl kill SIGTERM system/it.vtry.server failed: Could not find service");

    // Uninstall ignores a failed bootout and is quiet about a missing file.
    spit(platform.property_list, "x");
    EXPECT_EQ(capture_stdout([&] { ASSERT_TRUE(launchd_uninstall(platform)); }),
              "Removed " + platform.property_list.string() + ". The office and the logs stay where they are.\n");
    EXPECT_FALSE(fs::exists(platform.property_list));
    EXPECT_EQ(capture_stdout([&] { ASSERT_TRUE(launchd_uninstall(platform)); }), "No service is installed.\n");
}

TEST_F(ServiceFixture, StatusReports) {
    // Nothing installed: neither launchctl nor the port is contacted.
    EXPECT_EQ(capture_stdout([&] { ASSERT_TRUE(launchd_status(platform)); }), "No service is installed.\n");
    EXPECT_EQ(call_log(), "");

    // The program path is read back from the installed file and then looked up on disk. Here it
    // points at nothing, so the report opens with advice to uninstall and still goes on to the
    // state and the port.
    ServiceSpec gone = spec();
    gone.program = root / "moved-away";
    spit(platform.property_list, render_property_list(gone));
    platform.launchctl = tool("launchctl", "exit 113");
    EXPECT_EQ(capture_stdout([&] { ASSERT_TRUE(launchd_status(platform)); }),
              "The service names " + gone.program.string() +
                  ", which is gone: Vantry was moved or deleted. Remove the service with: sudo "
                  "vantry-server service uninstall\nState: installed, not loaded\nPort " +
                  std::to_string(platform.probe_port) + ": not answering\n");

    ServiceSpec here = spec();
    // The path only has to exist, so that the "which is gone" lines stay out of the outputs
    // compared below.
    here.program = platform.launchctl;  // any regular file
    spit(platform.property_list, render_property_list(here));
    // The first script has tabs, a carriage return and two state lines, of which the first counts.
    // In the second, "abc" is passed over as a process number and "+77" is read as 77. The third
    // has no state line and a process number beyond 32 bits, so neither appears, while the exit
    // text is kept whole. A script without an exit code gets no "Last exit" line.
    const std::pair<std::string, std::string> outputs[] = {
        {"printf '\\tstate = running\\r\\n\\tpid = 412\\n\\tstate = waiting\\n\\tlast exit code = 0\\n'",
         "State: running (process 412)\nLast exit: 0\n"},
        {"printf 'state = running\\npid = abc\\npid = +77\\n'", "State: running (process 77)\n"},
        {"printf 'pid = 99999999999\\nlast exit code = 75: EX_TEMPFAIL'", "State: unknown\nLast exit: 75: EX_TEMPFAIL\n"},
    };
    for (const auto& [script, lines] : outputs) {
        platform.launchctl = tool("launchctl", script);
        here.program = platform.launchctl;
        spit(platform.property_list, render_property_list(here));
        EXPECT_EQ(capture_stdout([&] { ASSERT_TRUE(launchd_status(platform)); }),
                  lines + "Port " + std::to_string(platform.probe_port) + ": not answering\n");
    }
}

// A loopback listener that answers each connection with a fixed reply.
struct Responder {
    // The socket is listening and the port is known before the thread starts, so a client may
    // connect as soon as the constructor returns and waits in the backlog until accept picks it
    // up.
    explicit Responder(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                // This is the thread's only way out: accept fails once the destructor has shut the
                // listening socket down.
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buf[512];
                std::string got;
                // A request may arrive in several pieces, so reading goes on until the blank line
                // that ends the headers, or until the peer closes.
                while (got.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    got.append(buf, static_cast<size_t>(n));
                }
                // Stored before the reply is sent, so a client that has read the answer can rely
                // on the request being here. Each connection replaces the one before.
                request = got;
                ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // The shutdown wakes a thread blocked in accept, which lets the join finish. Without the join,
    // destroying a running std::thread would terminate the test program.
    ~Responder() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port = 0;
    std::string request;

private:
    std::string reply_;
    int fd_ = -1;
    std::thread thread_;
};

TEST_F(ServiceFixture, HealthProbe) {
    // Healthy takes both HTTP/1.1 and status 200. The last reply stops in the middle of the status
    // code and counts as unhealthy.
    const std::pair<std::string, bool> replies[] = {
        {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\n\r\n", false},
        {"HTTP/1.1 204 No Content\r\n\r\n", false},
        {"HTTP/1.1 2", false},
    };
    for (const auto& [reply, healthy] : replies) {
        Responder responder(reply);
        platform.probe_port = responder.port;
        // A wait of 0 must still make one attempt, or the healthy reply would go unseen.
        EXPECT_EQ(probe_service_health(platform, 0), healthy) << reply;
        if (healthy) {
            EXPECT_EQ(responder.request, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(responder.port) + "\r\nConnection: close\r\n\r\n");
        }
    }
    // Nothing listening: attempts at about 0, 0.5 and 1 s, then false.
    platform.probe_port = unused_port();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_service_health(platform, 1));
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(ServicePlaces, ProtectedPlaces) {
    // Matching goes by whole path components: "Desktop" counts but "DesktopStuff" does not, and
    // the folder itself counts as well as anything below it. The returned text is worded to fit
    // into the note that install prints, as in "the office is in Documents".
    const std::tuple<const char*, std::optional<std::string>> cases[] = {
        {"/Volumes/Backup/office", "an external volume"},
        {"/Users/o/Desktop/office", "Desktop"},
        {"/Users/o/Documents", "Documents"},
        {"/Users/o/Downloads/x/y", "Downloads"},
        {"/Users/o/DesktopStuff/office", std::nullopt},
        {"/VolumesX/office", std::nullopt},
        {"/Users/o/Library/Application Support/it.vtry.desktop", std::nullopt},
    };
    for (const auto& [office, place] : cases) EXPECT_EQ(protected_place_of(office, "/Users/o"), place) << office;
}


// Install runs against a scratch account whose home is in the fixture.
Account g_account;
// A free function has no state of its own, so it returns whatever account the fixture last stored
// in g_account. The name root is known too, which keeps the refusal to serve as root apart from an
// unknown account.
std::optional<Account> fake_lookup(std::string_view name) {
    if (name == g_account.name) return g_account;
    if (name == "root") return Account{"root", "/root", 0, 0};
    return std::nullopt;
}
// Stands for a run without sudo, after which install falls back on the USER variable.
std::optional<Account> no_sudo_caller() { return std::nullopt; }
std::optional<Account> sudo_caller_is_account() { return g_account; }
std::vector<std::string> fixed_lan() { return {"192.168.1.20", "10.0.0.5"}; }

// Prepares the platform so that launchd_install gets through to the end by default. Each test then
// changes only the fields it is about.
class InstallFixture : public ServiceFixture {
protected:
    void SetUp() override {
        // The base class has to go first, because it creates the directory and the log path that
        // home and tool() build on.
        ServiceFixture::SetUp();
        home = root / "home";
        fs::create_directories(home);
        // As root the account gets ids of its own, as a real service account would.
        const bool root_user = ::geteuid() == 0;
        // Without root, files can only be given to the current user, so the account then shares
        // the ids of the test process.
        g_account = Account{"organizer", home, root_user ? 4242u : ::getuid(), root_user ? 4242u : ::getgid()};
        platform.lookup_account = &fake_lookup;
        platform.sudo_caller = &sudo_caller_is_account;
        platform.lan_ipv4 = &fixed_lan;
        platform.mdns_host_name = "vantry-host.local";
        // These two outputs make install print its FileVault and firewall notes.
        platform.fdesetup = tool("fdesetup", "echo 'FileVault is On.'");
        platform.socketfilterfw = tool("socketfilterfw", "echo 'Firewall is enabled. (State = 1)'");
        // Install insists that its own executable lies in the applications directory. The running
        // program is the test binary, so its directory takes that part.
        platform.applications = fs::canonical("/proc/self/exe").parent_path();
        platform.effective_uid = [] { return 0u; };
        ::unsetenv("USER");
    }
    struct Outcome {
        std::expected<void, CommandError> result;
        std::string out, err;
    };
    // Both captures end before anything is asserted, so a failing install cannot leave the output
    // of later tests swallowed.
    Outcome install(ServiceInstallArgs args) {
        Outcome o;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        o.result = launchd_install(args, platform);
        o.out = testing::internal::GetCapturedStdout();
        o.err = testing::internal::GetCapturedStderr();
        return o;
    }
    fs::path home;
};

TEST_F(InstallFixture, RefusalsBeforeAnythingIsWritten) {
    // The setup runs inside the loop and not while the table is built, since each one changes the
    // shared platform or the environment.
    struct Case {
        std::function<void()> setup;
        ServiceInstallArgs args;
        int status;
        std::string message;
    };
    const auto office = root / "office";
    const Case cases[] = {
        {[&] { platform.effective_uid = [] { return 501u; }; }, {std::nullopt, office, true, false}, kExitUserAction,
         "Run this with sudo. The service is a LaunchDaemon and only root can install one."},
        {[] {}, {"nobody-here", office, true, false}, kExitBadData, "There is no account called nobody-here."},
        {[&] { platform.sudo_caller = &no_sudo_caller; }, {std::nullopt, office, true, false}, kExitUserAction,
         "Name the account to serve as with --user."},
        {[&] {
             // With no sudo caller the account name comes from USER, so this reaches the refusal
             // of root without --user being given.
             platform.sudo_caller = &no_sudo_caller;
             ::setenv("USER", "root", 1);
         },
         {std::nullopt, office, true, false}, kExitUserAction,
         "The service does not run as root. Name an account with --user."},
        {[&] { spit(root / "file", "x"); }, {std::nullopt, root / "file", true, false}, kExitBadData,
         (root / "file").string() + " holds files and no office. Name an office with --office."},
        {[] {}, {std::nullopt, root / "bad\nname", true, false}, kExitBadData,
         (root / "bad\nname").string() +
             " holds control characters or bytes that are not UTF-8, which the service cannot be given. Rename it "
             "first."},
        {[&] { platform.applications = root / "Applications"; }, {std::nullopt, office, true, false}, kExitBadData,
         fs::canonical("/proc/self/exe").string() + " is not in " + (root / "Applications").string() +
             ". Move Vantry to Applications first."},
    };
    // Every case starts from this copy, so that one case's changes do not decide the outcome of
    // the next.
    const auto defaults = platform;
    for (const auto& c : cases) {
        platform = defaults;
        c.setup();
        auto o = install(c.args);
        ASSERT_FALSE(o.result) << c.message;
        EXPECT_EQ(o.result.error().status, c.status);
        EXPECT_EQ(o.result.error().message, c.message);
        EXPECT_FALSE(fs::exists(platform.property_list));
        EXPECT_EQ(call_log(), "");
        ::unsetenv("USER");
    }
}

TEST_F(InstallFixture, DryRunPrintsThePropertyListOnly) {
    // A dry run needs neither root nor a program in the applications directory. The misplaced
    // program only earns a note on stderr, which leaves stdout as a pure property list that can be
    // redirected to a file.
    platform.effective_uid = [] { return 501u; };
    platform.sudo_caller = &no_sudo_caller;
    platform.applications = root / "Applications";
    ::setenv("USER", "organizer", 1);
    auto o = install({std::nullopt, fs::path("relative/office"), false, true});
    ::unsetenv("USER");
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_TRUE(o.err.starts_with("Note: " + fs::canonical("/proc/self/exe").string() + " is not in "));
    // A relative office is made absolute: launchd starts the service in /.
    ServiceSpec expected{fs::canonical("/proc/self/exe"), "organizer", fs::current_path() / "relative/office",
                         home / "Library/Logs/it.vtry.desktop", true};
    EXPECT_EQ(o.out, render_property_list(expected));
    EXPECT_FALSE(fs::exists(platform.property_list));
    EXPECT_EQ(call_log(), "");
}

TEST_F(InstallFixture, InstallsLoadsAndReportsServing) {
    // An office below Documents brings out the note about protected places. The office.json makes
    // it an existing office, so the name "Tenants" is shown and --create must be absent from the
    // property list.
    auto office = home / "Documents" / "office";
    fs::create_directories(office);
    spit(office / "office.json",
         R"({"office":1,"id":"abc","name":"Tenants","createdAt":1,"createdBy":"1.7.1"})");
    // Answers the health check that decides whether install reports "Serving".
    Responder responder("HTTP/1.1 200 OK\r\n\r\n");
    platform.probe_port = responder.port;
    auto o = install({std::nullopt, office, true, false});
    ASSERT_TRUE(o.result) << o.result.error().message;
    const std::string port = std::to_string(responder.port);
    EXPECT_EQ(o.out,
              "Vantry Server will serve this office from boot, as organizer:\n  Tenants\n  " + office.string() +
                  "\nNote: the office is in Documents, which macOS keeps a service out of. Give vantry-server Full "
                  "Disk Access in System Settings, or move the office.\nInstalled " +
                  platform.property_list.string() + ".\nServing. Devices on this network open:\n  http://192.168.1.20:" +
                  port + "\n  http://10.0.0.5:" + port + "\n  http://vantry-host.local:" + port +
                  "\nFileVault is on: after a power cut this Mac waits for someone to unlock it before the service "
                  "starts.\nThe firewall is on. If it blocks the service, allow it with:\n  sudo " +
                  platform.socketfilterfw.string() + " --add " + shell_quote(fs::read_symlink("/proc/self/exe").string()) +
                  "\nTo keep this Mac awake and starting again after a power cut, run:\n  sudo pmset -a sleep 0 womp 1 "
                  "autorestart 1\n");
    auto text = slurp(platform.property_list);
    EXPECT_EQ(text.find("--create"), std::string::npos);
    EXPECT_EQ(read_service_program(text), fs::canonical("/proc/self/exe").string());
    struct stat logs {};
    ASSERT_EQ(::stat((home / "Library/Logs/it.vtry.desktop").c_str(), &logs), 0);
    // The server runs as this account and not as root, so the log directory has to belong to the
    // account.
    EXPECT_EQ(logs.st_uid, g_account.uid);
    // The order matters: the file is checked before launchd sees it, and an older service is
    // unloaded first because launchd will not bootstrap a label that is already loaded. The
    // FileVault and firewall queries only feed the closing notes.
    EXPECT_EQ(call_log(), "plutil -lint " + platform.property_list.string() + ".tmp\nlaunchctl bootout system/it.vtry.server\n"
                          "launchctl bootstrap system " + platform.property_list.string() + "\nfdesetup status\n"
                          "socketfilterfw --getglobalstate\n");
}

TEST_F(InstallFixture, PlantedLinkInTheHomeIsNotFollowed) {
    // The home belongs to the account while an install runs as root. Following a link there would
    // create directories, and change their owner, outside the home.
    fs::create_directories(root / "victim");
    fs::create_directory_symlink(root / "victim", home / "Library");
    auto made = prepare_log_dir(home, home / "Library/Logs/it.vtry.desktop", ::getuid(), ::getgid());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().message.starts_with("Cannot create " + (home / "Library/Logs/it.vtry.desktop").string() + ": "));
    EXPECT_TRUE(fs::is_empty(root / "victim"));

    // This removes the link and not the directory it points to. With the link gone, the whole
    // chain from Library down has to be created.
    fs::remove(home / "Library");
    ASSERT_TRUE(prepare_log_dir(home, home / "Library/Logs/it.vtry.desktop", ::getuid(), ::getgid()));
    EXPECT_TRUE(fs::is_directory(home / "Library/Logs/it.vtry.desktop"));
}

TEST(InstallAnswers, ConfirmReadsOneLine) {
    // Surrounding spaces are ignored and a missing newline is accepted, but "YES" is not a yes. An
    // empty line and the end of input both mean no, and only the first line counts.
    const std::pair<std::string, bool> answers[] = {{"y\n", true},   {" yes \n", true}, {"Yes", true},
                                                    {"YES\n", false}, {"n\n", false},   {"\n", false},
                                                    {"", false},      {"yes\nno\n", true}};
    for (const auto& [input, yes] : answers) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The answer is small enough for the pipe's buffer, so writing before anyone reads does
        // not block. Closing the write end afterwards gives the empty case an end of input;
        // otherwise the read would wait forever.
        ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        // The question is read from standard input, so descriptor 0 is swapped for the pipe. It is
        // put back before the assertions, and a failed one cannot leave later tests reading from a
        // pipe.
        int saved = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        testing::internal::CaptureStdout();
        auto answer = confirm_install();
        auto prompt = testing::internal::GetCapturedStdout();
        ::dup2(saved, 0);
        ::close(saved);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, yes) << input;
        EXPECT_EQ(prompt, "Install the service? [y/N] ");
    }
}

TEST(InstallAnswers, ShellQuoting) {
    // A path of plain characters stays unquoted, and a space is enough to bring in single quotes.
    // A quote inside cannot be escaped there, so the string is closed, an escaped quote added and
    // the string reopened: it's becomes 'it'\''s'.
    EXPECT_EQ(shell_quote("/Applications/Vantry.app/Contents/MacOS/vantry-server"),
              "/Applications/Vantry.app/Contents/MacOS/vantry-server");
    EXPECT_EQ(shell_quote("/Users/o/My Apps/vantry-server"), "'/Users/o/My Apps/vantry-server'");
    EXPECT_EQ(shell_quote("/tmp/it's; rm -rf ~"), "'/tmp/it'\\''s; rm -rf ~'");
}

}  // namespace

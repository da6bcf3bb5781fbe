// vantry-server serve run as a process: ready line, health, stop signals,
// a held office, strict ports and the log forms.
#include "server_process_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/file.h>

#include <regex>

using namespace vantry_server::test;
namespace fs = std::filesystem;

namespace {

// Starts real server processes and checks what an outside observer sees: the ready line, HTTP
// answers, the lock file, log text and exit status. Tests that need a live server go through
// start, which takes the bound port from the ready line; they then send a signal and call
// wait_exit before judging the log. Tests that expect a refusal use run_server, which returns once
// the process has ended. An http_port of 0 in Served means no usable ready line came, so callers
// check it first.
struct Served {
    std::unique_ptr<Process> process;
    nlohmann::ordered_json ready;
    std::uint16_t http_port = 0;
};

// Port 0 lets the system pick free ports, so tests do not collide on fixed numbers. The
// --print-ready option is what makes start work, since start waits for that line and learns the
// real port from it.
std::vector<std::string> serve_args(const fs::path& office, const fs::path& web) {
    return {"serve", "--office", office.string(), "--create", "--web-root", web.string(),
            "--http-port", "0", "--ws-port", "0", "--no-mdns", "--print-ready"};
}

// Starts a serve and waits for its ready line.
Served start(const std::vector<std::string>& args, const Process::EnvChanges& env = {}) {
    Served s;
    s.process = std::make_unique<Process>(server_program(), args, env);
    EXPECT_TRUE(s.process->started());
    // The ready line is complete once a line end has arrived, so waiting for the line end keeps
    // half a JSON text from being parsed. On a timeout the failure is recorded but not fatal here;
    // the caller stops on http_port being 0.
    if (!s.process->wait_stdout("\n", 30s)) {
        ADD_FAILURE() << "no ready line; stderr:\n" << s.process->err();
        return s;
    }
    auto out = s.process->out();
    const std::string marker = "VANTRY_HOST_SERVICES_READY ";
    EXPECT_TRUE(out.starts_with(marker)) << out;
    if (out.starts_with(marker)) {
        // The marker with its trailing space is 27 characters long. With the line end at index 29,
        // the JSON text is 29 - 27 = 2 characters, as in {}. The ordered type keeps the keys in
        // the order they were printed, which the key check relies on.
        s.ready = nlohmann::ordered_json::parse(out.substr(marker.size(), out.find('\n') - marker.size()));
        s.http_port = s.ready["httpPort"].get<std::uint16_t>();
    }
    return s;
}

// True when nobody holds the office lock (a shared probe succeeds).
bool lock_is_free(const fs::path& office) {
    int fd = ::open((office / "office.lock").c_str(), O_RDONLY | O_CLOEXEC);
    // An office.lock that cannot be opened, for example because it does not exist, counts as free.
    if (fd < 0) return true;
    // LOCK_NB makes flock return at once instead of waiting for the holder. A shared request is
    // refused while another open of the file has an exclusive lock. If the probe does get the
    // lock, closing the descriptor gives it back.
    bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// text or JSON check in the caller.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(ServerProcessServe, ReadyLineHealthAndStopOnEachSignal) {
    // Each signal gets its own process and a newly made office, so nothing from the SIGTERM round
    // can help the SIGINT round to pass.
    for (int sig : {SIGTERM, SIGINT}) {
        auto root = fresh_dir("ready");
        auto office = root / "office";
        auto web = make_web_root(root / "web");
        auto s = start(serve_args(office, web));
        // A fatal check ends the test here; the Process destructor then kills and reaps a child
        // that is still running.
        ASSERT_TRUE(s.http_port != 0) << s.process->err();

        // Keys in their fixed order, the ports actually bound.
        std::vector<std::string> keys;
        for (auto& [k, v] : s.ready.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"httpPort", "wsPort", "wsUrl", "dataDir", "officeId", "officeName"}));
        auto ws_port = s.ready["wsPort"].get<int>();
        // The command line asked for port 0, so a nonzero value shows that the ready line reports
        // the port bound and not the one requested.
        EXPECT_NE(ws_port, 0);
        EXPECT_EQ(s.ready["wsUrl"], "ws://127.0.0.1:" + std::to_string(ws_port));
        EXPECT_EQ(s.ready["dataDir"], office.string());
        EXPECT_EQ(s.ready["officeName"], "Office");
        EXPECT_EQ(s.ready["officeId"].get<std::string>().size(), 10u);
        EXPECT_EQ(s.ready.dump().find(' '), std::string::npos);  // compact

        auto [status, body] = http_get(s.http_port, "/api/health");
        EXPECT_EQ(status, 200) << body;
        auto health = nlohmann::json::parse(body, nullptr, false);
        EXPECT_EQ(health["ok"], true) << body;
        EXPECT_EQ(health["httpPort"], s.http_port);
        // The expected body is the text that make_web_root wrote to 200.html. In spite of that
        // file's name, the page must be sent with status 404.
        auto [nf_status, nf_body] = http_get(s.http_port, "/no/such/page");
        EXPECT_EQ(nf_status, 404);
        EXPECT_NE(nf_body.find("not found page"), std::string::npos);

        // The holder names a server and its HTTP port.
        auto holder = nlohmann::json::parse(read_file(office / "office.lock"));
        EXPECT_EQ(holder["kind"], "server");
        EXPECT_EQ(holder["httpPort"], s.http_port);
        EXPECT_FALSE(lock_is_free(office));

        s.process->signal(sig);
        // The log is read after wait_exit because that call joins the reader threads; an earlier
        // copy could lack the last lines.
        EXPECT_EQ(s.process->wait_exit(), 0) << s.process->err();
        auto err = s.process->err();
        std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        auto stopping = err.find(name + ": stopping.");
        auto stopped = err.find("Stopped. The office is closed.");
        EXPECT_NE(stopping, std::string::npos) << err;
        EXPECT_NE(stopped, std::string::npos) << err;
        // Both values are offsets into the same text, so the smaller one was printed first.
        EXPECT_LT(stopping, stopped);
        EXPECT_TRUE(lock_is_free(office));
        // Exactly one line on standard output.
        EXPECT_EQ(lines_of(s.process->out()).size(), 1u);
        // Lines carry a UTC timestamp and a padded level.
        std::regex line(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z (INFO |WARN |ERROR|DEBUG|TRACE) .*)");
        // Levels are padded to five characters and followed by one space, so INFO has two spaces
        // before its message and ERROR has one. The pattern must match the whole line, so a stray
        // unformatted line on stderr fails the test.
        for (const auto& l : lines_of(err)) EXPECT_TRUE(std::regex_match(l, line)) << l;
        fs::remove_all(root);
    }
}

TEST(ServerProcessServe, SecondServeOfTheSameOfficeIsLockedOut) {
    auto root = fresh_dir("locked");
    auto office = root / "office";
    auto web = make_web_root(root / "web");
    auto first = start(serve_args(office, web));
    // The first server must be ready before the second one starts, otherwise the two would race
    // for the lock and either could win.
    ASSERT_NE(first.http_port, 0);

    // With the log on stderr the message comes once, as a log line.
    auto second = run_server(serve_args(office, web));
    EXPECT_EQ(second.status, 2);
    // The options include --print-ready, so empty output shows that the second server never
    // announced itself as ready.
    EXPECT_EQ(second.out, "");
    auto lines = lines_of(second.err);
    std::size_t marked = 0;
    for (const auto& l : lines)
        if (l.find("VANTRY_HOST_SERVICES_LOCKED") != std::string::npos) {
            ++marked;
            // The message must carry the process id of the first server, which proves that it
            // names the real holder. The text after "on" is left unchecked up to the fixed ending.
            EXPECT_NE(l.find(" ERROR VANTRY_HOST_SERVICES_LOCKED This office is open in another Vantry (process " +
                             std::to_string(first.process->pid()) + " on "),
                      std::string::npos)
                << l;
            EXPECT_TRUE(l.ends_with("). Stop it first, or pass --wait.")) << l;
        }
    EXPECT_EQ(marked, 1u) << second.err;
    // Without --wait the second server has to give up at once and must not report that it is
    // waiting.
    EXPECT_EQ(second.err.find("Waiting"), std::string::npos);

    // With the log filter off: the bare line, once.
    auto bare = run_server(serve_args(office, web), {{"VANTRY_LOG", "off"}});
    // Turning the log off must not hide the reason for the failure: the message still arrives,
    // without timestamp and level, and the status stays 2.
    EXPECT_EQ(bare.status, 2);
    ASSERT_EQ(lines_of(bare.err).size(), 1u) << bare.err;
    EXPECT_TRUE(bare.err.starts_with("VANTRY_HOST_SERVICES_LOCKED This office is open in another Vantry"));

    first.process->signal(SIGTERM);
    EXPECT_EQ(first.process->wait_exit(), 0);
    fs::remove_all(root);
}

TEST(ServerProcessServe, TakenPortEndsWith69AndFreesTheOffice) {
    auto root = fresh_dir("ports");
    auto web = make_web_root(root / "web");
    struct Case {
        bool take_http, take_ws;
        std::string option;
    };
    // When both ports are taken, the error is expected to name the WebSocket port. The third case
    // fixes that order of reporting.
    for (const auto& c : std::vector<Case>{{true, false, "--http-port"}, {false, true, "--ws-port"}, {true, true, "--ws-port"}}) {
        // The take_http digit keeps the two --ws-port cases apart: they use office---ws-port0 and
        // office---ws-port1, so no case opens an office left by another.
        auto office = root / ("office-" + c.option + std::to_string(c.take_http));
        TakenPort http, ws;
        TakenPort free_http_reserve, free_ws_reserve;  // ports we know were free a moment ago
        // A port that is not meant to clash is passed as 0, so the failure can come only from the
        // one that is held. The holders live until the end of the loop body and keep their ports
        // bound throughout the run.
        std::uint16_t http_port = c.take_http ? http.port() : 0;
        std::uint16_t ws_port = c.take_ws ? ws.port() : 0;
        std::vector<std::string> args = {"serve", "--office", office.string(), "--create", "--web-root", web.string(),
                                         "--http-port", std::to_string(http_port), "--ws-port", std::to_string(ws_port),
                                         "--no-mdns"};
        auto r = run_server(args);
        EXPECT_EQ(r.status, 69) << r.err;
        std::uint16_t named = c.option == "--ws-port" ? ws.port() : http.port();
        std::string want = "Port " + std::to_string(named) + " is in use. Stop what is using it, or pass " + c.option + ".";
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
        // The port message has to be the last line on stderr, so that it is not buried under
        // shutdown messages.
        EXPECT_EQ(lines_of(r.err).back().find(want) != std::string::npos, true);
        EXPECT_TRUE(lock_is_free(office));
    }
    fs::remove_all(root);
}

TEST(ServerProcessServe, FailureWithLogFileGoesToTheFileAndOnceToStderr) {
    auto root = fresh_dir("logfile-fail");
    auto web = make_web_root(root / "web");
    TakenPort http;
    // Neither logs nor deep exists yet, so the server has to create the parent directories before
    // it can write the log.
    auto log = root / "logs" / "deep" / "server.log";
    auto r = run_server({"serve", "--office", (root / "office").string(), "--create", "--web-root", web.string(),
                         "--http-port", std::to_string(http.port()), "--ws-port", "0", "--no-mdns",
                         "--log-file", log.string()});
    EXPECT_EQ(r.status, 69);
    std::string want = "Port " + std::to_string(http.port()) + " is in use. Stop what is using it, or pass --http-port.";
    // The comparison is exact: stderr holds the bare message once, with no timestamp or level,
    // while the same message in the file has the usual log form.
    EXPECT_EQ(r.err, want + "\n");
    auto text = read_file(log);
    EXPECT_NE(text.find(" ERROR " + want + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" INFO  Vantry Server 1.7.1 opening "), std::string::npos) << text;
    fs::remove_all(root);
}

TEST(ServerProcessServe, LogFileRotatesAtFiveMillionBytes) {
    auto root = fresh_dir("rotate");
    auto web = make_web_root(root / "web");
    auto log = root / "server.log";
    // This leaves room for ten bytes below five million. A timestamp alone takes 20, so the first
    // log line would pass the limit at 5,000,010 or more. The temporary stream closes at the end
    // of the statement, which puts the bytes on disk before the server starts.
    std::ofstream(log, std::ios::binary) << std::string(4'999'990, 'x');
    auto args = serve_args(root / "office", web);
    args.push_back("--log-file");
    args.push_back(log.string());
    auto s = start(args);
    ASSERT_NE(s.http_port, 0);
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait_exit(), 0);
    // An unchanged size shows that the old file was moved aside whole, before any new line was
    // added to it.
    EXPECT_EQ(fs::file_size(root / "server.log.1"), 4'999'990u);
    auto text = read_file(log);
    EXPECT_NE(text.find("Vantry Server 1.7.1 opening"), std::string::npos);
    EXPECT_NE(text.find("Stopped. The office is closed."), std::string::npos);
    EXPECT_EQ(s.process->err(), "");  // everything went to the file
    fs::remove_all(root);
}

TEST(ServerProcessServe, JournalFormWhenStderrIsTheJournal) {
    auto root = fresh_dir("journal");
    auto web = make_web_root(root / "web");
    struct Case {
        std::string value;
        bool journal;
    };
    // Process replaces kStderrIdentity with the device and inode of the child's own stderr pipe.
    // The value 1:2 stands for a stream that is not this stderr, so the variable being set must
    // not be enough to switch the form.
    for (const auto& c : std::vector<Case>{{Process::kStderrIdentity, true}, {"1:2", false}}) {
        auto s = start(serve_args(root / "office", web), {{"JOURNAL_STREAM", c.value}});
        ASSERT_NE(s.http_port, 0);
        s.process->signal(SIGTERM);
        EXPECT_EQ(s.process->wait_exit(), 0);
        auto lines = lines_of(s.process->err());
        ASSERT_FALSE(lines.empty());
        for (const auto& l : lines) {
            // The prefixes are syslog priorities, 6 for informational and 4 for warning. A clean
            // run is expected to log nothing of another priority.
            if (c.journal) EXPECT_TRUE(l.starts_with("<6>") || l.starts_with("<4>")) << l;
            else EXPECT_FALSE(l.starts_with("<")) << l;
        }
        if (c.journal) {
            EXPECT_TRUE(std::find(lines.begin(), lines.end(), "<6>Stopped. The office is closed.") != lines.end());
        }
    }
    fs::remove_all(root);
}

TEST(ServerProcessServe, OfficeChoiceAndClassification) {
    auto root = fresh_dir("choice");
    auto web = make_web_root(root / "web");
    fs::create_directories(root / "empty");
    fs::create_directories(root / "files");
    std::ofstream(root / "files" / "notes.txt") << "x";
    std::ofstream(root / "a-file") << "x";
    // A home whose Vantry app last opened an office that is gone.
    auto home = root / "home";
    auto data = home / "Library" / "Application Support" / "it.vtry.desktop";
    fs::create_directories(data);
    // The app's list points to a directory that is never created, so the server can find the last
    // opened office by name but not on disk.
    std::ofstream(data / "offices.json")
        << R"({"version":1,"lastOpenedId":"abc","offices":[{"id":"abc","path":")" + (root / "gone").string()
        << R"(","lastOpenedAt":1}]})";
    auto office_dir = root / "real";

    struct Case {
        std::vector<std::string> args;
        Process::EnvChanges env;
        std::string message;
    };
    // Leaves out --create and --print-ready, so each case says for itself whether an office may be
    // made. The web root is valid here, which is why the case for a bad web root writes out its
    // arguments in full.
    auto base = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = {"serve", "--web-root", web.string(), "--http-port", "0", "--ws-port", "0", "--no-mdns"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // A missing or empty directory is refused for want of --create, while one with unrelated files
    // is refused even with it. The HOME case passes no --office, so the server has to fall back on
    // the app's list.
    const std::vector<Case> cases = {
        {base({"--office", (root / "empty").string()}), {},
         (root / "empty").string() + " is not an office. Pass --create to make one there."},
        {base({"--office", (root / "missing").string()}), {},
         (root / "missing").string() + " is not an office. Pass --create to make one there."},
        {base({"--office", (root / "files").string(), "--create"}), {},
         (root / "files").string() + " holds files and no office. Name an office, or an empty directory with --create."},
        {base({"--office", (root / "a-file").string()}), {},
         (root / "a-file").string() + " holds files and no office. Name an office, or an empty directory with --create."},
        {base({}), {{"HOME", home.string()}},
         "The office the Vantry app opened last, at " + (root / "gone").string() +
             ", is not there. Reconnect its drive, or pass --office."},
        {{"serve", "--web-root", (root / "a-file").string(), "--office", office_dir.string(), "--create"}, {},
         "--web-root " + (root / "a-file").string() + " is not a directory."},
        {base({"--office", office_dir.string(), "--create", "--backup-dir", (office_dir / "b").string()}), {},
         "--backup-dir " + (office_dir / "b").string() + " is inside the office. Put the backups beside it."},
    };
    for (const auto& c : cases) {
        auto r = run_server(c.args, c.env);
        // Each of these refusals ends with 78, apart from the 2 used for a malformed command line.
        EXPECT_EQ(r.status, 78) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // The log file cannot be written: the bare message, nothing logged.
    auto lf = run_server(base({"--office", office_dir.string(), "--create", "--log-file", root.string()}));
    // The path given as log file is the directory root, which cannot be opened for writing.
    EXPECT_EQ(lf.status, 78);
    EXPECT_TRUE(lf.err.starts_with("Cannot write the log file " + root.string() + ": ")) << lf.err;
    EXPECT_EQ(lines_of(lf.err).size(), 1u) << lf.err;

    // A directory that holds only folders.json is adopted without --create.
    auto adopt = root / "adopt";
    fs::create_directories(adopt);
    // Contrast with the files directory above, where notes.txt led to a refusal even with
    // --create.
    std::ofstream(adopt / "folders.json") << "[]";
    auto s = start(base({"--office", adopt.string(), "--print-ready"}));
    ASSERT_NE(s.http_port, 0);
    EXPECT_EQ(s.ready["officeName"], "Office");
    // The file was not there before the start, so the server wrote it while adopting the
    // directory.
    EXPECT_TRUE(fs::exists(adopt / "office.json"));
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait_exit(), 0);
    EXPECT_NE(s.process->err().find("opening " + adopt.string() + " (named by --office)"), std::string::npos);
    fs::remove_all(root);
}

TEST(ServerProcessServe, StopPastItsDeadlineFailsWithStatus1AndFreesTheOffice) {
    auto root = fresh_dir("deadline");
    auto office = root / "office";
    auto web = make_web_root(root / "web");
    // The process id in the name keeps test runs going on at the same time from sharing a socket.
    NotifyListener notify("/tmp/vantry-notify-" + std::to_string(::getpid()) + "-deadline");
    ASSERT_TRUE(notify.ok());
    auto s = start(serve_args(office, web),
                   {{"VANTRY_SERVER_TEST_STALL_STOP", "1"}, {"NOTIFY_SOCKET", notify.name()}});
    ASSERT_NE(s.http_port, 0) << s.process->err();
    auto ready = notify.receive();
    ASSERT_TRUE(ready.has_value());
    // Only the start is compared, because further lines may follow READY=1 in the same datagram.
    EXPECT_TRUE(ready->starts_with("READY=1\n")) << *ready;

    // The clock starts before the signal is sent, so the measured time covers the whole stop. A
    // steady clock is not moved by changes to the system time.
    const auto signalled = std::chrono::steady_clock::now();
    s.process->signal(SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    // The limit of 20 s lies above the 14 s bound checked below, so a stop that is merely slow
    // still yields its own status. A process that hangs is killed and gives -1.
    const int status = s.process->wait_exit(20s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(status, 1) << s.process->err();
    // The whole 8 s deadline, then little more: the runtime shuts down at once.
    EXPECT_GE(took, 8s);
    EXPECT_LT(took, 14s);

    auto err = s.process->err();
    const std::string failed = " ERROR The office did not close in time. It is still open; try again.";
    std::size_t failures = 0;
    // Each match adds one, since a true result converts to 1.
    for (const auto& l : lines_of(err)) failures += l.ends_with(failed);
    EXPECT_EQ(failures, 1u) << err;  // logged once, not printed again
    EXPECT_TRUE(lines_of(err).back().ends_with(failed)) << err;  // and nothing after it
    EXPECT_EQ(err.find("Stopped. The office is closed."), std::string::npos) << err;
    // The lock is free although the office was not closed in order: the kernel drops a flock lock
    // when the last descriptor for that open goes away, at process exit at the latest.
    EXPECT_TRUE(lock_is_free(office));

    // The office serves again, and with the variable other than "1" the stop is the usual one.
    auto again = start(serve_args(office, web), {{"VANTRY_SERVER_TEST_STALL_STOP", "0"}});
    ASSERT_NE(again.http_port, 0) << again.process->err();
    // The same id shows that the existing office was opened again and not replaced by a new one,
    // even though --create was passed.
    EXPECT_EQ(again.ready["officeId"], s.ready["officeId"]);
    again.process->signal(SIGTERM);
    EXPECT_EQ(again.process->wait_exit(), 0) << again.process->err();
    EXPECT_NE(again.process->err().find("Stopped. The office is closed."), std::string::npos);
    fs::remove_all(root);
}

// The app as a host, end to end: the app runs in a process of its own on a
// fresh HOME, its window makes a new office, Chromium on the LAN address
// writes on a board, the window sees it, a second launch hands its office
// over and ends, SIGTERM ends the app with status 0 while Chromium is still
// on the board, and vantry-server then serves every edit.
#include "app/run.hpp"
#include "app/server_state.hpp"
#include "e2e_support.hpp"
#include "embedded_assets.hpp"
#include "shell/gtk_shell.hpp"

#include "office/office.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantry_desktop;
using e2e::g_report;
using e2e::report;
using e2e::run_js;

// Each next_line call counts its own 120 seconds from the moment it starts, so this bounds one
// wait on a pipe and not the whole test.
constexpr auto kDeadline = std::chrono::seconds(120);
// Both processes work from this one list: the app side looks for the texts in the page, and the
// test side passes them to the peer as arguments for "edit" and "check".
const std::vector<std::string> kTexts = {"Bring banners to the march", "Meet at the library steps"};

// ---------------------------------------------------------------- the app side

std::string g_parent_dir;

// Put in front of a body given to run_js. A command that answers with ok false throws here, so the
// caller's `done` gets none and a JSERROR line goes down the pipe.
constexpr const char* kInvoke = R"JS(
const call = async (command, args) => {
  const r = await window.webkit.messageHandlers.vantry.postMessage({ op: 'invoke', command, args });
  if (!r.ok) throw new Error(command + ': ' + r.error);
  return r.value;
};
)JS";

// The board as the window shows it, into the artefacts; then "SEEN".
void save_board_picture(WebKitWebView* view) {
    // The snapshot is taken asynchronously: this function returns at once, and "SEEN" follows from
    // the callback.
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            // "SEEN" goes out with or without a picture, because the test waits for the notes and
            // not for the file.
            if (surface) {
                const fs::path dir = fs::path(VANTRY_BUILD_ROOT) / "artefacts" / "desktop";
                // With an error code, a directory that can't be made is passed over; an exception
                // would have to unwind through the C code that calls this callback.
                std::error_code ec;
                fs::create_directories(dir, ec);
                cairo_surface_write_to_png(surface, (dir / "window-serve-board.png").c_str());
                cairo_surface_destroy(surface);
            }
            report("SEEN");
        },
        nullptr);
}

// The timer's memory between ticks. Step 0 makes the office, 1 stores an identity, 2 waits for the
// notes, 3 waits for the second launch's request, and 4 has nothing left to do. Script callbacks
// keep a pointer to it after drive has returned.
struct Driver {
    shell::GtkShell* shell = nullptr;
    app_lib::ServerState* state = nullptr;
    int step = 0;
    // True from the start of a script until its answer. The timer ticks every 100 ms and a script
    // may take longer, so without this a second tick could, for example, ask for the same office
    // twice.
    bool busy = false;
    std::string office_id;
};

// Each tick does at most one step and never blocks the window's loop. A step that isn't ready
// returns and is tried again at the next tick; every path keeps the timer going.
gboolean drive(gpointer data) {
    auto* d = static_cast<Driver*>(data);
    if (d->busy) return G_SOURCE_CONTINUE;
    WebKitWebView* view = d->shell->view();
    switch (d->step) {
        case 0: {
            // The page is up and the start-up runtime has served the data directory's office.
            bool served = false;
            {
                // The read guard `r` ends with this inner block, so it is not held while the page
                // makes the office.
                auto r = d->state->served.lock().read_blocking();
                served = d->state->served.get().has_value();
            }
            // All three must hold before a script runs: an office is served, the load has ended,
            // and the view shows a page of the app and not something else.
            if (!served || webkit_web_view_is_loading(view) || !d->shell->shows_app_page()) return G_SOURCE_CONTINUE;
            d->busy = true;
            // The chooser picks its folder in a native dialog; the page makes
            // the office through the same command the chooser sends.
            std::string body = std::string(kInvoke) + "const opened = await call('create_office', { parentDir: " +
                               json(g_parent_dir).dump() +
                               ", name: 'Tenants Union' });\n"
                               "const session = await call('get_host_session', {});\n"
                               "return JSON.stringify({ opened, session });";
            // After an error the step stays 0 and the next tick tries again. The JSERROR line
            // remains in the pipe for the test to find.
            run_js(view, body, [d](std::optional<std::string> r) {
                d->busy = false;
                if (!r) return;
                json j = json::parse(*r);
                // Kept for step 1, whose localStorage key ends with this id.
                d->office_id = j["opened"]["id"];
                report("OPENED " + *r);
                d->step = 1;
            });
            return G_SOURCE_CONTINUE;
        }
        // The identity is stored before the board is loaded, so the board page finds it from its
        // first script on. It is dumped twice: once to JSON text, then to a quoted JavaScript
        // string, since localStorage holds strings.
        case 1: {
            d->busy = true;
            std::string identity =
                json({{"userId", "desk-1"}, {"userName", "At the desk"}, {"color", "#16a34a"}}).dump();
            std::string body = "localStorage.setItem(" + json("vantry.identity." + d->office_id).dump() + ", " +
                               json(identity).dump() + "); return 'ok';";
            // The answer is not looked at: the step moves on to the board even when the script
            // threw.
            run_js(view, body, [d](std::optional<std::string>) {
                d->busy = false;
                d->shell->load_path("/board/default");
                d->step = 2;
            });
            return G_SOURCE_CONTINUE;
        }
        // Both steps poll with the same script; step 2 reads only `texts` from its answer and step
        // 3 only `events`.
        case 2:
        case 3: {
            if (webkit_web_view_is_loading(view)) return G_SOURCE_CONTINUE;
            d->busy = true;
            // The listener is set up once for each loaded page, as window.__seen goes away with
            // its page. It is already there in step 2, before "SEEN" lets the test start the
            // second launch, so the request finds it listening.
            std::string body =
                "if (!window.__seen) { window.__seen = [];"
                " window.addEventListener('vantry-desktop-event', (e) => window.__seen.push(e.detail)); }\n"
                "const text = document.body ? document.body.innerText : '';\n"
                "return JSON.stringify({ where: location.pathname, texts: " +
                json(kTexts).dump() + ".map((t) => text.includes(t)), events: window.__seen });";
            run_js(view, body, [d](std::optional<std::string> r) {
                d->busy = false;
                if (!r) return;
                json j = json::parse(*r);
                // The page may go elsewhere on its own once the office opens.
                if (!j["where"].get<std::string>().starts_with("/board/default")) {
                    // The step is left alone, so the next ticks wait for the board to load and
                    // look again; what another page shows is not counted.
                    d->shell->load_path("/board/default");
                    return;
                }
                if (d->step == 2) {
                    bool all = true;
                    // One flag per text, in the order of kTexts: [true, false] gives false, and
                    // the step stays 2 until a later tick finds both.
                    for (const auto& t : j["texts"]) all = all && t.get<bool>();
                    if (all) {
                        // Set before the snapshot starts, so later ticks don't take a second
                        // picture or send "SEEN" again.
                        d->step = 3;
                        save_board_picture(d->shell->view());
                    }
                    return;
                }
                for (const auto& e : j["events"]) {
                    // window.__seen is never emptied, so an event that came between two polls is
                    // still found. Step 4 then ends the polling, and the next tick doesn't report
                    // it again.
                    if (e.value("name", "") == "vantry://office-requested") {
                        report("REQUESTED " + e["payload"].dump());
                        d->step = 4;
                    }
                }
            });
            return G_SOURCE_CONTINUE;
        }
        default: return G_SOURCE_CONTINUE;
    }
}

// Runs in the forked child and must not return: the child would otherwise carry on in the test
// body as a second copy of the test. HOME and the working directory are set before the app starts.
[[noreturn]] void run_app_child(const fs::path& home, const fs::path& cwd, int report_fd) {
    ::setenv("HOME", home.c_str(), 1);
    // Beside no vantry-web, the app serves ../.output/public: the embedded site.
    fs::current_path(cwd);
    // Sets only the child's copy, as the processes share no memory after the fork; in the test
    // process it stays -1.
    g_report = report_fd;
    app_lib::RunOptions options;
    options.on_window = [](shell::Shell& s, app_lib::ServerState& state) {
        auto* d = new Driver{dynamic_cast<shell::GtkShell*>(&s), &state};
        // Runs in the window's own loop, so drive may use GTK and WebKit calls without any
        // locking.
        g_timeout_add(100, drive, d);
    };
    app_lib::run(options);
}

// ---------------------------------------------------------------- the test side

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output (or report pipe)
    int in = -1;   // its standard input
};

// Starts a program with pipes on its standard input and output; its standard error stays that of
// the test. The pipe ends are close-on-exec, but the copies dup2 makes are not, so the program
// keeps just 0 and 1. The caller closes both ends it gets back and waits for the pid.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(in[0], 0);
        // Added to the inherited environment, replacing a variable of the same name.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only when execvp fails. It ends the child without running the test process's
        // exit handlers a second time, and wait_status then gives 127.
        std::_Exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    return {pid, out[0], in[1]};
}

// Ends what a failed test leaves running: only its own children, and only
// those not yet waited for.
struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
        for (pid_t p : pids) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }
};

// Gives the exit code, or 128 plus the signal number as a shell does: exit 0 gives 0, and death by
// SIGTERM (15) gives 143. It gives -1 when waitpid fails, and waits without a deadline.
int wait_status(pid_t pid, Reaper* reaper = nullptr) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, 0);
    // Once waited for, a pid may be given to another process, so it must leave the list before the
    // destructor kills what is on it.
    if (reaper) std::erase(reaper->pids, pid);
    if (got != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ServeFromTheApp, EndToEnd) {
    if (fs::path(config::embedded_assets().source_dir) == fs::path(VANTRY_FIXTURE_SITE)) {
        GTEST_SKIP() << "Vantry embeds the fixture site: build the front-end (scripts/web-build) first";
    }
    const fs::path base = fs::path(VANTRY_TEST_TMP) / ("serve-e2e-" + std::to_string(::getpid()));
    fs::remove_all(base);
    const fs::path home = base / "home";
    const fs::path parent = base / "Documents";
    fs::create_directories(home);
    fs::create_directories(base / "run" / "here");
    fs::create_directories(base / "run" / ".output");
    // The child starts in run/here, from where ../.output/public is this link.
    fs::create_directory_symlink(fs::path(config::embedded_assets().source_dir), base / "run" / ".output" / "public");
    // Set before the fork, so the child's copy has it when drive builds its script.
    g_parent_dir = parent.string();
    const fs::path office_dir = parent / "Tenants Union";

    // Within this test the name hides the function e2e::report, which only the app side calls.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // The child goes on as a copy of this process and calls app_lib::run itself, which is what
    // lets it hand over an on_window hook; the second launch below runs the real program.
    pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        ::close(report[0]);
        run_app_child(home, base / "run" / "here", report[1]);
    }
    ::close(report[1]);
    // Declared before the first fatal assertion that follows the fork, so an early return still
    // ends the app. With the write end closed here, the app's death shows as the end of the pipe
    // instead of a wait to the deadline.
    Reaper reaper;
    reaper.pids.push_back(app);
    // One read may bring several lines; what follows the wanted one stays here for the next call,
    // so every call on this pipe must use the same buffer.
    std::string buffer;
    std::vector<std::string> app_lines;
    auto opened_line = e2e::next_line(report[0], "OPENED ", buffer, &app_lines, kDeadline);
    ASSERT_TRUE(opened_line) << "the window never made the office";
    json opened = json::parse(*opened_line);
    EXPECT_EQ(opened["opened"]["name"], "Tenants Union");
    EXPECT_EQ(opened["opened"]["path"], office_dir.string());
    EXPECT_EQ(opened["session"]["officePath"], office_dir.string());
    const int http_port = opened["session"]["httpPort"];
    std::string host = "127.0.0.1";
    // The first local address stands in for the LAN; a machine that reports none falls back to
    // loopback.
    if (!opened["session"]["localIps"].empty()) host = opened["session"]["localIps"][0];
    auto holder = vantry_host::office::probe_office_lock(office_dir);
    EXPECT_TRUE(holder.held);

    // A person on the network writes on the board.
    const std::string url = "http://" + host + ":" + std::to_string(http_port);
    std::vector<std::string> edit = {"node", VANTRY_LAN_PEER, "edit", url, opened["opened"]["id"]};
    edit.insert(edit.end(), kTexts.begin(), kTexts.end());
    // The peer keeps running after "EDITED". Its standard input stays open until the app has
    // ended, and is closed just before its status is waited for.
    Child peer = spawn(edit, {});
    reaper.pids.push_back(peer.pid);
    std::string peer_buffer;
    ASSERT_TRUE(e2e::next_line(peer.out, "EDITED", peer_buffer, nullptr, kDeadline)) << "Chromium at " << url << " did not write the board";

    // The window sees it.
    ASSERT_TRUE(e2e::next_line(report[0], "SEEN", buffer, &app_lines, kDeadline)) << "the window never showed the notes";

    // A second launch names the office, hands it to the first and ends.
    Child second = spawn({VANTRY_EXE, "--office", office_dir.string()}, {{"HOME", home.string()}});
    ::close(second.in);
    // The same HOME as the first app's, so both look at the same data. The app's REQUESTED line
    // waits in the pipe until this launch has ended.
    EXPECT_EQ(wait_status(second.pid), 0);
    ::close(second.out);
    auto requested = e2e::next_line(report[0], "REQUESTED ", buffer, &app_lines, kDeadline);
    ASSERT_TRUE(requested) << "the window never heard of the second launch";
    EXPECT_EQ(json::parse(*requested), office_dir.string());

    // SIGTERM while Chromium is still on the board and typing.
    ASSERT_TRUE(e2e::next_line(peer.out, "TYPING", peer_buffer, nullptr, kDeadline)) << "Chromium never began its last note";
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    // Zero means the app handled the signal and exited by itself; if the signal had killed it,
    // this would be 143.
    EXPECT_EQ(wait_status(app, &reaper), 0);
    // Probed only after the app was waited for, when no process of it can still hold the lock.
    EXPECT_FALSE(vantry_host::office::probe_office_lock(office_dir).held);
    ::close(peer.in);
    EXPECT_EQ(wait_status(peer.pid, &reaper), 0);
    ::close(peer.out);
    ::close(report[0]);

    // vantry-server serves every edit.
    std::vector<std::string> check = {"node", VANTRY_LAN_PEER, "check", office_dir.string()};
    check.insert(check.end(), kTexts.begin(), kTexts.end());
    // Starts after the app has let go of the office, so what it finds can only come from what was
    // saved there.
    Child served = spawn(check, {{"VANTRY_BUILD_DIR", VANTRY_BUILD_ROOT}});
    ::close(served.in);
    std::string served_buffer;
    EXPECT_TRUE(e2e::next_line(served.out, "SERVED", served_buffer, nullptr, kDeadline)) << "vantry-server did not serve the notes";
    EXPECT_EQ(wait_status(served.pid), 0);
    ::close(served.out);
    // A script error doesn't stop the run by itself, as most steps are tried again, but it fails
    // the test here. Only lines read up to "REQUESTED" are in the list.
    for (const auto& l : app_lines) {
        if (l.starts_with("JSERROR")) ADD_FAILURE() << l;
    }
    // A fatal assertion returns before this and leaves the directory in place; the pid in its name
    // keeps runs apart.
    fs::remove_all(base);
}

}  // namespace

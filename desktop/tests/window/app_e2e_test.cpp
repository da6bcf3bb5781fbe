// The whole app with the real front-end embedded, in a process of its own
// on a fresh HOME: the chooser, the cabinet and a board; a note typed on the
// board, a picture imported through the (scripted) file dialog and placed,
// and a backup into a folder chosen in the (scripted) folder dialog, whose
// Markdown holds the note. Screenshots of the three pages are kept.
#include "app/run.hpp"
#include "app/server_state.hpp"
#include "e2e_support.hpp"
#include "embedded_assets.hpp"
#include "gtk_main.hpp"
#include "shell/dialogs.hpp"
#include "shell/gtk_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantry_desktop;
using e2e::g_js_error;
using e2e::g_report;
using e2e::report;
using e2e::run_js;

// Given to each wait for a line, not to the run as a whole. It is longer than the 40 seconds that
// one wait inside the page may take, so a single stuck wait is reported by the page, with its
// reason, before the test side gives up.
constexpr auto kDeadline = std::chrono::seconds(150);
// Typed into the page at step 5 and searched for as exact bytes in the backup's Markdown, so both
// sides must use this one constant.
constexpr std::string_view kNote = "Bring banners to the march";

// Set by the test before it forks, so the app's process inherits them. A change made after the
// fork would be seen by one side only.
fs::path g_picture, g_backups, g_artefacts;

// Returns at once; the picture is taken later on the main loop. The file name and the callback
// travel through the C interface in a heap object. On failure a SHOTFAILED line is reported and
// done still runs, so the steps chained to it go on and the test judges the line at the end.
void snapshot(WebKitWebView* view, fs::path file, std::function<void()> done) {
    struct Shot {
        fs::path file;
        std::function<void()> done;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back ownership of the object allocated below. It lives until this callback
            // returns, so done may still use what it captured.
            std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
            cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (s) {
                fs::create_directories(shot->file.parent_path());
                bool ok = cairo_surface_write_to_png(s, shot->file.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(s);
                report((ok ? "SHOT " : "SHOTFAILED ") + shot->file.string());
            } else {
                report("SHOTFAILED " + shot->file.string());
            }
            shot->done();
        },
        new Shot{std::move(file), std::move(done)});
}

// In the page: waits for a condition (bounded), and the steps' helpers.
constexpr const char* kHelpers = R"JS(
const until = async (what, f, ms = 40000) => {
  const t0 = Date.now();
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() - t0 > ms) throw new Error('waited in vain for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
};
const byLabel = (label) => document.querySelector(`button[aria-label="${label}"]`);
const cards = () => [...document.querySelectorAll('.board-card')].map((e) => e.dataset.id);
// A press on an empty spot of the board, as the mouse makes it.
const pressBoard = (fx, fy) => {
  const area = document.querySelector('.board-area');
  const r = area.getBoundingClientRect();
  const o = { bubbles: true, cancelable: true, composed: true, pointerType: 'mouse', pointerId: 1, isPrimary: true,
    button: 0, buttons: 1, clientX: r.left + r.width * fx, clientY: r.top + r.height * fy };
  const target = document.elementFromPoint(o.clientX, o.clientY) || area;
  target.dispatchEvent(new PointerEvent('pointerdown', o));
  target.dispatchEvent(new PointerEvent('pointerup', { ...o, buttons: 0 }));
};
const addFromToolbar = async (label, fx, fy) => {
  await until(label, () => byLabel(label) && !byLabel(label).disabled);
  const before = cards();
  byLabel(label).click();
  await until('placing ' + label, () => (document.querySelector('.tool-status')?.textContent || '').includes('Click the cork'));
  pressBoard(fx, fy);
  return until('a new card', () => cards().find((id) => !before.includes(id)));
};
)JS";

// The state of the walk through the app, touched only on the main loop and therefore without a
// lock. The steps run 0 to 10 in order. Steps 2, 4 and 7 have no case in drive: there the walk
// rests until a snapshot's callback moves it on. The retries count is never set back, so the limit
// of eight holds for the whole run, not for each step.
struct Driver {
    shell::GtkShell* shell = nullptr;
    app_lib::ServerState* state = nullptr;
    int step = 0;
    bool busy = false;
    int retries = 0;
    std::string office_id;
};

// Opens the way for the given step, which starts at a later tick of the timer and not from inside
// this call.
void next(Driver* d, int step) {
    d->busy = false;
    d->step = step;
}

// Timer callback that starts at most one step per tick and never waits. When a script is running,
// a page is loading or a condition isn't met yet, it returns and looks again at the next tick.
// Each path returns G_SOURCE_CONTINUE, so the timer lasts as long as the process.
gboolean drive(gpointer data) {
    auto* d = static_cast<Driver*>(data);
    if (d->busy) return G_SOURCE_CONTINUE;
    WebKitWebView* view = d->shell->view();
    if (webkit_web_view_is_loading(view)) return G_SOURCE_CONTINUE;
    // Runs a step's script with the helpers put before it, as each call brings its own copy of
    // them. On success then runs first and next after it, so the values then leaves in busy and
    // step are overwritten: the step that follows is ok_step whatever then did. The inner callback
    // copies what it needs, because this frame is gone when the answer comes.
    auto js = [&](const std::string& body, int ok_step, std::function<void(const std::string&)> then = {}) {
        d->busy = true;
        run_js(view, std::string(kHelpers) + body, [d, ok_step, then](std::optional<std::string> r) {
            // Only this one error, from a page that was replaced while the script ran, is
            // forgiven. An exception thrown by the script itself, such as a wait that ran out,
            // goes on to the failure report below.
            if (!r && g_js_error.find("no longer reachable") != std::string::npos && d->retries < 8) {
                // The page went elsewhere by itself under the call: again.
                ++d->retries;
                d->busy = false;
                return;
            }
            if (!r) {
                // What the page showed, for the failure message.
                const std::string step = std::to_string(d->step);
                // The first script's error is already known, so a second script collects the
                // address, the start of the visible text and the page's own error. The snapshot is
                // taken next and the FAILED line comes last, so the picture is on disk before the
                // test side can react and end this process.
                run_js(d->shell->view(), "const app = document.querySelector('#__nuxt')?.__vue_app__;\n"
                       "const e = app?.config.globalProperties.$nuxt?.payload?.error;\n"
                       "return location.pathname + ': ' + document.body.innerText.slice(0, 1500) +"
                       " (e ? ' [page error: ' + (e.message || e.statusMessage || String(e)) + ']' : '');",
                       [d, step](std::optional<std::string> text) {
                           snapshot(d->shell->view(), g_artefacts / ("app-failed-step-" + step + ".png"), [step, text] {
                               report("FAILED at step " + step + ": " + text.value_or("?"));
                           });
                       });
                return;  // busy stays set: the test side sees the failure
            }
            if (then) then(*r);
            next(d, ok_step);
        });
    };
    // Each page's steps run on that page: one the app moved away from by
    // itself is loaded again.
    const char* want = d->step == 1 ? "/offices" : d->step == 3 ? "/folders" : d->step >= 5 && d->step <= 8 ? "/board/default" : nullptr;
    if (want) {
        const char* uri = webkit_web_view_get_uri(view);
        // Compares the end of the address only, so scheme and host don't matter. A query or a
        // trailing slash counts as another page: at step 1 an address ending in "/offices/" is
        // loaded again as "/offices".
        if (!uri || !std::string_view(uri).ends_with(want)) {
            // Shares the count with the retried scripts. With eight used up, the next reload makes
            // it nine and ends the walk. Setting busy then stops the driver, so the failure is
            // reported once and not at every tick.
            if (++d->retries > 8) {
                report(std::string("FAILED the window never stayed at ") + want);
                d->busy = true;
                return G_SOURCE_CONTINUE;
            }
            // The step stays as it is and begins at a later tick, when the page has finished
            // loading.
            d->shell->load_path(want);
            return G_SOURCE_CONTINUE;
        }
    }
    switch (d->step) {
        case 0: {
            auto served = d->state->host->served.current();
            // Two things start independently here: the host must be serving an office and the
            // window must show a page of the app. Until both hold, the step is tried again at each
            // tick.
            if (!served || !d->shell->shows_app_page()) return G_SOURCE_CONTINUE;
            d->office_id = served->office_id;
            // The test needs the directory to look at the stored files and the port to recognise
            // the host among the page's requests.
            report("SERVED " + json({{"id", served->office_id}, {"http", served->http_port}, {"dir", served->office_dir.string()}}).dump());
            // The person's name for the board, as the first visit would ask for it.
            std::string identity = json({{"userId", "desk-1"}, {"userName", "At the desk"}, {"color", "#16a34a"}}).dump();
            // The identity is already JSON text. Dumping it a second time wraps it in quotes and
            // escapes the inner ones, which makes it a JavaScript string literal, so localStorage
            // receives the text and not an object. It has to be in place before the board is
            // loaded at step 5.
            js("localStorage.setItem(" + json("vantry.identity." + d->office_id).dump() + ", " + json(identity).dump() +
                   "); return 'ok';",
               1, [d](const std::string&) { d->shell->load_path("/offices"); });
            return G_SOURCE_CONTINUE;
        }
        case 1:
            // Waiting for two animation frames in a row lets the first one be painted, so the
            // snapshot shows the door that was just found and not the frame before it.
            js("await until('the chooser', () => document.querySelector('.office-door .door-name'));\n"
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));\n"
               "return document.querySelector('.office-door .door-name').textContent;",
               2, [d](const std::string& name) {
                   report("CHOOSER " + name);
                   // js() clears this again as soon as the callback returns. What really holds the
                   // driver until the snapshot is done is step 2, which has no case.
                   d->busy = true;
                   snapshot(d->shell->view(), g_artefacts / "app-chooser.png", [d] {
                       d->shell->load_path("/folders");
                       next(d, 3);
                   });
               });
            // js() set the next step; the snapshot's callback moves on.
            d->step = 2;
            return G_SOURCE_CONTINUE;
        case 3:
            // The same pattern as the chooser: wait for the content, let it paint, report the
            // labels joined by a bar, then take the snapshot while step 4 rests.
            js("await until('the cabinet', () => document.querySelector('.drawer .drawer-label'));\n"
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));\n"
               "return [...document.querySelectorAll('.drawer .drawer-label')].map((e) => e.textContent).join('|');",
               4, [d](const std::string& drawers) {
                   report("CABINET " + drawers);
                   d->busy = true;
                   snapshot(d->shell->view(), g_artefacts / "app-cabinet.png", [d] {
                       // Loaded only after the snapshot, since leaving the page earlier would put
                       // the wrong page in the picture.
                       d->shell->load_path("/board/default");
                       next(d, 5);
                   });
               });
            d->step = 4;
            return G_SOURCE_CONTINUE;
        case 5:
            // The order matters. The board must say it is synced before a card is added, and the
            // card is found as the id that wasn't there before the press. A double click opens the
            // editor, and insertText goes through the browser's editing path, so the editor
            // handles it like typing. The text is seen in the editor before the focus is taken
            // away and Escape is sent.
            js(std::string("await until('the board', () => document.querySelector('.board-card[data-id=\"folder-default\"]'));\n"
                           "await until('synced', () => (document.querySelector('.runtime-chip')?.textContent || '').includes('Synced'));\n"
                           "const note = await addFromToolbar('Add text note', 0.3, 0.35);\n"
                           "const card = document.querySelector(`.board-card[data-id=\"${note}\"]`);\n"
                           "card.querySelector('.note-body').dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true }));\n"
                           "const editor = await until('the note editor', () => card.querySelector('.ProseMirror[contenteditable=\"true\"]'));\n"
                           "editor.focus();\n"
                           "document.execCommand('insertText', false, ") +
                   json(std::string(kNote)).dump() +
                   ");\n"
                   "await until('the typed text', () => editor.textContent.includes(" + json(std::string(kNote)).dump() + "));\n"
                   "editor.blur();\n"
                   "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));\n"
                   "return note;",
               6, [](const std::string& note) { report("NOTE " + note); });
            return G_SOURCE_CONTINUE;
        case 6:
            // The click leads to the file dialog, which the dialog script answers with the
            // prepared picture. The board asks for a place only after that, so the wait for the
            // status text also covers the import. For the image, complete alone isn't enough, as
            // it is also true for one that failed to load; a natural width above zero shows that
            // it was decoded.
            js("const before = cards();\n"
               "await until('Add image', () => byLabel('Add image'));\n"
               "byLabel('Add image').click();\n"
               "await until('placing the picture', () => (document.querySelector('.tool-status')?.textContent || '').includes('Click the cork'));\n"
               "pressBoard(0.6, 0.4);\n"
               "const id = await until('the picture card', () => cards().find((c) => !before.includes(c)));\n"
               "const img = await until('the picture', () => {\n"
               "  const i = document.querySelector(`.board-card[data-id=\"${id}\"] img`);\n"
               "  return i && i.complete && i.naturalWidth > 0 ? i : null; });\n"
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));\n"
               "return JSON.stringify({ id, src: img.currentSrc || img.src });",
               7, [d](const std::string& r) {
                   report("PICTURE " + r);
                   d->busy = true;
                   snapshot(d->shell->view(), g_artefacts / "app-board.png", [d] { next(d, 8); });
               });
            d->step = 7;
            return G_SOURCE_CONTINUE;
        case 8:
            // The wait ends on success and on error alike, and an error is thrown at once so that
            // its text reaches the report without a timeout. The hosts come from the browser's own
            // list of loaded resources, each named once. The page's own host is sent along so that
            // the test can tell the window's embedded files from requests to the host.
            js("document.querySelector('.backup-chip').click();\n"
               "const go = await until('the backup button', () => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Back up everything'));\n"
               "go.click();\n"
               "await until('the backup', () => document.querySelector('.backup-dir') || document.querySelector('.backup-error'));\n"
               "const err = document.querySelector('.backup-error');\n"
               "if (err) throw new Error('backup: ' + err.textContent);\n"
               "const hosts = [...new Set(performance.getEntriesByType('resource').map((e) => new URL(e.name).host))];\n"
               "return JSON.stringify({ dir: document.querySelector('.backup-dir').textContent, hosts, page: location.host });",
               9, [](const std::string& r) { report("BACKUP " + r); });
            return G_SOURCE_CONTINUE;
        case 9:
            report("DONE");
            // Step 10 has no case, so the timer idles until the test ends the process.
            d->step = 10;
            return G_SOURCE_CONTINUE;
        default: return G_SOURCE_CONTINUE;
    }
}

// Runs in the forked child. The home and working directories are set before the app starts, as it
// derives its paths from them. The call to run at the end must not return, since leaving a
// [[noreturn]] function is undefined behaviour.
[[noreturn]] void run_app_child(const fs::path& home, const fs::path& cwd, int report_fd) {
    ::setenv("HOME", home.c_str(), 1);
    // Beside no vantry-web, the app serves ../.output/public: the embedded site.
    fs::current_path(cwd);
    g_report = report_fd;
    // The person picks the picture and the backup folder.
    shell::set_dialog_script([](const shell::DialogRequest& r) -> std::optional<std::string> {
        report("DIALOG " + std::to_string(int(r.kind)) + " " + r.title);
        if (r.kind == shell::DialogKind::OpenFile) return g_picture.string();
        if (r.kind == shell::DialogKind::Directory) return g_backups.string();
        return std::nullopt;
    });
    app_lib::RunOptions options;
    options.on_window = [](shell::Shell& s, app_lib::ServerState& state) {
        // Never freed: the timer holds the pointer until the process ends. The cast requires the
        // GTK window, as the driver works on its web view directly.
        auto* d = new Driver{dynamic_cast<shell::GtkShell*>(&s), &state};
        // A desktop session's language: under the C locale of a bare machine
        // the page is told the language "C", which is no language tag.
        const gchar* languages[] = {"en-US", nullptr};
        webkit_web_context_set_preferred_languages(webkit_web_view_get_context(d->shell->view()), languages);
        // The page's console in the test's output, for a failure's cause.
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(d->shell->view()), TRUE);
        // The timer runs on the same main loop as the web view's callbacks, so a step and its
        // answer can't overlap.
        g_timeout_add(100, drive, d);
    };
    app_lib::run(options);
}

// A missing file reads as empty, so an absent log shows below as a line that wasn't found.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

TEST(AppEndToEnd, ChooserCabinetBoardImportAndBackup) {
    // Decided before any directory is made or process started, so a skipped run leaves nothing to
    // tidy up.
    if (fs::path(config::embedded_assets().source_dir) == fs::path(VANTRY_FIXTURE_SITE)) {
        GTEST_SKIP() << "Vantry embeds the fixture site: build the front-end (scripts/web-build) first";
    }
    // The process number keeps runs at the same time apart. Removing the directory first clears
    // what an earlier run with the same number may have left.
    const fs::path base = fs::path(VANTRY_TEST_TMP) / ("app-e2e-" + std::to_string(::getpid()));
    fs::remove_all(base);
    const fs::path home = base / "home";
    fs::create_directories(home);
    fs::create_directories(base / "run" / "here");
    fs::create_directories(base / "run" / ".output");
    // The app starts in run/here, so ../.output/public leads to run/.output/public. The link there
    // points at the directory the assets were embedded from.
    fs::create_directory_symlink(fs::path(config::embedded_assets().source_dir), base / "run" / ".output" / "public");
    g_picture = base / "Pictures" / "March route.png";
    g_backups = base / "Backups";
    g_artefacts = fs::path(VANTRY_ARTEFACTS);
    fs::create_directories(g_picture.parent_path());
    fs::create_directories(g_backups);
    // The picture is made in a process of its own: libvips started here
    // would not survive the fork of the app, whose import starts it again.
    {
        pid_t maker = ::fork();
        ASSERT_GE(maker, 0);
        if (maker == 0) {
            // Black is 0, and 0 times 1.0 plus 120.0 gives an even grey of 120 in all three bands.
            // The linear step yields floating-point pixels, so they are cast back to 8 bits before
            // the PNG is written.
            VipsImage *img = nullptr, *grey = nullptr, *out = nullptr;
            bool ok = VIPS_INIT("app-e2e") == 0 && vips_black(&img, 2400, 1200, "bands", 3, nullptr) == 0 &&
                      vips_linear1(img, &grey, 1.0, 120.0, nullptr) == 0 && vips_cast_uchar(grey, &out, nullptr) == 0 &&
                      vips_image_write_to_file(out, g_picture.c_str(), nullptr) == 0;
            // Leaves without exit handlers or flushing, so the child doesn't repeat output or
            // clean-up that belongs to the test process it was copied from.
            std::_Exit(ok ? 0 : 1);
        }
        int st = 0;
        // Waiting here also guarantees that the file is complete before the app can import it.
        ASSERT_EQ(::waitpid(maker, &st, 0), maker);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the picture was not made";
    }

    int pipe_fds[2];
    // Programs the app starts don't inherit the pipe, and the parent closes its own writing end
    // after the fork. Otherwise the reader would see no end of file when the app dies.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        ::close(pipe_fds[0]);
        run_app_child(home, base / "run" / "here", pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // A failed ASSERT returns from the test at once. This destructor then kills and collects the
    // app, so no process is left behind.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{app};
    // Both are handed to each read below. The collected lines are printed when a wait fails and
    // are counted for snapshots at the end.
    std::string buffer;
    std::vector<std::string> lines;

    // The reads follow the order in which the driver reports, so they must change together with
    // its steps.
    auto served = e2e::next_line(pipe_fds[0], "SERVED ", buffer, &lines, kDeadline);
    ASSERT_TRUE(served) << joined(lines);
    const json s = json::parse(*served);
    const fs::path office_dir = s["dir"].get<std::string>();

    auto chooser = e2e::next_line(pipe_fds[0], "CHOOSER ", buffer, &lines, kDeadline);
    ASSERT_TRUE(chooser) << joined(lines);
    auto cabinet = e2e::next_line(pipe_fds[0], "CABINET ", buffer, &lines, kDeadline);
    ASSERT_TRUE(cabinet) << joined(lines);
    EXPECT_FALSE(cabinet->empty());
    auto note = e2e::next_line(pipe_fds[0], "NOTE ", buffer, &lines, kDeadline);
    ASSERT_TRUE(note) << joined(lines);
    auto picture = e2e::next_line(pipe_fds[0], "PICTURE ", buffer, &lines, kDeadline);
    ASSERT_TRUE(picture) << joined(lines);
    auto backup = e2e::next_line(pipe_fds[0], "BACKUP ", buffer, &lines, kDeadline);
    ASSERT_TRUE(backup) << joined(lines);
    ASSERT_TRUE(e2e::next_line(pipe_fds[0], "DONE", buffer, &lines, kDeadline)) << joined(lines);

    // The picture came in through the file dialog and the import: stored
    // under a new id in the board's images, with its board picture.
    const json pic = json::parse(*picture);
    const fs::path images = office_dir / "boards" / "default" / "media" / "images";
    int stored = 0, reduced = 0;
    for (const auto& e : fs::directory_iterator(images)) {
        const std::string n = e.path().filename().string();
        // Tested before .png so that a reduced picture is never taken for an original. Originals
        // must equal the source byte for byte; reduced ones are only counted.
        if (n.ends_with(".board.jpg")) {
            ++reduced;
        } else if (n.ends_with(".png")) {
            ++stored;
            EXPECT_EQ(read_all(e.path()), read_all(g_picture));
        }
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(reduced, 1);
    EXPECT_NE(pic["src"].get<std::string>().find("/media/folders/default/images/"), std::string::npos) << pic.dump();

    // The backup went into the chosen folder; its Markdown holds the note.
    const json b = json::parse(*backup);
    bool note_found = false;
    for (const auto& e : fs::recursive_directory_iterator(g_backups)) {
        // One Markdown file with the note is enough, wherever it lies below the chosen folder.
        if (e.path().extension() == ".md" && read_all(e.path()).find(kNote) != std::string::npos) note_found = true;
    }
    EXPECT_TRUE(note_found) << "no Markdown under " << g_backups << " holds the note";
    // Searches for the folder inside the text shown, so a backup in a subfolder of it passes too.
    EXPECT_NE(b["dir"].get<std::string>().find(g_backups.string()), std::string::npos) << b.dump();

    // Every request of the window to the host went to 127.0.0.1.
    const std::string host_http = "127.0.0.1:" + std::to_string(s["http"].get<int>());
    bool to_host = false;
    for (const auto& h : b["hosts"]) {
        const std::string text = h.get<std::string>();
        // Of the remaining hosts each must be on the loopback address, and at least one must also
        // have the port from the SERVED line. Without that second check an empty list would pass.
        if (text == b["page"].get<std::string>()) continue;  // the window's own embedded pages
        EXPECT_TRUE(text.starts_with("127.0.0.1:")) << text;
        to_host |= text == host_http;
    }
    EXPECT_TRUE(to_host) << b.dump();

    // The app's log holds the host's lines of the window's own requests
    // (the picture among them) and the import's request line.
    const std::string log = read_all(home / "Library" / "Logs" / "it.vtry.desktop" / "Vantry.log");
    EXPECT_NE(log.find("HTTP GET /api/folders -> 200"), std::string::npos) << log;
    EXPECT_NE(log.find("import_media request scope=Folder(\"default\") file_path=" + g_picture.string()), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP GET /media/folders/default/images/"), std::string::npos) << log;

    int shots = 0;
    for (const auto& l : lines) {
        if (l.starts_with("SHOT ")) ++shots;
        EXPECT_FALSE(l.starts_with("SHOTFAILED")) << l;
    }
    // One each for the chooser, the cabinet and the board. A snapshot is reported before its
    // callback starts the next step, so all three lines come before DONE.
    EXPECT_EQ(shots, 3);
    ::kill(app, SIGTERM);
    int status = 0;
    // The app must handle SIGTERM and exit with 0. Death by the signal itself would make WIFEXITED
    // false and fail the check that follows.
    ASSERT_EQ(::waitpid(app, &status, 0), app);
    // The process has been collected and its number may be used again, so the destructor must not
    // signal it.
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A fatal failure returns before this line and leaves the files for inspection.
    fs::remove_all(base);
}

int main(int argc, char** argv) { return window_test::run_tests_with_display(argc, argv); }

// The window under Xvfb: the shell over the fixture site, driven through
// its loop; every wait is on an event (a page's report, a configure, a
// snapshot), bounded by a deadline that only turns a hang into a failure.
#include "harness.hpp"

#ifdef VANTRY_WINDOW_XTEST
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#endif

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantry_desktop;

namespace {

using namespace window_test;

// GTK reports here the size that gtk_window_resize takes, so the two can be compared directly.
std::pair<int, int> window_size(GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return {width, height};
}

// Asks for a size and waits for the window to take whatever it is allowed.
std::pair<int, int> resize_and_wait(GtkWindow* w, int width, int height, std::pair<int, int> expect) {
    // `expect` differs from the request where a limit applies: asking for 400x300 has to end at
    // 800x600.
    gtk_window_resize(w, width, height);
    EXPECT_TRUE(iterate_until([&] {
        // The window may report its new size before its child has been laid out, so the child's
        // allocation must match too; only then does the page have the size.
        GtkAllocation a;
        gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(w)), &a);
        return window_size(w) == expect && a.width == expect.first && a.height == expect.second;
    })) << "window stays " << window_size(w).first << "x" << window_size(w).second;
    return window_size(w);
}

}  // namespace

TEST(Window, OpensCentredAtItsDefaultSizeAndKeepsItsMinimum) {
    Harness h(fresh_dir("size"));
    // The page's report shows that the first load is done, so the window is up and laid out before
    // it is measured.
    json page = h.wait_report("page", "/index.html");
    EXPECT_EQ(page["marker"], 1);
    GtkWindow* w = h.shell().window();
    EXPECT_EQ(window_size(w), std::pair(1200, 800));
    EXPECT_STREQ(gtk_window_get_title(w), "Vantry");
    // No title bar strip above the page (the page draws its own): the page
    // sits as far below the window's top as it sits in from its left edge.
    int left = -1, top = -1;
    ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(h.shell().view()), GTK_WIDGET(w), 0, 0, &left, &top));
    EXPECT_EQ(top, left);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    // Centred, give or take the client-side frame around the page.
    EXPECT_NEAR(x, (screen.width - 1200) / 2, 40);
    // On a screen 1080 high the exact middle puts the top at (1080 - 800) / 2 = 140, and 100 to
    // 180 passes.
    EXPECT_NEAR(y, (screen.height - 800) / 2, 40);
    save_snapshot(h.shell().view(), fs::path(VANTRY_ARTEFACTS) / "window-main.png");

    EXPECT_EQ(resize_and_wait(w, 400, 300, {800, 600}), std::pair(800, 600));
    // Each side is held to its minimum separately: 799 is one short and becomes 800, while the
    // height of 900 is kept.
    EXPECT_EQ(resize_and_wait(w, 799, 900, {800, 900}), std::pair(800, 900));
    EXPECT_EQ(resize_and_wait(w, 2200, 1400, {2200, 1400}), std::pair(2200, 1400));  // no upper limit
}

TEST(Window, BridgeRoundTripsACommandAndAnEvent) {
    Harness h(fresh_dir("bridge"));
    // Waiting for the start page first keeps the next load from cutting it off before it has
    // reported.
    h.wait_report("page", "/index.html");
    h.shell().load_path("/harness/");
    // The page gathers the answers to its commands and sends them as one report, so a single wait
    // covers the checks below.
    json r = h.wait_report("harness");
    EXPECT_EQ(r["version"], (json{{"ok", true}, {"value", "1.7.1"}}));
    // The harness answers with n + 1, so the page sent 41. The answer comes from a thread of its
    // own, which also takes the reply path across threads.
    EXPECT_EQ(r["echo"], (json{{"ok", true}, {"value", {{"n", 42}}}}));
    EXPECT_EQ(r["maximized"], (json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(r["retitle"], (json{{"ok", false}, {"error", "The window cannot set_title."}}));  // only the app titles it
    EXPECT_EQ(r["mailto"], (json{{"ok", false}, {"error", "Only web addresses can be opened."}}));
    EXPECT_EQ(r["unknown"]["ok"], false);
    // This wording is the harness's own, so the command went through the shell to the app's invoke
    // hook and its error came back to the page.
    EXPECT_EQ(r["notBuilt"], (json{{"ok", false}, {"error", "Unknown command list_offices."}}));
    EXPECT_EQ(r["frameMarked"], false);

    // Text that breaks if it is pasted into a script carelessly: double quotes, a character
    // outside ASCII, and U+2028, which JSON allows unescaped but older JavaScript takes for a line
    // end inside a string.
    const json payload = {{"id", "k3j4h5g6f7"}, {"name", "Tenants \"north\" \u2014 2"}, {"path", "/srv/o\u2028x"}};
    // From another thread, as the app's tasks emit.
    std::thread([&] { h.shell().emit("vantry://office-opened", payload.dump()); }).join();
    // The join only means that emit has returned; the event reaches the page while this wait runs
    // the loop.
    json e = h.wait_report("event");
    // Equality with the original value shows that nothing was lost or escaped twice on the way.
    EXPECT_EQ(e["detail"], (json{{"name", "vantry://office-opened"}, {"payload", payload}}));
}

TEST(Window, PolicyWalkReportsNoViolationAndBlocksInlineScript) {
    Harness h(fresh_dir("policy"));
    h.wait_report("page", "/index.html");
    const std::pair<std::string, std::string> walk[] = {
        {"/", "/"},
        {"/offices/", "/offices/"},
        {"/manual/glossary", "/manual/glossary"},
        {"/manual/the%2Dboard/", "/manual/the%2Dboard/"},
        {"/board/k3j4h5g6f7", "/board/k3j4h5g6f7"},
        {"/harness/", "/harness/"},
        {"/_payload.json?_b=1", ""},
    };
    for (const auto& [request, reported] : walk) {
        if (reported.empty()) continue;
        h.shell().load_path(request);
        // Matched by path, so a report from another page can't be taken for this one. The entry
        // with %2D expects it back undecoded, as location.pathname leaves it.
        json page = h.wait_report("page", reported);
        EXPECT_EQ(page["violations"], json::array()) << request;
        EXPECT_EQ(page["marker"], 1) << request;
        EXPECT_EQ(page["inlineStyle"], "rgb(1, 2, 3)") << request;  // style-src keeps 'unsafe-inline'
    }
    h.shell().load_path("/csp/");
    // This page tries to run script that the policy forbids, so here violations are expected, and
    // the two flags show that the script really did not run.
    json csp = h.wait_report("page", "/csp/");
    EXPECT_EQ(csp["dynamicRan"], false);
    EXPECT_EQ(csp["handlerRan"], false);
    std::vector<std::string> seen = csp["violations"];
    EXPECT_GE(seen.size(), 2u) << csp["violations"].dump();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It also accepts the finer names script-src-elem and script-src-attr.
    for (const auto& v : seen) EXPECT_EQ(v.rfind("script-src", 0), 0u) << v;
}

TEST(Window, NeverLeavesTheAppOrigin) {
    Harness h(fresh_dir("navigation"));
    h.wait_report("page", "/index.html");
    std::vector<std::string> committed;
    // Connected after the start page has reported, so the list holds only what is committed from
    // here on.
    g_signal_connect(h.shell().view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                         // Committed is the point where new content takes the place of the old
                         // page; a navigation that was refused never gets there.
                         if (e == WEBKIT_LOAD_COMMITTED) {
                             static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_view_get_uri(v));
                         }
                     }),
                     &committed);
    // A web page, a local file, inline data, and the app's own scheme with another host: the last
    // one passes only if the host is checked and not just the scheme.
    for (const char* away : {"https://example.com/", "file:///etc/passwd", "data:text/html,<p>x</p>",
                             "vantry://elsewhere/index.html"}) {
        webkit_web_view_load_uri(h.shell().view(), away);
    }
    // The same attempts from inside the page, once in place and twice as a new window.
    h.run_script("location.href = 'https://example.com/'; window.open('https://example.com/', '_blank');"
                 "window.open('file:///etc/passwd');");
    // Navigations are decided in order: once the next app page reports, the
    // ones before it were refused or they would have replaced it.
    h.shell().load_path("/offices/");
    h.wait_report("page", "/offices/");
    // The slash after the host matters: without it, a host that merely begins with "localhost"
    // would pass.
    for (const auto& uri : committed) EXPECT_TRUE(uri.starts_with("vantry://localhost/")) << uri;
    EXPECT_TRUE(h.shell().shows_app_page());
    // No second web view: the only window showing one is the shell's.
    GList* windows = gtk_window_list_toplevels();
    int views = 0;
    for (GList* l = windows; l; l = l->next) {
        // Only a web view that is the direct child of a visible top-level window is counted, as
        // the shell's own is.
        GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child) && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++views;
    }
    // Frees the list alone; the windows in it still belong to GTK.
    g_list_free(windows);
    EXPECT_EQ(views, 1);
}

TEST(Window, StateAndStorageSurviveARestart) {
    const fs::path dir = fresh_dir("restart");
    {
        // The inner block destroys this harness, and its shell with it, before a second one opens
        // the same directory.
        Harness h(dir);
        h.wait_report("page", "/index.html");
        // setItem is synchronous and the message is posted after it, so the "stored" report proves
        // that the value was set.
        h.run_script("localStorage.setItem('vantry.lastUserName', 'Ada');"
                     "window.webkit.messageHandlers.vantry.postMessage({op: 'invoke', command: 'harness_report',"
                     " args: {kind: 'stored'}});");
        h.wait_report("stored");
        resize_and_wait(h.shell().window(), 1000, 700, {1000, 700});
        gtk_window_move(h.shell().window(), 40, 30);
        // The result is not checked here: if the window never got there, the saved position below
        // would not be 40, 30.
        iterate_until([&] {
            int x = 0, y = 0;
            gtk_window_get_position(h.shell().window(), &x, &y);
            return x == 40 && y == 30;
        });
        // Leaves through the shell's exit as the app would, and runs the loop until that exit has
        // gone through, before the window state is read from disk.
        h.shell().exit(0);
        iterate_until([&] { return h.shell().exit_called(); });
    }
    auto saved = shell::load_window_state(dir / shell::kWindowStateFile, "main");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->width, 1000);
    EXPECT_EQ(saved->height, 700);
    // A position may be absent from the file; -1 then makes the comparison fail instead of reading
    // an empty optional.
    EXPECT_EQ(saved->x.value_or(-1), 40);
    EXPECT_EQ(saved->y.value_or(-1), 30);
    EXPECT_FALSE(saved->maximized);

    Harness again(dir);
    again.wait_report("page", "/index.html");
    // The first window's last size, and not the default of 1200x800 that a fresh directory gives.
    EXPECT_EQ(window_size(again.shell().window()), std::pair(1000, 700));
    again.run_script("window.webkit.messageHandlers.vantry.postMessage({op: 'invoke', command: 'harness_report',"
                     " args: {kind: 'read', value: localStorage.getItem('vantry.lastUserName')}});");
    // Read by a new web view over the same directory, so the value came from disk.
    EXPECT_EQ(again.wait_report("read")["value"], "Ada");
}

TEST(WindowState, DamagedFilesAreIgnored) {
    const fs::path dir = fresh_dir("state-file");
    const fs::path file = dir / shell::kWindowStateFile;
    // In turn: an empty file, cut-off JSON, a root that is no object, an entry that is no object,
    // a negative width, a width far too large, and a missing width.
    for (const char* bytes : {"", "{", "[]", "{\"main\": 3}", "{\"main\": {\"width\": -5, \"height\": 9}}",
                              "{\"main\": {\"width\": 1e9, \"height\": 9}}", "{\"main\": {\"height\": 9}}"}) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before it is loaded.
        std::ofstream(file, std::ios::trunc) << bytes;
        EXPECT_FALSE(shell::load_window_state(file, "main")) << bytes;
    }
    // Another window's entry is there first, to show that saving "main" changes its own entry and
    // keeps the rest.
    std::ofstream(file, std::ios::trunc) << "{\"other\": {\"width\": 5, \"height\": 6}}";
    ASSERT_TRUE(shell::save_window_state(file, "main", {900, 650, 10, 20, true}));
    EXPECT_EQ(shell::load_window_state(file, "main"), (shell::WindowState{900, 650, 10, 20, true}));
    // Only the sizes were written for this entry: the position comes back empty and maximized as
    // false.
    EXPECT_EQ(shell::load_window_state(file, "other"), (shell::WindowState{5, 6, std::nullopt, std::nullopt, false}));
}

TEST(Program, SigtermEndsVantryWithStatusZero) {
    const fs::path home = fresh_dir("sigterm");
    // The app's standard error goes through this pipe; its log line tells the test when the window
    // is up, so no fixed sleep is needed.
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        setenv("HOME", home.c_str(), 1);
        execl(VANTRY_EXE, VANTRY_EXE, static_cast<char*>(nullptr));
        // Reached only when execl fails; it leaves without running the exit handlers copied from
        // the test process.
        _exit(127);
    }
    // While this process held the write end, read would never see the end of the pipe.
    close(err_pipe[1]);
    // Wait for the window to show its first page, then ask the app to end.
    std::string err;
    char buf[4096];
    // The text may be split over two reads, so the search goes over everything read so far. An app
    // that ends early closes the pipe and ends the loop, and the assertion below then prints its
    // log.
    while (err.find("Window main shows") == std::string::npos) {
        ssize_t n = read(err_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        err.append(buf, std::size_t(n));
    }
    ASSERT_NE(err.find("Window main shows vantry://localhost/index.html"), std::string::npos) << err;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Reads on until the app has closed the pipe; with nobody reading, a full pipe could block the
    // app while it is ending.
    while (read(err_pipe[0], buf, sizeof buf) > 0) {
    }
    close(err_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A process killed by the signal fails here: the app has to catch SIGTERM and exit by itself.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Ending by SIGTERM still saves the window's state, in the data directory under this HOME.
    EXPECT_TRUE(fs::exists(home / "Library/Application Support/it.vtry.desktop" / shell::kWindowStateFile));
}

#ifdef VANTRY_WINDOW_XTEST
namespace {

// A file manager of our own: a window at the screen's corner that offers a
// file as text/uri-list, dragged by the X server's test pointer so the drag
// goes through XDND as one from another program does.
class FileSource {
public:
    // The conversion escapes blanks and quotes as a URI needs. The string belongs to this object
    // until the destructor frees it.
    explicit FileSource(const fs::path& file) : uri_(g_filename_to_uri(file.c_str(), nullptr, nullptr)) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Without decoration and at 0,0, the 160x160 box covers known screen coordinates, and
        // 80,80 is its middle.
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window_), 160, 160);
        gtk_window_move(GTK_WINDOW(window_), 0, 0);
        box_ = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(window_), box_);
        GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(box_, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
        g_signal_connect(box_, "drag-data-get", G_CALLBACK(&FileSource::offer), this);
        // The context is borrowed from GTK and kept only from drag-begin to drag-end, so a
        // non-null drag_ means that a drag is under way.
        g_signal_connect(box_, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer self) {
                             static_cast<FileSource*>(self)->drag_ = c;
                         }),
                         this);
        g_signal_connect(box_, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                             static_cast<FileSource*>(self)->drag_ = nullptr;
                             static_cast<FileSource*>(self)->ended_++;
                         }),
                         this);
        // FALSE lets the press go on to GTK's own drag handling; TRUE would stop it there, and no
        // drag would start.
        g_signal_connect(box_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<FileSource*>(self)->pressed_++;
                             return FALSE;
                         }),
                         this);
        gtk_widget_show_all(window_);
        // The test pointer works in screen coordinates, so the box has to be on screen and at the
        // corner before anything is pressed.
        EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(box_) && origin(box_) == std::pair(0, 0); }));
        dpy_ = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    }
    ~FileSource() {
        // The window goes first, as its drag handler hands out uri_, which is freed after it.
        gtk_widget_destroy(window_);
        g_free(uri_);
    }

    // Gives the widget's top left corner on the screen. A widget without a window of its own gets
    // its parent's window from GTK, so its place within that window is added.
    static std::pair<int, int> origin(GtkWidget* w) {
        int x = -1, y = -1;
        if (GdkWindow* g = gtk_widget_get_window(w)) gdk_window_get_origin(g, &x, &y);
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        if (!gtk_widget_get_has_window(w)) x += a.x, y += a.y;
        return {x, y};
    }

    // Presses on the source, drags across onto the middle of `target`,
    // waits for `arrived` (the page's report of the drag), then lets go.
    template <typename Arrived>
    void drag_onto(GtkWidget* target, Arrived arrived) {
        move(80, 80);
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        // Waits until the X server has handled the press, so the moves that follow come after it.
        XSync(dpy_, False);
        ASSERT_TRUE(iterate_until([&] { return pressed_ > 0; })) << "the press never reached the source";
        // GTK starts a drag only once the pointer has gone some way with the button down. Steps of
        // 4 pixels go from 84,84 to at most 236,236, and stop as soon as drag-begin has set drag_.
        for (int step = 1; !drag_ && step < 40; ++step) {
            move(80 + step * 4, 80 + step * 4);
            iterate_until([] { return !gtk_events_pending(); });
        }
        ASSERT_TRUE(drag_) << "no drag began";
        auto [x, y] = origin(target);
        GtkAllocation a;
        gtk_widget_get_allocation(target, &a);
        // One stop halfway, so the pointer arrives by moving and not in a single jump. For a
        // target at 0,0 of 1200x800 the middle is 600,400 and the stop is 340,240.
        move((80 + x + a.width / 2) / 2, (80 + y + a.height / 2) / 2);
        move(x + a.width / 2, y + a.height / 2);
        // The button stays down until the page has reported the drag; letting go earlier would
        // drop before the page had seen it.
        arrived();
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        XSync(dpy_, False);
        ASSERT_TRUE(iterate_until([&] { return ended_ > 0; })) << "the drag never ended";
        // Both counters go back to zero, so another drag with this source waits for its own press
        // and end.
        ended_ = 0;
        pressed_ = 0;
    }

private:
    // GTK calls this when the drop target asks for the data; the list of addresses must end with a
    // null pointer.
    static void offer(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
        gchar* uris[2] = {static_cast<FileSource*>(self)->uri_, nullptr};
        gtk_selection_data_set_uris(data, uris);
    }

    void move(int x, int y) {
        // Screen -1 is the one the pointer is on, and x and y are absolute positions on it.
        XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
        XSync(dpy_, False);
    }

    gchar* uri_;
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    // Borrowed from GDK's display, which stays its owner.
    Display* dpy_ = nullptr;
    GdkDragContext* drag_ = nullptr;
    int pressed_ = 0;
    int ended_ = 0;
};

// Every navigation the view is asked for, whatever the shell decides.
gboolean record_policy(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    // The values are the signal's arguments: the view, the decision and its type. The type is
    // checked first because the cast below holds only for navigation decisions. Returning TRUE on
    // every path keeps the hook installed.
    if (n < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    if (const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))) {
        static_cast<std::vector<std::string>*>(data)->push_back(uri);
    }
    return TRUE;
}

}  // namespace

TEST(Window, FileDraggedFromOutsideReachesThePageAndNeverNavigates) {
    const fs::path dir = fresh_dir("drop");
    // Blanks and quotes in the name make the address one that has to be escaped.
    const fs::path file = dir / "agenda for the \"north\" meeting.txt";
    std::ofstream(file) << "Rent strike: 7 pm, hall B\n";
    Harness h(fresh_dir("drop-window"));
    h.wait_report("page", "/index.html");
    std::vector<std::string> asked;
    // An emission hook belongs to the signal and not to one view, and it runs before the connected
    // handlers, so a navigation is recorded even when the shell's handler then refuses it.
    gulong hook = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                             record_policy, &asked, nullptr);
    FileSource source(file);
    GtkWidget* view = GTK_WIDGET(h.shell().view());

    // The page hears of the drag as a DOM drag that carries the file's
    // address. (WebKitGTK 2.50 gives pages no File objects for drops from
    // outside since its fix for CVE-2025-13947; a drop then is the engine's
    // own: it opens the address, which the window must refuse.)
    h.run_script(R"JS(
        let told = false;
        document.addEventListener('dragenter', (e) => {
          if (told) return;
          told = true;
          window.webkit.messageHandlers.vantry.postMessage({ op: 'invoke', command: 'harness_report',
            args: { kind: 'dragenter', types: [...e.dataTransfer.types] } });
        });
        window.webkit.messageHandlers.vantry.postMessage({ op: 'invoke', command: 'harness_report',
          args: { kind: 'armed' } });)JS");
    // Posted after the listener was added, so the drag can't begin before the page is listening.
    h.wait_report("armed");
    json entered;
    // The wait runs inside drag_onto while the button is still down; the report is kept for the
    // checks after the drop.
    source.drag_onto(view, [&] { entered = h.wait_report("dragenter"); });
    ASSERT_TRUE(entered["types"].is_array()) << entered.dump();
    EXPECT_NE(std::find(entered["types"].begin(), entered["types"].end(), "text/uri-list"), entered["types"].end())
        << entered.dump();

    // Navigations are decided in order: once the next app page reports, an
    // opening of the dropped file would have been decided before it.
    h.shell().load_path("/manual/glossary");
    h.wait_report("page", "/manual/glossary");
    // Removed once the last navigation has been decided: the hook writes to `asked`, a local of
    // this test, and would otherwise go on for later views too.
    g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook);
    // A file address may be asked for, since the hook records requests and not outcomes; the two
    // checks after the loop show that the page stayed the app's.
    for (const auto& uri : asked) {
        EXPECT_TRUE(uri.starts_with("vantry://localhost/") || uri.starts_with("file://")) << uri;
    }
    EXPECT_TRUE(h.shell().shows_app_page());
    EXPECT_STREQ(webkit_web_view_get_uri(h.shell().view()), "vantry://localhost/manual/glossary");
}
#endif

int main(int argc, char** argv) { return window_test::run_tests_with_display(argc, argv); }

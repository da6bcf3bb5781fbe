// The real front-end in the window, with the app's own commands behind it:
// with an office in the register and none open, the start page asks for the
// listing and goes on to the office chooser.
#include "app/commands.hpp"
#include "app/register.hpp"
#include "app/server_state.hpp"
#include "harness.hpp"

#include <atomic>

namespace {

using namespace window_test;

// One finished command with its answer, kept so that the test can check what the page was given.
// Worker threads add these, so the list is only touched under the mutex.
struct Call {
    std::string command;
    shell::CommandResult result;
};

}  // namespace

TEST(Chooser, StartPageListsTheRegisteredOfficeAndGoesToTheChooser) {
    const fs::path dir = fresh_dir("chooser");
    const fs::path office_dir = dir / "Tenants Union";
    fs::create_directories(office_dir);
    auto manifest = vantry_host::office::new_office_manifest("Tenants Union");
    // The register entry below uses this manifest's id. The name and the "not missing" expected in
    // the listing need the manifest to be on disk.
    ASSERT_TRUE(vantry_host::office::write_office_manifest(office_dir, manifest));

    vantry_host::Runtime runtime(1, 1);
    app_lib::ServerState state(
        vantry_host::host::new_host_state_fixed_list(runtime.executor(), runtime.blocking_executor()));
    // Set before the register is updated, so that it is written under the test's own directory.
    state.paths.set({dir / "data/offices.json", dir / "data", dir / "web"});
    ASSERT_TRUE(app_lib::update_office_register(state, [&](vantry_host::office::OfficeRegister& r) {
        app_lib::upsert_register_entry(r, manifest.id, office_dir);
    }));

    // Guards both calls and reports, which are filled from the hook or its threads and read by the
    // test's polling.
    std::mutex m;
    std::vector<Call> calls;
    std::deque<json> reports;
    std::atomic<int> in_flight{0};
    shell::AppHooks hooks;
    // Takes every command the page sends. The harness_report command belongs to the test: it is
    // stored and answered on the spot and never reaches the app's commands.
    hooks.invoke = [&](std::string command, std::string args, shell::Reply reply) {
        if (command == "harness_report") {
            std::lock_guard lock(m);
            reports.push_back(json::parse(args));
            reply("null");
            return;
        }
        // Commands run off the window's loop, as in the app.
        ++in_flight;
        // The text and the reply are copied because the hook returns before the thread is done;
        // the rest are references to the test's locals. The count goes up before the thread
        // starts, so a later zero can't hide one still on its way.
        std::thread([&, command, args, reply] {
            auto r = app_lib::run_command(state, command, args);
            {
                std::lock_guard lock(m);
                // Recorded before the reply, so whatever the page does with the answer, the call
                // is already on the list.
                calls.push_back({command, r});
            }
            reply(r);
            --in_flight;
        }).detach();
    };
    shell::ShellOptions options;
    options.data_dir = dir / "window";
    auto context = config::build_app_context(config::embedded_assets());
    if (fs::path(context.assets.source_dir) == fs::path(VANTRY_FIXTURE_SITE)) {
        GTEST_SKIP() << "Vantry embeds the fixture site: build the front-end (scripts/web-build) first";
    }
    // Declared after the state, the mutex and the lists, so it is destroyed before the things its
    // hooks refer to.
    shell::GtkShell window(std::move(context), options, std::move(hooks));
    window.start();
    window.load_path("/");

    auto listed = [&] {
        std::lock_guard lock(m);
        for (const auto& c : calls) {
            if (c.command == "list_offices") return true;
        }
        return false;
    };
    // Also keeps the loop below from passing without having checked a single call.
    ASSERT_TRUE(iterate_until(listed)) << "the page never asked for the listing";
    {
        std::lock_guard lock(m);
        for (const auto& c : calls) {
            // The page may ask for the listing more than once, and each answer must be right.
            if (c.command != "list_offices") continue;
            ASSERT_TRUE(c.result) << c.result.error();
            json listing = json::parse(*c.result);
            ASSERT_EQ(listing["offices"].size(), 1u);
            EXPECT_EQ(listing["offices"][0]["id"], manifest.id);
            EXPECT_EQ(listing["offices"][0]["name"], "Tenants Union");
            EXPECT_EQ(listing["offices"][0]["missing"], false);
            EXPECT_TRUE(listing["openId"].is_null());
        }
    }
    // Nothing is open, so the start page sends the window to the chooser.
    std::string where;
    // Asks the page for its path again and again. The answer comes back through the hook, so it is
    // read in a later round than the one that asked.
    bool at_chooser = iterate_until([&] {
        {
            std::lock_guard lock(m);
            // Empties the queue and keeps the newest path: "/" followed by "/offices" leaves
            // "/offices". The last path seen is also what the failure message shows.
            while (!reports.empty()) {
                where = reports.front().value("path", "");
                reports.pop_front();
            }
        }
        if (where == "/offices" || where == "/offices/") return true;
        webkit_web_view_evaluate_javascript(
            window.view(),
            "window.webkit.messageHandlers.vantry.postMessage({op: 'invoke', command: 'harness_report',"
            " args: {kind: 'where', path: location.pathname}})",
            -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return false;
    });
    EXPECT_TRUE(at_chooser) << "the window stayed at " << where;

    // The page is styled: every sheet of the app's own origin came through
    // with its rules (under nosniff a sheet served without its type is
    // empty), and the body no longer has the engine's defaults, which an
    // empty frame of the same page shows.
    webkit_web_view_evaluate_javascript(window.view(), R"JS(
        (() => {
          const own = location.protocol + '//' + location.host + '/';
          const sheets = [...document.styleSheets].filter((s) => s.href && s.href.startsWith(own))
            .map((s) => ({ href: s.href, rules: s.cssRules.length }));
          const blank = document.createElement('iframe');
          document.body.appendChild(blank);
          const props = ['margin-top', 'background-color', 'font-family', 'box-sizing'];
          const ua = getComputedStyle(blank.contentDocument.body);
          const body = getComputedStyle(document.body);
          const differs = props.filter((p) => body.getPropertyValue(p) !== ua.getPropertyValue(p));
          blank.remove();
          window.webkit.messageHandlers.vantry.postMessage({ op: 'invoke', command: 'harness_report',
            args: { kind: 'styled', sheets, differs } });
        })())JS",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    json styled;
    ASSERT_TRUE(iterate_until([&] {
        std::lock_guard lock(m);
        // Answers to earlier path questions may still be in the queue, so the report is picked by
        // its kind and not by its position. Returning right after the erase avoids using the
        // invalid iterator.
        for (auto it = reports.begin(); it != reports.end(); ++it) {
            if (it->value("kind", "") != "styled") continue;
            styled = *it;
            reports.erase(it);
            return true;
        }
        return false;
    })) << "the page never reported its styles";
    ASSERT_FALSE(styled["sheets"].empty()) << "no style sheet of the app's own origin";
    for (const auto& sheet : styled["sheets"]) EXPECT_GT(sheet["rules"].get<int>(), 0) << sheet["href"];
    // All four properties must differ from the empty frame's, and the message lists the ones that
    // did.
    EXPECT_EQ(styled["differs"].size(), 4u) << styled["differs"].dump();
    save_snapshot(window.view(), fs::path(VANTRY_ARTEFACTS) / "window-chooser.png");
    // No command may outlive what it refers to.
    EXPECT_TRUE(iterate_until([&] { return in_flight.load() == 0; }));
    // Comes after the wait for running commands, which still need the runtime.
    runtime.shutdown();
}

int main(int argc, char** argv) { return window_test::run_tests_with_display(argc, argv); }

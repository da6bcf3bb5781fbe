// A shell over an embedded table with a test app behind it, driven through
// the window's loop: every wait is on an event (a page's report), bounded by
// a deadline that only turns a hang into a failure.
#pragma once

#include "gtk_main.hpp"
#include "shell/gtk_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace window_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantry_desktop;

inline constexpr auto kDeadline = std::chrono::seconds(60);

// Runs the loop until `done` holds or the deadline passes.
template <typename Done>
inline bool iterate_until(Done done, std::chrono::steady_clock::duration limit = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + limit;
    guint wake = g_timeout_add(250, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(wake);
    return ok;
}

inline fs::path fresh_dir(const std::string& name) {
    fs::path d = fs::path(VANTRY_TEST_TMP) / ("window-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A shell over the fixture site with a test app behind it: it collects the
// pages' reports and answers "harness_echo" from another thread.
class Harness {
public:
    explicit Harness(const fs::path& data_dir) {
        shell::AppHooks hooks;
        hooks.invoke = [this](std::string command, std::string args, shell::Reply reply) {
            json a = json::parse(args);
            if (command == "harness_report") {
                std::lock_guard lock(m_);
                reports_.push_back(a);
                reply("null");
            } else if (command == "harness_echo") {
                std::thread([reply, n = a.value("n", 0)] { reply(json{{"n", n + 1}}.dump()); }).detach();
            } else {
                reply(std::unexpected("Unknown command " + command + "."));
            }
        };
        hooks.exit_requested = [this] { exit_requests_++; };
        shell::ShellOptions options;
        options.data_dir = data_dir;
        shell_ = std::make_unique<shell::GtkShell>(
            config::build_app_context(config::embedded_assets()), options, std::move(hooks));
        shell_->start();
    }

    shell::GtkShell& shell() { return *shell_; }

    // The next report of `kind` (and path, when given).
    json wait_report(const std::string& kind, const std::string& path = {}) {
        json found;
        bool ok = iterate_until([&] {
            std::lock_guard lock(m_);
            for (auto it = reports_.begin(); it != reports_.end(); ++it) {
                if (it->value("kind", "") == kind && (path.empty() || it->value("path", "") == path)) {
                    found = *it;
                    reports_.erase(it);
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(ok) << "no " << kind << " report " << path;
        return found;
    }

    void run_script(const std::string& js) {
        webkit_web_view_evaluate_javascript(shell_->view(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

    int exit_requests_ = 0;

private:
    std::mutex m_;
    std::deque<json> reports_;
    std::unique_ptr<shell::GtkShell> shell_;
};

inline void save_snapshot(WebKitWebView* view, const fs::path& file) {
    struct Shot {
        cairo_surface_t* surface = nullptr;
        bool done = false;
    } shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            s->done = true;
        },
        &shot);
    ASSERT_TRUE(iterate_until([&] { return shot.done; }));
    ASSERT_NE(shot.surface, nullptr);
    fs::create_directories(file.parent_path());
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
    EXPECT_GT(cairo_image_surface_get_width(shot.surface), 0);
    cairo_surface_destroy(shot.surface);
}

}  // namespace window_test

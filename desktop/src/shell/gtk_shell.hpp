// The GTK 3 + WebKitGTK 4.1 shell. Only the shell's own files and its tests
// include this header.
#pragma once

#include "shell.hpp"
#include "window_state.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace vantry_desktop::shell {

// The scheme and origin the window's pages are served from.
inline constexpr const char* kScheme = "vantry";
inline constexpr std::string_view kAppOrigin = "vantry://localhost";

class GtkShell final : public Shell {
public:
    GtkShell(config::AppContext context, ShellOptions options, AppHooks hooks);
    ~GtkShell() override;

    void emit(std::string event, std::string payload_json) override;
    void set_title(std::string title) override;
    void present() override;
    void exit(int status) override;
    int run() override;

    // Creates the window and starts loading its page; run() calls it. Tests
    // call it themselves and drive the loop.
    void start();
    // Loads a page of the app origin by its path ("/offices/").
    void load_path(std::string_view path);
    bool exit_called() const { return exit_status_.has_value(); }

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    const config::AppContext& context() const { return context_; }
    const AppHooks& hooks() const { return hooks_; }
    const ShellOptions& options() const { return options_; }

    // Whether a page address belongs to the app's own pages.
    bool is_app_address(std::string_view uri) const;
    // What the window shows now is one of the app's pages.
    bool shows_app_page() const;

    // The user closes the window: its state is kept and the app decides the end.
    void request_close();

    // Bridge helpers (bridge.cpp).
    void install_bridge(WebKitUserContentManager* manager);
    void save_window_state();

private:
    void create_window();
    void apply_window_state(const std::optional<WindowState>& saved);

    config::AppContext context_;
    ShellOptions options_;
    AppHooks hooks_;
    WebKitWebContext* web_context_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::optional<int> exit_status_;
    bool setup_done_ = false;
    std::vector<guint> signal_sources_;
};

// Runs `fn` on the default main context (the window's loop), from any thread.
void post_to_main(std::function<void()> fn);

// Asset scheme (asset_scheme.cpp).
void register_asset_scheme(GtkShell& shell, WebKitWebContext* context);
// Navigation and new-window policy (navigation.cpp).
void install_navigation_policy(GtkShell& shell, WebKitWebView* view);
// Opens an http(s) address in the system's handler (opener.cpp).
CommandResult open_url_in_system(GtkShell& shell, const std::string& url);

}  // namespace vantry_desktop::shell

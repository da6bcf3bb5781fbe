#include "gtk_shell.hpp"

#include "log.hpp"

#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace vantry_desktop::shell {

namespace {
constexpr std::string_view kTarget = "vantry_desktop::shell";
constexpr const char* kCacheDir = "webview-cache";

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

#ifndef NDEBUG
constexpr bool kDebugBuild = true;
#else
constexpr bool kDebugBuild = false;
#endif
}  // namespace

void post_to_main(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                               free_posted);
}

std::optional<std::filesystem::path> prepare_engine_environment(const std::filesystem::path& data_dir) {
    // Without a GPU render node the engine's GL is a software one, and
    // painting the page through it compiles every shader on the CPU first:
    // the page shows seconds later than when the CPU paints it. Compositing
    // (backdrop blur among it) stays on. A value the user set is kept.
    std::error_code ec;
    bool render_node = false;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) render_node = true;
    }
    if (render_node) return std::nullopt;
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    // The sandboxed web process cannot reach the user's shader cache, so it
    // compiled the compositor's shaders again at every start. It gets a cache
    // of the app's own instead, never the user's: only web processes fill it,
    // as this process's side of the software GL draws nothing.
    if (std::getenv("MESA_SHADER_CACHE_DIR")) return std::nullopt;
    std::filesystem::path dir = data_dir / kCacheDir / "gl-shaders";
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::nullopt;
    setenv("MESA_SHADER_CACHE_DIR", dir.c_str(), 1);
    return dir;
}

std::unique_ptr<Shell> make_shell(config::AppContext context, ShellOptions options, AppHooks hooks) {
    return std::make_unique<GtkShell>(std::move(context), std::move(options), std::move(hooks));
}

GtkShell::GtkShell(config::AppContext context, ShellOptions options, AppHooks hooks)
    : context_(std::move(context)), options_(std::move(options)), hooks_(std::move(hooks)) {}

GtkShell::~GtkShell() {
    for (guint id : signal_sources_) g_source_remove(id);
    if (window_) {
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
    }
    if (web_context_) g_object_unref(web_context_);
}

bool GtkShell::is_app_address(std::string_view uri) const {
    auto under = [&](std::string_view origin) {
        return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
    };
    if (under(kAppOrigin)) return true;
    if (auto dev = context_.config.build.dev_url; dev && std::getenv("VANTRY_DEV")) {
        std::string_view origin = *dev;
        if (origin.ends_with('/')) origin.remove_suffix(1);
        return under(origin);
    }
    return false;
}

bool GtkShell::shows_app_page() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && is_app_address(uri);
}

void GtkShell::start() {
    if (window_) return;
    gtk_init(nullptr, nullptr);

    // Storage persists under the app's data directory; the cache beside it.
    const std::string data = (options_.data_dir / "webview").string();
    const std::string cache = (options_.data_dir / kCacheDir).string();
    WebKitWebsiteDataManager* data_manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
        nullptr));
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_set_sandbox_enabled(web_context_, options_.sandbox);
    if (options_.gl_shader_cache) {
        webkit_web_context_add_path_to_sandbox(web_context_, options_.gl_shader_cache->c_str(), FALSE);
    }
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_asset_scheme(*this, web_context_);

    create_window();

    // SIGTERM and SIGINT ask the app to end, as closing the window does.
    for (int sig : {SIGTERM, SIGINT}) {
        signal_sources_.push_back(g_unix_signal_add(
            sig,
            [](gpointer self) -> gboolean {
                auto* shell = static_cast<GtkShell*>(self);
                if (shell->hooks_.exit_requested) {
                    shell->hooks_.exit_requested();
                } else {
                    shell->exit(0);
                }
                return G_SOURCE_CONTINUE;
            },
            this));
    }

    if (!setup_done_) {
        setup_done_ = true;
        if (hooks_.setup) post_to_main([this] { hooks_.setup(); });
    }
}

void GtkShell::create_window() {
    const config::WindowConfig& w = context_.main_window();
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, std::string(w.title).c_str());
    gtk_window_set_role(window_, std::string(w.label).c_str());
    gtk_widget_set_name(GTK_WIDGET(window_), std::string(w.label).c_str());
    gtk_window_set_resizable(window_, w.resizable);
    gtk_window_set_decorated(window_, w.decorations);
    // The overlay title bar on Linux: the window keeps a client-side frame
    // (edges to resize by) but no title bar; the page draws its own window
    // buttons and drag strip, and the window keeps its title for the task list.
    if (w.title_bar_style == "overlay") {
        // A title bar that is never shown: the window stays client-side
        // decorated, and the theme's minimum bar height (46 px in Adwaita)
        // leaves no empty strip above the page.
        GtkWidget* no_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_set_no_show_all(no_bar, TRUE);
        gtk_window_set_titlebar(window_, no_bar);
    }
    gtk_window_set_default_size(window_, w.width, w.height);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_bridge(content);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, kDebugBuild);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    install_navigation_policy(*this, view_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             log_info(kTarget, "Window main shows {}", webkit_web_view_get_uri(view));
                         }
                     }),
                     nullptr);
    // The load starts the web process: the rest of the window is made
    // while that process comes up.
    std::string page(w.url);
    std::string start_url = std::string(kAppOrigin) + "/" + page;
    if (auto dev = context_.config.build.dev_url; dev && std::getenv("VANTRY_DEV")) start_url = std::string(*dev);
    webkit_web_view_load_uri(view_, start_url.c_str());

    // The minimum is the page's: the client-side frame around it does not count.
    gtk_widget_set_size_request(GTK_WIDGET(view_), w.min_width, w.min_height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    apply_window_state(load_window_state(options_.data_dir / kWindowStateFile, std::string(w.label)));

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->request_close();
                         return TRUE;  // the app ends the process itself
                     }),
                     this);
    // The icon is the front-end's own.
    if (auto icon = context_.assets.assets.get("/favicon-32x32.png")) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, icon->data(), icon->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, pixbuf);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

void GtkShell::apply_window_state(const std::optional<WindowState>& saved) {
    const config::WindowConfig& w = context_.main_window();
    if (!saved) {
        if (w.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        return;
    }
    gtk_window_set_default_size(window_, std::max(saved->width, w.min_width), std::max(saved->height, w.min_height));
    if (saved->x && saved->y) {
        gtk_window_move(window_, *saved->x, *saved->y);
    } else if (w.center) {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    if (saved->maximized) gtk_window_maximize(window_);
}

void GtkShell::save_window_state() {
    if (!window_) return;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    WindowState s;
    s.maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
    // A maximized window keeps the size it returns to.
    gtk_window_get_size(window_, &s.width, &s.height);
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    s.x = x;
    s.y = y;
    if (s.maximized) {
        auto prev = load_window_state(options_.data_dir / kWindowStateFile, std::string(context_.main_window().label));
        if (prev) {
            s.width = prev->width;
            s.height = prev->height;
            s.x = prev->x;
            s.y = prev->y;
        }
    }
    if (!vantry_desktop::shell::save_window_state(options_.data_dir / kWindowStateFile,
                                                  std::string(context_.main_window().label), s)) {
        log_warn(kTarget, "Cannot write {}", (options_.data_dir / kWindowStateFile).string());
    }
}

void GtkShell::request_close() {
    save_window_state();
    if (hooks_.exit_requested) {
        hooks_.exit_requested();
    } else {
        exit(0);
    }
}

void GtkShell::load_path(std::string_view path) {
    std::string uri = std::string(kAppOrigin) + std::string(path);
    webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkShell::emit(std::string event, std::string payload_json) {
    post_to_main([this, event = std::move(event), payload = std::move(payload_json)] {
        if (!view_ || !shows_app_page()) return;
        nlohmann::json p = nlohmann::json::parse(payload, nullptr, false);
        if (p.is_discarded()) {
            log_warn(kTarget, "Event {} dropped: its payload is not JSON", event);
            return;
        }
        nlohmann::json detail = {{"name", event}, {"payload", p}};
        std::string script = "window.dispatchEvent(new CustomEvent(\"vantry-desktop-event\", { detail: " +
                             detail.dump(-1, ' ', true) + " }));";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
}

void GtkShell::set_title(std::string title) {
    post_to_main([this, title = std::move(title)] {
        if (window_) gtk_window_set_title(window_, title.c_str());
    });
}

void GtkShell::present() {
    post_to_main([this] { if (window_) gtk_window_deiconify(window_); });
    post_to_main([this] { if (window_) gtk_widget_show(GTK_WIDGET(window_)); });
    post_to_main([this] { if (window_) gtk_window_present(window_); });
}

void GtkShell::exit(int status) {
    post_to_main([this, status] {
        if (exit_status_) return;
        exit_status_ = status;
        save_window_state();
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

int GtkShell::run() {
    start();
    if (!exit_status_) gtk_main();
    return exit_status_.value_or(0);
}

}  // namespace vantry_desktop::shell

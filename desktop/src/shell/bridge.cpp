// The page's bridge to the shell and the app. A user script marks the top
// frame of the app's own pages as the desktop; requests come through the
// script-message handler "vantry" and are answered through its reply, as
// { ok: true, value } or { ok: false, error }. Shell facilities pass the
// window's permission table first; app commands go to the app.
#include "gtk_shell.hpp"

#include "dialogs.hpp"
#include "log.hpp"
#include "permissions.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>

namespace vantry_desktop::shell {

namespace {
using nlohmann::json;
constexpr std::string_view kTarget = "vantry_desktop::shell";
// The signal name in install_bridge repeats this text after its "::"; the two must change
// together.
constexpr const char* kHandler = "vantry";

// Runs before any script of the page. Frames never get the marker, nor does
// a page of any other origin (the allow list and the origin test both say so).
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window) return;
  const origins = __ORIGINS__;
  if (!origins.includes(window.location.origin)) return;
  Object.defineProperty(window, '__VANTRY_DESKTOP__', {
    value: Object.freeze({ contract: 1 }), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// One pending answer; sent once on the window's loop. One that the app drops
// unanswered still answers, so the page's promise never hangs.
class ReplyBox {
public:
    // Takes a reference on both objects, so an answer can come long after on_message has returned.
    ReplyBox(WebKitScriptMessageReply* reply, JSCContext* ctx)
        : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
    // Runs wherever the last shared_ptr is dropped, which may be a command thread, so the WebKit
    // and GLib calls are posted to the window's loop. The pointers are copied out first, because
    // this object is gone by the time the posted work runs.
    ~ReplyBox() {
        if (!sent_.exchange(true)) {
            auto* reply = reply_;
            auto* ctx = ctx_;
            post_to_main([reply, ctx] {
                deliver(reply, ctx, std::unexpected(std::string("The desktop app did not answer.")));
                webkit_script_message_reply_unref(reply);
                g_object_unref(ctx);
            });
            return;
        }
        // An answer is already on its way with references of its own; only the constructor's two
        // are left to drop.
        auto* reply = reply_;
        auto* ctx = ctx_;
        post_to_main([reply, ctx] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    }

    // May be called from any thread. The exchange lets the first answer through and ignores later
    // ones. The posted work takes its own references, since the box can be destroyed before the
    // loop gets to it.
    void send(CommandResult result) {
        if (sent_.exchange(true)) return;
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* ctx = JSC_CONTEXT(g_object_ref(ctx_));
        post_to_main([reply, ctx, result = std::move(result)] {
            deliver(reply, ctx, result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    }

private:
    // A successful result is JSON text, not plain text: null, true or a quoted string. Text that
    // does not parse becomes an error answer, so the page still hears something.
    static void deliver(WebKitScriptMessageReply* reply, JSCContext* ctx, const CommandResult& result) {
        json answer;
        if (result) {
            json value = json::parse(*result, nullptr, false);
            if (value.is_discarded()) {
                answer = {{"ok", false}, {"error", "The desktop app gave an answer this page cannot read."}};
            } else {
                answer = {{"ok", true}, {"value", std::move(value)}};
            }
        } else {
            answer = {{"ok", false}, {"error", result.error()}};
        }
        // Bytes that are not UTF-8 are replaced; the default handler would throw here, inside the
        // window's loop.
        std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_from_json(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    std::atomic<bool> sent_{false};
};

// Quotes plain text for a CommandResult, which deliver parses as JSON: 1.2.3 must be sent as
// "1.2.3".
std::string json_string(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

// A missing field and one of another type both read as empty, so callers test for one case only.
std::string text_field(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Answers in JSON text: true or false for the two questions, null for an action done. It checks no
// permission; dispatch does that before the call.
CommandResult window_action(GtkShell& shell, const std::string& action) {
    GtkWindow* window = shell.window();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // A window not yet realized has no GdkWindow and counts as not fullscreen.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (action == "is_fullscreen") return json_bool(state & GDK_WINDOW_STATE_FULLSCREEN);
    if (action == "is_maximized") return json_bool(gtk_window_is_maximized(window));
    if (action == "toggle_maximize") {
        if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
        return "null";
    }
    if (action == "minimize") {
        gtk_window_iconify(window);
        return "null";
    }
    if (action == "close") {
        shell.request_close();
        return "null";
    }
    if (action == "start_drag") {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // With no pointer there is nothing to drag with, and the page gets the same null as after
        // a drag begun.
        if (!pointer) return "null";
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The page's message carries no GDK event, so the position comes from the pointer device,
        // in root coordinates as this call expects, and the button is given as 1, the primary one.
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
        return "null";
    }
    // dispatch turns unknown actions away earlier, so this is reached only by an action that
    // window_command lists and the code above does not handle.
    return std::unexpected("The window cannot " + action + ".");
}

// The full command name of a shell facility behind each of the page's requests.
std::optional<std::string> window_command(const std::string& action) {
    if (action == "is_fullscreen") return "window:is_fullscreen";
    if (action == "is_maximized") return "window:is_maximized";
    if (action == "toggle_maximize") return "window:toggle_maximize";
    // The page's word and the table's differ here: start_drag is checked as start_dragging. A new
    // action needs a line here and a branch in window_action.
    if (action == "start_drag") return "window:start_dragging";
    if (action == "minimize") return "window:minimize";
    if (action == "close") return "window:close";
    return std::nullopt;
}

std::optional<std::string> dialog_command(const std::string& action) {
    // Picking a directory and picking a file share one permission.
    if (action == "pick_directory" || action == "pick_file") return "dialog:open";
    if (action == "save_file") return "dialog:save";
    return std::nullopt;
}

// Runs on the window's loop. Each branch either sends through the box or hands it to a callback
// that will; a callback dropped unused still leads to an answer from the box's destructor.
void dispatch(GtkShell& shell, const json& request, const std::shared_ptr<ReplyBox>& box) {
    const auto& ctx = shell.context();
    const std::string label(ctx.main_window().label);
    const bool local = shell.shows_app_page();
    // Sends the refusal itself, so a caller that gets false just returns and must not answer
    // again.
    auto allowed = [&](const std::string& command) -> bool {
        auto grant = config::check_command(ctx.permissions, command, label, local);
        if (!grant) box->send(std::unexpected(grant.error()));
        return bool(grant);
    };

    const std::string op = text_field(request, "op");
    if (op == "invoke") {
        // The app's own commands have no entry in the table; they answer only its pages.
        if (!local) return box->send(std::unexpected(std::string("This page may not use the desktop app.")));
        std::string command = text_field(request, "command");
        auto args = request.find("args");
        // Arguments that are missing or not an object become {}, so the app's side always receives
        // an object.
        json a = args != request.end() && args->is_object() ? *args : json::object();
        if (command.empty()) return box->send(std::unexpected(std::string("No command was named.")));
        if (!shell.hooks().invoke) return box->send(std::unexpected("Unknown command " + command + "."));
        // The callback's copy of box keeps the reply alive while the command runs elsewhere. The
        // arguments travel as text, so the hook holds nothing of this request.
        shell.hooks().invoke(std::move(command), a.dump(), [box](CommandResult r) { box->send(std::move(r)); });
        return;
    }
    if (op == "app_version") {
        if (!allowed("app:version")) return;
        return box->send(json_string(ctx.package.version_text));
    }
    if (op == "open_url") {
        if (!allowed("opener:open_url")) return;
        return box->send(open_url_in_system(shell, text_field(request, "url")));
    }
    if (op == "window") {
        std::string action = text_field(request, "action");
        auto command = window_command(action);
        // An unknown action is answered before the permission check, which needs a full command
        // name.
        if (!command) return box->send(std::unexpected("The window cannot " + action + "."));
        if (!allowed(*command)) return;
        return box->send(window_action(shell, action));
    }
    if (op == "dialog") {
        std::string action = text_field(request, "action");
        auto command = dialog_command(action);
        if (!command) return box->send(std::unexpected("No dialog does " + action + "."));
        if (!allowed(*command)) return;
        DialogRequest d;
        // dialog_command let three actions through, so what remains here is save_file.
        d.kind = action == "pick_directory" ? DialogKind::Directory
                 : action == "pick_file"    ? DialogKind::OpenFile
                                            : DialogKind::SaveFile;
        d.title = text_field(request, "title");
        d.default_path = text_field(request, "defaultPath");
        // Malformed entries are passed over without failing the request:
        // [{"name":"A","extensions":["x",5]},7] gives one filter, A, with the extension x. A
        // filter without extensions is kept with an empty list.
        if (auto f = request.find("filters"); f != request.end() && f->is_array()) {
            for (const auto& filter : *f) {
                if (!filter.is_object()) continue;
                DialogFilter df{text_field(filter, "name"), {}};
                if (auto ex = filter.find("extensions"); ex != filter.end() && ex->is_array()) {
                    for (const auto& e : *ex) {
                        if (e.is_string()) df.extensions.push_back(e.get<std::string>());
                    }
                }
                d.filters.push_back(std::move(df));
            }
        }
        show_file_dialog(shell.window(), std::move(d),
                         [box, action, chosen = shell.hooks().path_chosen](CommandResult r) {
                             // The hook is told of the path before the page is, so whatever it
                             // records is in place when the page first uses the path. A failure,
                             // or a result that is not a JSON string, reports no path.
                             if (chosen && r) {
                                 auto path = json::parse(*r, nullptr, false);
                                 if (path.is_string()) chosen(path.get<std::string>(), action);
                             }
                             box->send(std::move(r));
                         });
        return;
    }
    box->send(std::unexpected("The desktop app does not know the request " + op + "."));
}

// Receives each message the page posts. The box is made first, so that every way out can answer.
// TRUE marks the message as handled; the reply itself may follow later.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    auto box = std::make_shared<ReplyBox>(reply, jsc_value_get_context(message));
    // Tests the page now shown before anything of the message is read, so a page from elsewhere
    // reaches neither the parser nor dispatch.
    if (!shell->shows_app_page()) {
        const char* uri = webkit_web_view_get_uri(shell->view());
        log_warn(kTarget, "Refused a bridge request from {}", uri ? uri : "(none)");
        box->send(std::unexpected(std::string("This page may not use the desktop app.")));
        return TRUE;
    }
    // Starts as null, so a message that is no object, or has no JSON form, fails the test below
    // just as text that does not parse does.
    json request;
    if (jsc_value_is_object(message)) {
        char* text = jsc_value_to_json(message, 0);
        if (text) request = json::parse(text, nullptr, false);
        g_free(text);
    }
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
        box->send(std::unexpected(std::string("The desktop app cannot read this request.")));
        return TRUE;
    }
    dispatch(*shell, request, box);
    return TRUE;
}
}  // namespace

// Prepares a content manager for the bridge: the marker script first, then the message handler.
// The shell is passed to on_message as a bare pointer and so must outlive the signal connection.
void GtkShell::install_bridge(WebKitUserContentManager* manager) {
    std::vector<std::string> origins{std::string(kAppOrigin)};
    // The development origin counts only when the configuration names one and VANTRY_DEV is set,
    // even to an empty value.
    if (auto dev = context_.config.build.dev_url; dev && std::getenv("VANTRY_DEV")) {
        std::string o(*dev);
        // location.origin has no slash at its end, so one left here would never match; the
        // patterns below add their own.
        if (o.ends_with('/')) o.pop_back();
        origins.push_back(o);
    }
    std::string script = kBridgeScript;
    // 11 is the length of "__ORIGINS__". The JSON array put in its place is also a valid
    // JavaScript array.
    script.replace(script.find("__ORIGINS__"), 11, json(origins).dump());
    std::vector<std::string> patterns;
    for (const auto& o : origins) patterns.push_back(o + "/*");
    // Holds pointers into the strings of patterns, which must stay unchanged until the script is
    // made. The list ends with a null, as WebKit expects.
    std::vector<const char*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    // The manager keeps its own reference to the script.
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::vantry", G_CALLBACK(on_message), this);
}

}  // namespace vantry_desktop::shell

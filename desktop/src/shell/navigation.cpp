// The window only ever shows the app's own pages: every navigation of the
// page or of a frame elsewhere is refused; a link the user follows to a web
// address, window.open and target=_blank go to the system's browser through
// the opener's check; no second web view is ever made.
#include "gtk_shell.hpp"

#include "log.hpp"

namespace vantry_desktop::shell {

namespace {
constexpr std::string_view kTarget = "vantry_desktop::shell";

bool is_web_address(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = raw ? raw : "";
        const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        if (!new_window && shell->is_app_address(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // about:blank frames and the like carry the page's own origin.
        if (!new_window && (uri == "about:blank" || uri == "about:srcdoc")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (is_web_address(uri) && (new_window || user_link)) {
            auto opened = open_url_in_system(*shell, uri);
            if (!opened) log_warn(kTarget, "Cannot open {}: {}", uri, opened.error());
        } else {
            log_warn(kTarget, "Refused to navigate the window to {}", uri);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Nothing is downloaded into the window.
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second web view
}
}  // namespace

void install_navigation_policy(GtkShell& shell, WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
}

}  // namespace vantry_desktop::shell

// The window's pages come from the embedded table through a custom scheme
// on host "localhost": registered secure and CORS-enabled, its requests to
// the in-process host carry the Origin "vantry://localhost", which the
// host's gate accepts as local.
#include "asset_answer.hpp"
#include "gtk_shell.hpp"
#include "log.hpp"

#include <libsoup/soup.h>

namespace vantry_desktop::shell {

namespace {
constexpr std::string_view kTarget = "vantry_desktop::shell";

void fail(WebKitURISchemeRequest* request, const char* message) {
    GError* error = g_error_new_literal(g_quark_from_static_string("vantry-asset"), 1, message);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Only the app's own host: vantry://anything-else is not ours to answer.
    if (!uri || !shell->is_app_address(uri) || !std::string_view(uri).starts_with(kAppOrigin)) {
        fail(request, "Not an address of this app.");
        return;
    }
    std::string_view rest = std::string_view(uri).substr(kAppOrigin.size());
    auto answer = answer_asset(shell->context(), rest);
    if (!answer) {
        log_warn(kTarget, "No embedded page answers {}", uri);
        fail(request, "The app's pages are damaged.");
        return;
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(answer->stream.get(), answer->size);
    std::string type(answer->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Once a response has its own headers WebKit reads the type from them: without it a
    // nosniff stylesheet comes out empty.
    soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
    if (!answer->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}
}  // namespace

void register_asset_scheme(GtkShell& shell, WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kScheme, on_asset_request, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace vantry_desktop::shell

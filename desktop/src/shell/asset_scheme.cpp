// The window's pages come from the embedded table through a custom scheme
// on host "localhost": registered secure and CORS-enabled, its requests to
// the in-process host carry the Origin "vantry://localhost", which the
// host's gate accepts as local.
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
    const auto& ctx = shell->context();
    auto asset = config::resolve_asset(ctx.assets.assets, rest);
    if (!asset) {
        log_warn(kTarget, "No embedded page answers {}", uri);
        fail(request, "The app's pages are damaged.");
        return;
    }
    const std::size_t size = asset->bytes.size();
    auto* owned = new std::vector<unsigned char>(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    std::string type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Once a response has its own headers WebKit reads the type from them: without it a
    // nosniff stylesheet comes out empty.
    soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
    if (asset->key.ends_with(".html")) {
        auto page = ctx.assets.page_hashes.get(asset->key);
        std::string csp = config::compose_page_csp(ctx.csp, ctx.csp_exempt, ctx.assets.global_hashes,
                                                   page.value_or(std::span<const std::string_view>{}));
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}
}  // namespace

void register_asset_scheme(GtkShell& shell, WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kScheme, on_asset_request, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace vantry_desktop::shell

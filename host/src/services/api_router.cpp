/*
 * Builds the route table and the three layers that every API request passes. A request meets the
 * gate first, then the log, then CORS, and its response travels back through them in reverse. Each
 * layer gets the next handler as an argument and may answer without calling it, as the gate does
 * for foreign requests and CORS does for OPTIONS. The handlers share one ApiState, which is
 * created once per router and copied for each request.
 */
#include "services/api_router.hpp"

#include "http/api_error.hpp"
#include "services/api_folders.hpp"
#include "gate/gate.hpp"
#include "log/log.hpp"
#include "services/media_routes.hpp"
#include "services/session.hpp"
#include "http/static_files.hpp"

#include <chrono>

namespace vantry_host::host {

using http_server::Handler;
using http_server::Request;
using http_server::Response;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Extends a Vary value that a handler has set instead of replacing it: "accept" becomes "accept,
// origin, ..." and keeps its meaning for caches.
void add_vary(Response& res) {
    auto existing = res.header().find(http::field::vary);
    if (existing == res.header().end()) {
        res.set(http::field::vary, kVary);
    } else {
        std::string v(existing->value());
        v += ", ";
        v += kVary;
        res.set(http::field::vary, v);
    }
}

// A handler of the route table: a copy of the state per request.
template <typename F>
Handler with_state(const ApiState& state, F f) {
    return [state, f](Request& req) -> Task<Response> {
        // The copy lives in this coroutine's frame, so the reference passed to f stays valid
        // across all its waits.
        ApiState copy = state;
        co_return co_await f(copy, req);
    };
}

}  // namespace

Task<Response> gate_middleware(Request& request, const Handler& next) {
    // A refused request never reaches the log layer, because the gate lies outside it.
    if (gate::is_foreign_request(request.header)) {
        co_return http_server::api_error_response(http_server::api_error(http_server::ApiErrorCode::Forbidden));
    }
    co_return co_await next(request);
}

Task<Response> log_request(Request& request, const Handler& next) {
    auto start = std::chrono::steady_clock::now();
    // Method and path are copied before the handler runs, since it receives the request as
    // mutable.
    std::string method(request.method_text());
    std::string path = request.path.empty() ? "/" : request.path;
    Response res = co_await next(request);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Fractions are cut off, so 1999 microseconds are logged as 1 ms.
    auto ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    unsigned status = res.status_code();
    // Successful session requests go to the debug level, while a failed one, such as a 500, is
    // still logged as info.
    auto level = path == "/api/session" && status >= 200 && status <= 299 ? log::Level::Debug : log::Level::Info;
    log::emit(level, "vantry_host::http_server", "HTTP {} {} -> {} ({}ms)", method, path, status, ms);
    co_return res;
}

Task<Response> cors_layer(Request& request, const Handler& next) {
    // Every OPTIONS request is answered here with 200, whatever its path, and reaches no route.
    if (request.method() == http::verb::options) {
        Response res = http_server::empty_response(http::status::ok);
        res.set(http::field::access_control_allow_origin, "*");
        res.set(http::field::access_control_allow_methods, "*");
        res.set(http::field::access_control_allow_headers, "*");
        add_vary(res);
        co_return res;
    }
    Response res = co_await next(request);
    // Set after the handler, so error responses carry the header as well and a page from another
    // origin can read them.
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_expose_headers, "*");
    add_vary(res);
    co_return res;
}

http_server::Router build_router(ServedOffice office, RoomHubPtr hub, std::shared_ptr<MdnsSlot> mdns) {
    ApiState state{office, office::FolderStore::for_office(office.office_dir), std::move(hub), std::move(mdns)};
    const auto web_root = office.web_root;
    // Unknown paths get the page 200.html with status 404, while /200 serves the same file with
    // status 200.
    Handler not_found = http_server::single_file_service(web_root / "200.html", http::status::not_found);

    http_server::Router r;
    r.route(http::verb::get, "/api/session", with_state(state, get_session));
    r.route(http::verb::get, "/api/health", with_state(state, get_health));
    r.route(http::verb::get, "/api/folders", with_state(state, list_folders));
    r.route(http::verb::post, "/api/folders", with_state(state, create_folder));
    r.route(http::verb::patch, "/api/folders", with_state(state, patch_folder));
    r.route(http::verb::delete_, "/api/folders", with_state(state, delete_folder));
    media::mount_media_routes(r, media::MediaRoutesState{state.office.office_dir, state.folders, state.hub,
                                                         state.hub->blocking});
    // The order of these calls matters. The layers cover the routes added above them, and the log,
    // added later, lies outside CORS. The page /200 and the web root come afterwards and so pass
    // neither.
    r.layer(cors_layer);
    r.layer(log_request);
    r.exact("/200", http_server::single_file_service(web_root / "200.html"));
    r.fallback(http_server::directory_service(web_root, not_found));
    // Comes last so that the gate also covers the page and the fallback.
    r.wrap_all(gate_middleware);
    return r;
}

}  // namespace vantry_host::host

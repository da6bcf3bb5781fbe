/*
 * Registers the media routes and puts a thin layer of request checks before the code that stores
 * or serves files. Every route lambda holds a shared pointer to one const state, so the state
 * lives as long as the router keeps the handlers. Uploads go through the boundary and folder id
 * checks to store_upload, downloads through the path and query checks to serve_media_file. A
 * failed check answers at once, and neither of those two is then called.
 */
#include "services/media_routes.hpp"

#include "http/api_error.hpp"
#include "media/multipart.hpp"
#include "media/serve.hpp"
#include "media/store.hpp"
#include "services/seed.hpp"
#include "services/stats.hpp"

namespace vantry_host::media {

namespace {

using http_server::Request;
using http_server::Response;

// Reads the sequence length from each lead byte, then requires every following byte to have the
// form 10xxxxxx. For C3 A9, C3 >> 5 is 6, so the length is 2, and A9 & C0 is 80, which passes. A
// lone 80 matches no lead form, gets length 0 and fails. An empty string passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        // The size test must stay ahead of the inner loop, which reads up to s[i + len - 1] with
        // no bound of its own.
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

Response invalid_url(std::string_view why) {
    return http_server::text_response(http::status::bad_request, fmt::format("Invalid URL: {}", why));
}

// The framework's path extraction: ids and kinds checked in path order.
std::optional<Response> check_path_id(const Request& req, std::string_view name) {
    std::string_view v = req.param(name);
    // Encoding is tested first, so broken bytes get a message naming the parameter, while a
    // well-formed but unacceptable id gets the general text. An empty result means the id passed.
    if (!valid_utf8(v)) return invalid_url(fmt::format("invalid UTF-8 in path parameter `{}`", name));
    if (!check_id(v)) return invalid_url(kInvalidIdText);
    return std::nullopt;
}

// Gives either the parsed kind or a finished 400 response that the caller only has to return.
std::expected<office::MediaKind, Response> check_path_kind(const Request& req) {
    std::string_view v = req.param("kind");
    if (!valid_utf8(v)) return std::unexpected(invalid_url("invalid UTF-8 in path parameter `kind`"));
    auto kind = office::parse_media_kind(v);
    if (!kind) return std::unexpected(invalid_url(media_kind_unknown_variant(v)));
    return *kind;
}

// Serves both upload routes; folder_id is empty for the index route. The boundary is checked
// first, so a request with a bad boundary and a bad folder id hears only about the boundary.
Task<Response> upload(const MediaRoutesState& state, Request& req, std::optional<std::string> folder_id) {
    auto content_type = req.header_value(http::field::content_type);
    auto boundary = content_type ? multipart_boundary(*content_type) : std::nullopt;
    if (!boundary) co_return http_server::text_response(http::status::bad_request, std::string(kInvalidBoundaryText));
    if (folder_id && !office::is_valid_id(*folder_id)) {
        co_return http_server::api_error_response(http_server::api_error(http_server::ApiErrorCode::InvalidFolderId));
    }
    MultipartReader reader(*boundary, req.body(), kUploadBodyLimit);
    UploadContext ctx;
    ctx.blocking = state.blocking;
    ctx.office_dir = state.office_dir;
    ctx.folder_id = std::move(folder_id);
    if (auto len = req.header_value(http::field::content_length)) ctx.content_length = std::string(*len);
    // The context holds a plain pointer to the reader in this coroutine's frame. That works
    // because store_upload is awaited here, so the reader must not be moved into a narrower scope.
    ctx.body = &reader;
    auto result = co_await store_upload(std::move(ctx));
    co_return media_reply(result);
}

// Checks run in path order, folder id, kind, id, and then the query; the first failure decides the
// reply. Without `folder` the folder id stays empty and is not looked up in the path.
Task<Response> media_file(const MediaRoutesState& state, Request& req, bool folder) {
    std::optional<std::string> folder_id;
    if (folder) {
        if (auto bad = check_path_id(req, "folder_id")) co_return std::move(*bad);
        folder_id = std::string(req.param("folder_id"));
    }
    auto kind = check_path_kind(req);
    if (!kind) co_return std::move(kind.error());
    if (auto bad = check_path_id(req, "id")) co_return std::move(*bad);
    auto query = parse_media_query(req.query);
    if (!query) co_return http_server::text_response(http::status::bad_request, query.error());
    co_return co_await serve_media_file(state.blocking, state.office_dir, std::move(folder_id), *kind,
                                        std::string(req.param("id")), std::move(*query), req);
}

}  // namespace

void mount_media_file_routes(http_server::Router& router, MediaRoutesState state) {
    auto shared = std::make_shared<const MediaRoutesState>(std::move(state));
    // The body is left unbuffered because upload reads it piece by piece through its
    // MultipartReader.
    const http_server::RouteOptions streaming{.body_limit = kUploadBodyLimit, .buffer_body = false};
    router.route(
        http::verb::post, "/api/folders/{folder_id}/media",
        [shared](Request& req) -> Task<Response> {
            std::string id(req.param("folder_id"));
            // Only the encoding is checked here. The id's form is checked in upload, after the
            // boundary, and fails there with the InvalidFolderId API error instead of an "Invalid
            // URL" text.
            if (!valid_utf8(id)) co_return invalid_url("invalid UTF-8 in path parameter `folder_id`");
            co_return co_await upload(*shared, req, std::move(id));
        },
        streaming);
    router.route(
        http::verb::post, "/api/index/media",
        [shared](Request& req) -> Task<Response> { co_return co_await upload(*shared, req, std::nullopt); },
        streaming);
    router.route(http::verb::get, "/media/folders/{folder_id}/{kind}/{id}",
                 [shared](Request& req) -> Task<Response> { co_return co_await media_file(*shared, req, true); });
    router.route(http::verb::get, "/media/index/{kind}/{id}",
                 [shared](Request& req) -> Task<Response> { co_return co_await media_file(*shared, req, false); });
}

void mount_media_routes(http_server::Router& router, MediaRoutesState state) {
    // Copies the state, since the original is still needed for the move into
    // mount_media_file_routes at the end.
    auto shared = std::make_shared<const MediaRoutesState>(state);
    router.route(http::verb::get, "/api/folders/stats",
                 [shared](Request&) -> Task<Response> { co_return co_await stats::folder_stats(*shared); });
    router.route(
        http::verb::post, "/api/folders/seeded",
        [shared](Request& req) -> Task<Response> { co_return co_await seed::seed_folder(*shared, req); },
        http_server::RouteOptions{.body_limit = kUploadBodyLimit, .buffer_body = false});
    mount_media_file_routes(router, std::move(state));
}

}  // namespace vantry_host::media

// The HTTP framework layer of the host: requests, responses, handlers,
// middleware and a small path router with per-method handlers.
//
// A request reaches the router with its header only; its body stays on the
// connection behind `Request::body()`. A route whose options buffer the body
// gets it read (up to the route's limit) into `Request::text` before its
// handler runs; a streaming route reads `body()` itself.
#pragma once

#include "http/body_source.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantry_host::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// The body limit of routes that name none: ample for small JSON requests.
inline constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

// The connection information of every request: the local address that the
// connection reached (0.0.0.0 when it could not be read).
struct Reached {
    asio::ip::address local = asio::ip::address_v4::any();
};

// The body of a request as it arrives. read_some yields 0 at the end; an
// error text when the connection breaks or the body passes the limit.
class RequestBody : public BodySource {
public:
    enum class Fault { None, TooLarge, Read };

    // Bytes still allowed; the connection enforces it while reading.
    virtual void set_limit(std::uint64_t limit) = 0;
    // The Content-Length header, when the request has one.
    virtual std::optional<std::uint64_t> content_length() const = 0;
    // True once the whole body was read (or there was none).
    virtual bool finished() const = 0;
    // What the last failed read_some ran into.
    virtual Fault fault() const = 0;
};

struct Request {
    http::request_header<> header;  // method, target, version, fields
    Reached reached;
    std::string path;   // the target's path, still percent-encoded
    std::string query;  // the text after '?', or empty
    // Path parameters of the matched route, percent-decoded.
    std::map<std::string, std::string, std::less<>> params;
    // The first parameter of the matched route with a malformed escape: the
    // route refuses the request ("Invalid URL: ...") before its handler runs.
    std::optional<std::string> malformed_param;
    // The buffered body of routes that buffer it.
    std::string text;

    http::verb method() const { return header.method(); }
    std::string_view method_text() const { return header.method_string(); }
    // The first value of a header, or none.
    std::optional<std::string_view> header_value(http::field f) const;
    std::optional<std::string_view> header_value(std::string_view name) const;
    // The parameter of the matched route ("" when absent).
    std::string_view param(std::string_view name) const;

    RequestBody& body() { return *body_; }
    void attach_body(RequestBody* body) { body_ = body; }

private:
    RequestBody* body_ = nullptr;
};

// A file, or a byte range of one, sent in chunks of 65,536 bytes.
struct FileRangeBody {
    struct value_type {
        beast::file file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    static std::uint64_t size(const value_type& v) { return v.length; }
    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(beast::error_code& ec);
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec);

    private:
        value_type& body_;
        std::uint64_t sent_ = 0;
        std::unique_ptr<char[]> chunk_;
    };
};

using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<FileRangeBody>;

// A response: text in memory, or a file range streamed from disk.
class Response {
public:
    Response();
    Response(StringResponse r) : v_(std::move(r)) {}
    Response(FileResponse r) : v_(std::move(r)) {}

    http::response_header<>& header();
    const http::response_header<>& header() const;
    http::status status() const { return header().result(); }
    unsigned status_code() const { return header().result_int(); }
    void set(http::field f, std::string_view value) { header().set(f, value); }
    void set(std::string_view name, std::string_view value) { header().set(name, value); }

    bool is_file() const { return std::holds_alternative<FileResponse>(v_); }
    StringResponse& as_string() { return std::get<StringResponse>(v_); }
    FileResponse& as_file() { return std::get<FileResponse>(v_); }
    // The body of a text response ("" for a file).
    std::string_view text() const;

    std::variant<StringResponse, FileResponse>& variant() { return v_; }

private:
    std::variant<StringResponse, FileResponse> v_;
};

// Responses with a body in memory; the content length is set.
Response text_response(http::status status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");
Response json_response(http::status status, std::string body);
Response empty_response(http::status status);

using Handler = std::function<asio::awaitable<Response>(Request&)>;
// A layer around a handler: may answer by itself or pass the request to next.
using Middleware = std::function<asio::awaitable<Response>(Request&, const Handler& next)>;

// next wrapped in the layer.
Handler wrap(Handler next, Middleware layer);

struct RouteOptions {
    // Bytes of body the route accepts.
    std::uint64_t body_limit = kDefaultBodyLimit;
    // Read the body whole into Request::text before the handler runs. A
    // streaming route leaves it on the connection for the handler.
    bool buffer_body = true;
};

// The router: paths of segments with "{name}" parameters, one handler per
// method. A known path with an unknown method answers 405; HEAD runs the GET
// handler. A path that matches no route (trailing slash included) goes to
// the exact services, then to the fallback.
class Router {
public:
    Router();

    Router& route(http::verb method, std::string_view pattern, Handler handler,
                  RouteOptions options = {});
    // Wraps every route added so far (their 405 answers included).
    Router& layer(Middleware layer);
    // A service for one exact path, any method, outside the route layers.
    Router& exact(std::string_view path, Handler handler);
    Router& fallback(Handler handler);
    // Wraps everything: routes, exact services and the fallback.
    Router& wrap_all(Middleware layer);

    // Runs the request through every layer. Copies of a Router share their
    // routes; requests may run concurrently once it is built.
    asio::awaitable<Response> handle(Request& request) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Percent-decodes a path segment or query component; none when an escape is
// malformed. `plus_is_space` for query strings.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// The pairs of a URL-encoded query string, decoded.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace vantry_host::http_server

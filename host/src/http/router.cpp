/*
 * Takes a request from its path to a handler and builds the responses handlers return.
 * Router::handle enters the outer layers, then dispatch tries the pattern nodes in registration
 * order, the exact paths, the fallback and finally answers 404. A matching node runs its own
 * layers, picks the handler by method and, where the route asks for it, buffers the body first.
 * The setup calls change the shared Impl without a lock, so they belong before the first request.
 * Stored lambdas point into Impl, which must outlive running requests.
 */
#include "http/router.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vantry_host::http_server {

// ---------------------------------------------------------------------------
// Request

std::optional<std::string_view> Request::header_value(http::field f) const {
    auto it = header.find(f);
    // An absent header gives nullopt, a present but empty one gives an empty view. The view points
    // into the request's header and lives no longer than it.
    if (it == header.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> Request::header_value(std::string_view name) const {
    auto it = header.find(name);
    if (it == header.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

std::string_view Request::param(std::string_view name) const {
    auto it = params.find(name);
    // A missing parameter and one with an empty value look the same to the caller.
    return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

// ---------------------------------------------------------------------------
// File bodies

void FileRangeBody::writer::init(beast::error_code& ec) {
    body_.file.seek(body_.offset, ec);
    if (!ec) chunk_ = std::make_unique<char[]>(65536);
}

boost::optional<std::pair<FileRangeBody::writer::const_buffers_type, bool>>
FileRangeBody::writer::get(beast::error_code& ec) {
    // The serializer calls this until no data is left. The one chunk is reused, so a returned
    // buffer is valid until the next call. A length of 100000 gives 65536 bytes with true (more
    // follows), then 34464 with false.
    ec = {};
    std::uint64_t left = body_.length - sent_;
    if (left == 0) return boost::none;
    // The minimum is taken in 64 bits before narrowing, so a large remainder is not truncated
    // where size_t is smaller.
    std::size_t want = std::size_t(std::min<std::uint64_t>(left, 65536));
    std::size_t got = body_.file.read(chunk_.get(), want, ec);
    if (ec) return boost::none;
    if (got == 0) {
        // The file shrank under us: end the message short rather than loop.
        ec = beast::http::error::short_read;
        return boost::none;
    }
    // A read may return less than asked; the next call carries on from the file position, so one
    // seek in init is enough.
    sent_ += got;
    return std::make_pair(const_buffers_type(chunk_.get(), got), sent_ < body_.length);
}

// ---------------------------------------------------------------------------
// Responses

Response::Response() {
    StringResponse r{http::status::ok, 11};
    v_ = std::move(r);
}

http::response_header<>& Response::header() {
    // The explicit return type matters: without it the lambda would return a copy of the header,
    // and changes would be lost.
    return std::visit([](auto& r) -> http::response_header<>& { return r.base(); }, v_);
}

const http::response_header<>& Response::header() const {
    return std::visit([](const auto& r) -> const http::response_header<>& { return r.base(); }, v_);
}

std::string_view Response::text() const {
    if (auto* s = std::get_if<StringResponse>(&v_)) return s->body();
    return {};
}

Response text_response(http::status status, std::string body, std::string_view content_type) {
    StringResponse r{status, 11};
    r.set(http::field::content_type, content_type);
    r.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    r.prepare_payload();
    return Response(std::move(r));
}

Response json_response(http::status status, std::string body) {
    return text_response(status, std::move(body), "application/json");
}

Response empty_response(http::status status) {
    StringResponse r{status, 11};
    // States the zero length explicitly, so that a client on a kept connection does not wait for a
    // body.
    r.content_length(0);
    return Response(std::move(r));
}

// The layer decides whether and when to call next. The coroutine reads both from the closure, so
// the returned Handler must stay alive until the response is ready.
Handler wrap(Handler next, Middleware layer) {
    return [next = std::move(next), layer = std::move(layer)](Request& req) -> asio::awaitable<Response> {
        co_return co_await layer(req, next);
    };
}

// ---------------------------------------------------------------------------
// Paths

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must exist: "%41" passes with i = 0 and size 3, "%4" is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, the slash.
            out += char(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Keeps order and repeated keys. Splitting comes before decoding, so an encoded "%26" stays inside
// its value. "a=1&&b" gives ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto dk = percent_decode(k, true);
        auto dv = percent_decode(v, true);
        // Unlike a path parameter, a key or value with a bad escape is kept as its raw text.
        out.emplace_back(dk.value_or(std::string(k)), dv.value_or(std::string(v)));
    }
    return out;
}

namespace {

// "/" gives one empty segment and "/a/" gives "a" and "", so a trailing slash makes a different
// path. A path without a leading slash gives no segments. The views point into the caller's text.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Router

struct RouteNode {
    std::vector<std::string> segments;  // "{name}" marks a parameter
    std::vector<std::pair<http::verb, std::pair<Handler, RouteOptions>>> methods;
    Handler service;  // the layers around the method dispatch

    // The first pass only compares, so nothing is decoded for a node that does not match.
    // Parameters are decoded after the path was split, so "%2F" inside one adds no segment.
    // Literal segments are compared as they arrive, without decoding.
    bool matches(const std::vector<std::string_view>& parts,
                 std::map<std::string, std::string, std::less<>>& params,
                 std::optional<std::string>& malformed) const {
        if (parts.size() != segments.size()) return false;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string& s = segments[i];
            bool is_param = s.size() >= 2 && s.front() == '{' && s.back() == '}';
            if (!is_param && s != parts[i]) return false;
            // A parameter needs at least one character: "/x/{id}" does not match "/x/".
            if (is_param && parts[i].empty()) return false;
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string& s = segments[i];
            if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
                std::string name = s.substr(1, s.size() - 2);
                auto decoded = percent_decode(parts[i]);
                if (!decoded) {
                    // Never handed on raw: the route refuses the request.
                    if (!malformed) malformed = name;
                    continue;
                }
                params[std::move(name)] = std::move(*decoded);
            }
        }
        return true;
    }
};

struct Router::Impl {
    std::vector<std::shared_ptr<RouteNode>> nodes;
    std::map<std::string, Handler, std::less<>> exact;
    Handler fallback;
    Handler composed;  // outer layers around dispatch

    asio::awaitable<Response> dispatch(Request& req) const {
        auto parts = split_segments(req.path);
        // The first match wins: "/a/{id}" registered before "/a/new" takes both paths. A match is
        // final, so a wrong method ends in 405 there and reaches neither the exact paths nor the
        // fallback.
        for (const auto& node : nodes) {
            std::map<std::string, std::string, std::less<>> params;
            std::optional<std::string> malformed;
            if (node->matches(parts, params, malformed)) {
                req.params = std::move(params);
                // Only recorded here, so the node's layers run before the request is refused.
                req.malformed_param = std::move(malformed);
                co_return co_await node->service(req);
            }
        }
        if (auto it = exact.find(req.path); it != exact.end()) co_return co_await it->second(req);
        if (fallback) co_return co_await fallback(req);
        co_return empty_response(http::status::not_found);
    }
};

namespace {

// The framework's path rejection of a parameter it cannot decode.
Response malformed_escape(std::string_view param) {
    return text_response(http::status::bad_request,
                         "Invalid URL: invalid percent-encoding in path parameter `" + std::string(param) + "`");
}

asio::awaitable<Response> read_body_then(Request& req, const Handler& handler, const RouteOptions& opts) {
    if (opts.buffer_body) {
        auto& body = req.body();
        // Set before the first read so that the limit covers the whole body.
        body.set_limit(opts.body_limit);
        std::string text;
        std::array<char, 16384> chunk;
        while (true) {
            auto got = co_await body.read_some(chunk);
            if (!got) {
                // The fault tells a body over the limit (413) from a broken read (400), which the
                // error text alone does not.
                if (body.fault() == RequestBody::Fault::TooLarge) {
                    co_return text_response(http::status::payload_too_large,
                                            "Failed to buffer the request body: length limit exceeded");
                }
                co_return text_response(http::status::bad_request,
                                        "Failed to buffer the request body: " + got.error());
            }
            if (*got == 0) break;
            text.append(chunk.data(), *got);
        }
        req.text = std::move(text);
    } else {
        // The handler reads the body itself, still under the route's limit, and req.text is not
        // filled.
        req.body().set_limit(opts.body_limit);
    }
    co_return co_await handler(req);
}

}  // namespace

Router::Router() : impl_(std::make_shared<Impl>()) {}

Router& Router::route(http::verb method, std::string_view pattern, Handler handler, RouteOptions options) {
    std::vector<std::string> segments;
    for (auto s : split_segments(pattern)) segments.emplace_back(s);
    std::shared_ptr<RouteNode> node;
    for (auto& n : impl_->nodes) {
        // Parameter names count in this comparison: "/a/{id}" and "/a/{key}" become two nodes, and
        // requests reach only the one registered first.
        if (n->segments == segments) node = n;
    }
    if (!node) {
        node = std::make_shared<RouteNode>();
        node->segments = std::move(segments);
        // A shared pointer captured by the node's own service would keep the node alive forever.
        RouteNode* raw = node.get();
        node->service = [raw](Request& req) -> asio::awaitable<Response> {
            http::verb m = req.method();
            // HEAD is served by the GET handler. Only the local copy changes, so the handler can
            // still see HEAD in the request.
            if (m == http::verb::head) m = http::verb::get;
            for (auto& [verb, entry] : raw->methods) {
                if (verb == m) {
                    // Checked once the method fits and before any body is read, so a wrong method
                    // gets 405 even with a bad escape in the path.
                    if (req.malformed_param) co_return malformed_escape(*req.malformed_param);
                    Response res = co_await read_body_then(req, entry.first, entry.second);
                    co_return res;
                }
            }
            std::string allow;
            for (auto& [verb, entry] : raw->methods) {
                if (!allow.empty()) allow += ",";
                allow += std::string(http::to_string(verb));
                // GET and POST on one pattern give "GET,HEAD,POST".
                if (verb == http::verb::get) allow += ",HEAD";
            }
            Response res = empty_response(http::status::method_not_allowed);
            res.set(http::field::allow, allow);
            co_return res;
        };
        impl_->nodes.push_back(node);
    }
    // The service looks through this list at request time, so a method added after layer() still
    // runs inside the layers its pattern already has. For a method registered twice, the first
    // entry answers.
    node->methods.emplace_back(method, std::make_pair(std::move(handler), options));
    return *this;
}

Router& Router::layer(Middleware layer) {
    // Wraps only the patterns known at this moment; exact paths and the fallback stay outside. A
    // later call wraps the earlier ones and so runs first.
    for (auto& n : impl_->nodes) n->service = wrap(n->service, layer);
    return *this;
}

Router& Router::exact(std::string_view path, Handler handler) {
    impl_->exact[std::string(path)] = std::move(handler);
    return *this;
}

Router& Router::fallback(Handler handler) {
    impl_->fallback = std::move(handler);
    return *this;
}

Router& Router::wrap_all(Middleware layer) {
    Handler inner = impl_->composed;
    if (!inner) {
        // A raw pointer, because Impl stores this lambda and a shared one would make Impl own
        // itself. Dispatch looks up its tables on each request, so routes added after this call
        // are covered as well.
        Impl* raw = impl_.get();
        inner = [raw](Request& req) -> asio::awaitable<Response> { co_return co_await raw->dispatch(req); };
    }
    // Each further call goes around the previous result, so the last layer added sees the request
    // first and the response last.
    impl_->composed = wrap(std::move(inner), std::move(layer));
    return *this;
}

// The request is passed on by reference through every layer, so the caller must keep it alive
// until this completes.
asio::awaitable<Response> Router::handle(Request& request) const {
    if (impl_->composed) co_return co_await impl_->composed(request);
    co_return co_await impl_->dispatch(request);
}

}  // namespace vantry_host::http_server

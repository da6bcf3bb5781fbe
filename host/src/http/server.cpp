#include "http/server.hpp"

#include "http/api_error.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <map>

namespace vantry_host::http_server {
namespace {

constexpr std::string_view kTarget = "vantry_host::http_server";
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

using Strand = asio::strand<Executor>;
using Stream = beast::tcp_stream;

// How long a refused connection is read (and what it sends dropped) after
// the refusal, so that the refusal arrives instead of a reset.
constexpr auto kRefusalLinger = std::chrono::seconds(2);
// Refusals lingering at once; past these a refused connection is just closed.
constexpr std::size_t kMaxLingering = 64;

// Shared between the accept loop and its connections; touched on `strand`.
struct ServerState {
    explicit ServerState(Executor io) : strand(asio::make_strand(io)), drained(strand), wake(strand) {
        drained.expires_at(asio::steady_timer::time_point::max());
    }
    struct Conn {
        Strand strand;
        tcp::socket* socket = nullptr;
        bool idle = true;  // only on the connection's strand
    };
    Strand strand;
    asio::steady_timer drained;
    asio::steady_timer wake;  // the pause after an accept error
    std::atomic<bool> stopping{false};  // written on the strand, read anywhere
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
    bool cap_warned = false;  // once per time at the cap
    std::atomic<std::size_t> lingering{0};
};

// The request body as it is read from the connection.
class ConnectionBody final : public RequestBody {
public:
    ConnectionBody(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                   Clock::duration deadline)
        : stream_(stream), buffer_(buffer), parser_(parser), deadline_(deadline) {
        if (auto len = parser_.content_length()) length_ = *len;
        auto expect = parser_.get().find(http::field::expect);
        expect_continue_ = expect != parser_.get().end() &&
                           beast::iequals(expect->value(), "100-continue");
    }

    void set_limit(std::uint64_t limit) override { limit_ = limit; }
    std::optional<std::uint64_t> content_length() const override { return length_; }
    bool finished() const override { return parser_.is_done(); }
    Fault fault() const override { return fault_; }

    asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> out) override {
        if (parser_.is_done()) co_return 0;
        if (length_ && *length_ > limit_) co_return too_large();
        if (expect_continue_) {
            expect_continue_ = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(deadline_);
            auto wrote = co_await asio::async_write(stream_, asio::buffer(kContinue), nothrow);
            stream_.expires_never();
            if (std::get<0>(wrote)) co_return failed(std::get<0>(wrote).message());
        }
        while (true) {
            if (out.empty()) co_return 0;
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            // A body that stops coming for the deadline ends the connection;
            // a slow one that keeps coming is read to its end.
            stream_.expires_after(deadline_);
            auto read = co_await http::async_read_some(stream_, buffer_, parser_, nothrow);
            stream_.expires_never();
            beast::error_code ec = std::get<0>(read);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return failed(ec.message());
            std::size_t got = out.size() - parser_.get().body().size;
            read_ += got;
            if (read_ > limit_) co_return too_large();
            if (got > 0 || parser_.is_done()) co_return got;
        }
    }

private:
    std::unexpected<std::string> too_large() {
        fault_ = Fault::TooLarge;
        return std::unexpected(std::string("length limit exceeded"));
    }
    std::unexpected<std::string> failed(std::string text) {
        fault_ = Fault::Read;
        return std::unexpected(std::move(text));
    }

    Stream& stream_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::buffer_body>& parser_;
    Clock::duration deadline_;
    std::optional<std::uint64_t> length_;
    std::uint64_t limit_ = kDefaultBodyLimit;
    std::uint64_t read_ = 0;
    bool expect_continue_ = false;
    Fault fault_ = Fault::None;
};

// Each write must take bytes within `deadline`, so a peer that stops reading
// is let go; a slow one that goes on reading is never cut off.
template <typename Message>
asio::awaitable<beast::error_code> write_message(Stream& socket, Message& msg, bool head, Clock::duration deadline) {
    http::serializer<false, typename Message::body_type> sr{msg};
    if (head) sr.split(true);
    beast::error_code ec;
    while (!(head ? sr.is_header_done() : sr.is_done())) {
        socket.expires_after(deadline);
        std::tie(ec, std::ignore) = co_await http::async_write_some(socket, sr, nothrow);
        if (ec) break;
    }
    socket.expires_never();
    co_return ec;
}

void split_target(std::string_view target, std::string& path, std::string& query) {
    auto q = target.find('?');
    path = std::string(target.substr(0, q));
    query = q == std::string_view::npos ? std::string{} : std::string(target.substr(q + 1));
    // An absolute-form target carries scheme and authority before the path.
    if (!path.empty() && path.front() != '/') {
        auto scheme = path.find("://");
        if (scheme != std::string::npos) {
            auto slash = path.find('/', scheme + 3);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
    }
}


// Waits for the first byte of the next request, then reads its header, each
// under its own deadline. False when the connection is to end.
asio::awaitable<bool> read_request_header(Stream& stream, beast::flat_buffer& buffer,
                                          http::request_parser<http::buffer_body>& parser, const HttpLimits& limits) {
    if (buffer.size() == 0) {
        stream.expires_after(limits.idle);
        auto first = co_await stream.async_read_some(buffer.prepare(1024), nothrow);
        if (std::get<0>(first)) co_return false;
        buffer.commit(std::get<1>(first));
    }
    stream.expires_after(limits.header);
    auto read = co_await http::async_read_header(stream, buffer, parser, nothrow);
    stream.expires_never();
    co_return !std::get<0>(read);
}

asio::awaitable<void> serve_connection(Stream stream, Router router, Reached reached, HttpLimits limits,
                                       std::shared_ptr<ServerState> server,
                                       std::shared_ptr<ServerState::Conn> conn) {
    conn->socket = &stream.socket();
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::buffer_body> parser;
        parser.body_limit(boost::none);  // the routes set their own limits
        conn->idle = true;
        // A stop that came while the last response was written.
        if (server->stopping.load()) break;
        const bool got = co_await read_request_header(stream, buffer, parser, limits);
        conn->idle = false;
        if (!got) break;

        auto& msg = parser.get();
        // Only HTTP/1.x; an HTTP/2 preface or anything else is not served.
        if (msg.version() != 10 && msg.version() != 11) break;

        ConnectionBody body(stream, buffer, parser, limits.body);  // reads Expect before the header moves
        const bool head = msg.method() == http::verb::head;
        const bool wants_keep_alive = msg.keep_alive();
        const unsigned version = msg.version();
        Request req;
        split_target(msg.target(), req.path, req.query);
        if (req.path.empty()) req.path = "/";
        req.header = std::move(msg.base());
        req.reached = reached;
        req.attach_body(&body);

        Response res;
        try {
            res = co_await router.handle(req);
        } catch (const std::exception& e) {
            res = api_error_response(ApiError::failed(e.what()));
        }

        bool keep = wants_keep_alive && body.finished() && !server->stopping.load();
        beast::error_code wec = co_await std::visit(
            [&](auto& r) {
                r.version(version);
                r.keep_alive(keep);
                return write_message(stream, r, head, limits.write);
            },
            res.variant());
        if (wec || !keep) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
    conn->socket = nullptr;
}

// A connection past the cap: answered 503 at once, then read and dropped for a
// short while, so that the answer is not lost to a reset.
asio::awaitable<void> refuse_connection(Stream stream, std::shared_ptr<ServerState> server) {
    static constexpr std::string_view kRefusal =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 49\r\n"
        "Retry-After: 5\r\n"
        "Connection: close\r\n\r\n"
        "Too many open connections. Try again in a moment.";
    stream.expires_after(kRefusalLinger);
    auto wrote = co_await asio::async_write(stream, asio::buffer(kRefusal), nothrow);
    beast::error_code ignored;
    if (!std::get<0>(wrote)) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        char sink[1024];
        for (;;) {
            auto read = co_await stream.async_read_some(asio::buffer(sink), nothrow);
            if (std::get<0>(read)) break;
        }
    }
    stream.socket().close(ignored);
    server->lingering.fetch_sub(1);
}

bool is_connection_error(const beast::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
           ec == asio::error::connection_reset;
}

asio::awaitable<void> accept_loop(HttpServerConfig config, std::shared_ptr<tcp::acceptor> listener, Router router,
                                  std::shared_ptr<ServerState> server) {
    while (!server->stopping) {
        Strand conn_strand = asio::make_strand(config.io);
        tcp::socket socket(conn_strand);
        tcp::endpoint peer;
        auto [ec] = co_await listener->async_accept(socket, peer, nothrow);
        if (server->stopping) break;
        if (ec) {
            if (is_connection_error(ec)) continue;
            log::error(kTarget, "accept error: {}", ec.message());
            server->wake.expires_after(std::chrono::seconds(1));
            co_await server->wake.async_wait(nothrow);
            continue;
        }
        if (config.allow_peer && !config.allow_peer(socket, peer)) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (server->conns.size() >= config.limits.max_connections) {
            if (!server->cap_warned) {
                server->cap_warned = true;
                log::warn(kTarget, "HTTP server has {} open connections, its limit: refusing new ones",
                          config.limits.max_connections);
            }
            if (server->lingering.fetch_add(1) >= kMaxLingering) {
                server->lingering.fetch_sub(1);
                beast::error_code ignored;
                socket.close(ignored);
                continue;
            }
            asio::co_spawn(conn_strand, refuse_connection(Stream(std::move(socket)), server), asio::detached);
            continue;
        }
        Reached reached = reached_of(socket);
        auto conn = std::make_shared<ServerState::Conn>(ServerState::Conn{conn_strand, nullptr, true});
        std::uint64_t id = server->next_id++;
        server->conns.emplace(id, conn);
        conn->socket = nullptr;
        asio::co_spawn(
            conn_strand, serve_connection(Stream(std::move(socket)), router, reached, config.limits, server, conn),
            [server, id, cap = config.limits.max_connections](std::exception_ptr e) {
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                        log::error(kTarget, "HTTP connection failed: {}", ex.what());
                    } catch (...) {
                    }
                }
                asio::dispatch(server->strand, [server, id, cap] {
                    server->conns.erase(id);
                    // Warned again only once well below the cap, not at each crossing.
                    if (server->conns.size() <= cap * 3 / 4) server->cap_warned = false;
                    if (server->stopping && server->conns.empty()) server->drained.cancel();
                });
            });
    }
}

// Runs on the server strand: no new connections, idle ones closed.
void begin_stop(const std::shared_ptr<ServerState>& server, tcp::acceptor& listener) {
    if (server->stopping) return;
    server->stopping = true;
    beast::error_code ignored;
    listener.close(ignored);
    server->wake.cancel();
    for (auto& [id, conn] : server->conns) {
        asio::dispatch(conn->strand, [conn] {
            // The socket object lives until the connection's completion ran,
            // which erases it from this map on the server strand first.
            if (conn->idle && conn->socket) {
                beast::error_code ec;
                conn->socket->cancel(ec);
            }
        });
    }
    if (server->conns.empty()) server->drained.cancel();
}

asio::awaitable<void> stop_watcher(std::shared_ptr<ServerState> server, std::shared_ptr<tcp::acceptor> listener,
                                   CancellationToken token) {
    co_await token.cancelled();
    co_await asio::dispatch(asio::bind_executor(server->strand, asio::use_awaitable));
    begin_stop(server, *listener);
}

// The accept loop and every piece of server state live on the server strand.
asio::awaitable<void> serve_on_strand(HttpServerConfig config, std::shared_ptr<tcp::acceptor> listener,
                                      Router router, std::shared_ptr<ServerState> server,
                                      CancellationToken token) {
    asio::co_spawn(server->strand, stop_watcher(server, listener, token), asio::detached);
    co_await accept_loop(config, listener, router, server);
    if (!server->stopping) begin_stop(server, *listener);
    if (!server->conns.empty()) co_await server->drained.async_wait(nothrow);
}

}  // namespace

Reached reached_of(const tcp::socket& socket) {
    beast::error_code ec;
    auto local = socket.local_endpoint(ec);
    if (ec) return Reached{};
    return Reached{local.address()};
}

Task<void> http_server_task(HttpServerConfig config, tcp::acceptor listener_in, Router router,
                            CancellationToken token) {
    auto server = std::make_shared<ServerState>(config.io);
    auto listener = std::make_shared<tcp::acceptor>(std::move(listener_in));
    try {
        co_await asio::co_spawn(server->strand, serve_on_strand(config, listener, router, server, token),
                                asio::use_awaitable);
    } catch (const std::exception& e) {
        log::error(kTarget, "HTTP server error: {}", e.what());
    }
}

}  // namespace vantry_host::http_server

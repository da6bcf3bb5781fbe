// The server loop and the router against real sockets.
#include "http_client.hpp"
#include "http/server.hpp"
#include "log_capture.hpp"
#include "http/static_files.hpp"

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using namespace vantry_host;
using namespace vantry_host::http_server;
using vantry_test::http_request;

namespace {

// A live server on a loopback port that the system picks, so test programs running side by side do
// not collide. The constructor returns as soon as the server task is spawned. The acceptor is
// already listening by then, so a client may connect at once and wait in the backlog.
struct RunningServer {
    explicit RunningServer(Router router, PeerCheck check = {}) : rt(2, 2) {
        tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Read before the acceptor is moved into the task below; the moved-from object no longer
        // holds the socket.
        port = acc.local_endpoint().port();
        HttpServerConfig cfg{rt.executor(), std::move(check)};
        // The coroutine takes its state as parameters because those are copied into its frame.
        // Captures would live in the lambda object, a temporary that is gone once this statement
        // ends.
        spawn_task(rt.executor(),
                   [](HttpServerConfig cfg, tcp::acceptor acc, Router router, CancellationToken token,
                      Event* done) -> Task<void> {
                       co_await http_server_task(std::move(cfg), std::move(acc), std::move(router), token);
                       // Set after http_server_task has returned, so waiting on done means the
                       // whole shutdown is over.
                       done->set();
                   }(std::move(cfg), std::move(acc), std::move(router), token, &done));
    }
    ~RunningServer() { stop(); }
    // Blocks until the server task has ended. The shutdown test calls this and the destructor
    // calls it again, so a second cancel and a second wait must be harmless: done has to stay set.
    void stop() {
        token.cancel();
        done.wait_blocking();
    }
    Runtime rt;
    CancellationToken token;
    Event done;
    std::uint16_t port = 0;
};

// Without events the slow route answers at once. With them, entered tells the test that the
// handler is running, and release holds the reply back until the test allows it.
Router sample_router(std::shared_ptr<Event> entered = nullptr, std::shared_ptr<Event> release = nullptr) {
    Router r;
    r.route(http::verb::get, "/api/items/{id}", [](Request& req) -> Task<Response> {
        co_return text_response(http::status::ok, "item " + std::string(req.param("id")) + " q=" + req.query);
    });
    r.route(http::verb::post, "/api/echo", [](Request& req) -> Task<Response> {
        // The 16 is the body limit in bytes: BodyLimitAndKeepAlive sends 16 and gets an echo, then
        // 17 and gets 413.
        co_return text_response(http::status::ok, req.text);
    }, RouteOptions{16, true});
    r.route(http::verb::get, "/api/slow", [entered, release](Request&) -> Task<Response> {
        if (entered) entered->set();
        if (release) co_await release->wait();
        co_return text_response(http::status::ok, "slow done");
    });
    // Marks what passes through the layer, so tests can tell routed replies from those of exact
    // pages and the fallback, which come back without the header.
    r.layer([](Request& req, const Handler& next) -> Task<Response> {
        Response res = co_await next(req);
        res.set("x-layer", "1");
        co_return res;
    });
    r.exact("/200", [](Request&) -> Task<Response> { co_return text_response(http::status::ok, "page"); });
    r.fallback([](Request& req) -> Task<Response> {
        co_return text_response(http::status::not_found, "fallback " + req.path);
    });
    return r;
}

}  // namespace

TEST(HttpServer, RoutesMethodsAndFallback) {
    RunningServer s(sample_router());
    // The path parameter arrives decoded, a%20b as "a b", while the query is handed over without
    // its question mark: x=1.
    auto r = http_request(s.port, "GET", "/api/items/a%20b?x=1");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "item a b q=x=1");
    EXPECT_EQ(r.header("x-layer"), "1");

    r = http_request(s.port, "PUT", "/api/items/7");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("x-layer"), "1");  // 405 passes the route layers

    // The GET route answers HEAD too. The length is that of the body GET would send: "item 7 q="
    // has 9 characters.
    r = http_request(s.port, "HEAD", "/api/items/7");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-length"), "9");
    EXPECT_EQ(r.body, "");

    // {id} needs exactly one segment: a trailing slash does not match, nor does a path that ends
    // before the parameter.
    for (auto path : {"/api/items/7/", "/api/items", "/nothing"}) {
        r = http_request(s.port, "GET", path);
        EXPECT_EQ(r.status, 404u) << path;
        EXPECT_EQ(r.body, std::string("fallback ") + path);
        EXPECT_FALSE(r.has("x-layer"));
    }
    r = http_request(s.port, "GET", "/200");
    EXPECT_EQ(r.body, "page");
    EXPECT_FALSE(r.has("x-layer"));
}

TEST(HttpServer, BodyLimitAndKeepAlive) {
    RunningServer s(sample_router());
    vantry_test::HttpConnection c(s.port);
    c.send_raw(vantry_test::request_text("POST", "/api/echo", "h", "", "0123456789abcdef"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0123456789abcdef");  // exactly the limit
    // Same connection again: keep-alive works.
    c.send_raw(vantry_test::request_text("POST", "/api/echo", "h", "", "0123456789abcdefX"));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);

    // Chunked bodies count too.
    vantry_test::HttpConnection c2(s.port);
    // Two chunks of hex a, 10 bytes apiece. Neither passes the limit of 16 alone, so the 413 shows
    // that the sum of 20 is what counts.
    c2.send_raw("POST /api/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
    r = c2.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
}

TEST(HttpServer, RefusedPeerIsClosedWithoutReply) {
    // Declared before the server because the check holds a reference to it and runs on the
    // server's threads.
    std::atomic<int> checked{0};
    RunningServer s(sample_router(), [&](tcp::socket&, const tcp::endpoint&) {
        ++checked;
        return false;
    });
    vantry_test::HttpConnection c(s.port);
    c.send_raw(vantry_test::request_text("GET", "/api/items/1", "h"));
    EXPECT_TRUE(c.closed_without_reply());
    EXPECT_EQ(checked.load(), 1);
}

TEST(HttpServer, Http2PrefaceIsNotServed) {
    RunningServer s(sample_router());
    vantry_test::HttpConnection c(s.port);
    c.send_raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(c.closed_without_reply());
}

TEST(HttpServer, GracefulShutdownFinishesRequestsAndClosesIdle) {
    auto entered = std::make_shared<Event>();
    auto release = std::make_shared<Event>();
    auto s = std::make_unique<RunningServer>(sample_router(entered, release));
    std::uint16_t port = s->port;

    vantry_test::HttpConnection idle(port);  // keep-alive, no request
    idle.send_raw(vantry_test::request_text("GET", "/api/items/1", "h"));
    // A finished exchange proves that the server has accepted this connection and that it now sits
    // between two requests.
    ASSERT_TRUE(idle.read());

    vantry_test::HttpConnection busy(port);
    busy.send_raw(vantry_test::request_text("GET", "/api/slow", "h"));
    // Stopping before the handler has started would leave it open whether the request counts as
    // running.
    entered->wait_blocking();

    // stop() returns after the slow request has finished, and that request waits for release.
    // Called on this thread it would never come back.
    std::thread stopper([&] { s->stop(); });
    // The idle connection is closed by the server while the slow one runs.
    EXPECT_TRUE(idle.closed_without_reply());
    // The listener is closed: new connections are refused by the system.
    // (The stop closes it before it waits for connections.)
    bool refused = false;
    // A connect may still succeed until the stopping thread has closed the listener, so this tries
    // repeatedly. The HttpConnection constructor throws when the system refuses.
    for (int i = 0; i < 200 && !refused; ++i) {
        try {
            vantry_test::HttpConnection late(port);
            std::this_thread::yield();
        } catch (const std::exception&) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    release->set();
    auto r = busy.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow done");
    // The reply in flight is delivered whole, but it tells the client that the connection will not
    // be used again.
    EXPECT_EQ(r->header("connection"), "close");
    stopper.join();
}

TEST(StaticFiles, MissingNotFoundPageAnswersEmpty404) {
    namespace fs = std::filesystem;
    // The process id keeps test programs that run at the same time out of each other's directory.
    // 200.html is never created here, so both services below point at a missing file.
    fs::path root = fs::temp_directory_path() / fmt::format("vantry-static-{}", ::getpid());
    fs::create_directories(root);
    { std::ofstream(root / "index.html") << "hi"; }
    Router r;
    r.exact("/200", single_file_service(root / "200.html"));
    r.fallback(directory_service(root, single_file_service(root / "200.html", http::status::not_found)));
    RunningServer s(std::move(r));
    // The exact page was given no status of its own, yet a missing file turns it into a 404 as
    // well.
    for (const char* path : {"/nothing", "/200"}) {
        auto reply = http_request(s.port, "GET", path);
        EXPECT_EQ(reply.status, 404u) << path;
        EXPECT_EQ(reply.body, "") << path;
    }
    EXPECT_EQ(http_request(s.port, "GET", "/").body, "hi");
    fs::remove_all(root);
}

// The deadlines and the connection cap of both servers, over real sockets:
// an idle connection, a half-sent header, a stalled body and an idle upgrade
// are closed at their deadline; past the cap a new connection is refused
// with 503 while the open ones go on.
#include "http/server.hpp"
#include "http_client.hpp"
#include "log_capture.hpp"
#include "rooms/room_registry.hpp"
#include "rooms/websocket.hpp"

#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

using namespace vantry_host;
using namespace vantry_host::http_server;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// What a peer sees until the server ends the connection: the bytes it sent,
// whether it ended (end of stream or reset) within `bound`, and when.
struct Ending {
    std::string received;
    bool closed = false;
    std::chrono::steady_clock::duration after{};
};

// Collects bytes until the connection ends or `bound` has passed. On a timeout `closed` stays
// false and the bytes so far are returned. The time in `after` runs from this call and not from
// the connect, so it can come out slightly shorter than the server's own deadline.
Ending read_until_closed(tcp::socket& socket, std::chrono::milliseconds bound = 20s) {
    Ending out;
    const auto start = std::chrono::steady_clock::now();
    const int fd = socket.native_handle();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The time left is worked out anew on each turn, so a peer that keeps sending cannot
        // stretch the bound: with 20 s allowed and 3 s gone, the next poll waits 17 s at most.
        const auto left = bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start);
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly end and a negative result an error such as a reset. Both mean that
        // the server let the connection go.
        if (n <= 0) {
            out.closed = true;
            out.after = std::chrono::steady_clock::now() - start;
            return out;
        }
        out.received.append(buf, static_cast<std::size_t>(n));
    }
}

// Far more than the socket buffers of both ends hold.
constexpr std::size_t kBigBody = 64u << 20;

// An HTTP server with the given limits on a port of its own, running for as long as the object
// lives. The runtime is declared first and so destroyed last, after the token and the event that
// the server task uses.
struct LimitedServer {
    explicit LimitedServer(HttpLimits limits) : rt(2, 2) {
        tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // The port must be read before the acceptor is moved into the task.
        port = acc.local_endpoint().port();
        Router router;
        router.route(http::verb::get, "/x", [](Request&) -> Task<Response> {
            co_return text_response(http::status::ok, "ok");
        });
        router.route(http::verb::get, "/big", [](Request&) -> Task<Response> {
            co_return text_response(http::status::ok, std::string(kBigBody, 'x'));
        });
        router.route(http::verb::post, "/echo", [](Request& req) -> Task<Response> {
            co_return text_response(http::status::ok, req.text);
        }, RouteOptions{1024, true});
        HttpServerConfig cfg{rt.executor(), {}, limits};
        // The task gets all it needs as parameters, because the lambda object is gone before the
        // coroutine ends. It sets `done` as its last step, which the destructor waits for.
        spawn_task(rt.executor(),
                   [](HttpServerConfig cfg, tcp::acceptor acc, Router router, CancellationToken token,
                      Event* done) -> Task<void> {
                       co_await http_server_task(std::move(cfg), std::move(acc), std::move(router), token);
                       done->set();
                   }(std::move(cfg), std::move(acc), std::move(router), token, &done));
    }
    // Cancelling only asks the task to stop. Waiting for `done` keeps the members alive until the
    // task has finished with them.
    ~LimitedServer() {
        token.cancel();
        done.wait_blocking();
    }
    Runtime rt;
    CancellationToken token;
    Event done;
    std::uint16_t port = 0;
};

// Sets the three read deadlines; the write deadline and the connection cap keep their defaults.
HttpLimits limits(Clock::duration idle, Clock::duration header, Clock::duration body) {
    HttpLimits l;
    l.idle = idle;
    l.header = header;
    l.body = body;
    return l;
}

std::string get_x() { return vantry_test::request_text("GET", "/x", "127.0.0.1"); }

}  // namespace

TEST(HttpLimits, EachWaitEndsAtItsDeadline) {
    struct Case {
        const char* name;
        HttpLimits limits;
        // What the client sends before it falls silent. The half-sent header lacks its closing
        // blank line; the stalled body announces 10 bytes and delivers 3, so the server waits for
        // 7 that never come.
        std::string sent;
        Clock::duration deadline;  // the one that must end it
        const char* reply;         // the start of what came back first, if anything
    };
    // The deadline under test is short, the others far longer than the wait.
    const Case cases[] = {
        {"idle new connection", limits(300ms, 60s, 60s), "", 300ms, ""},
        {"idle after a response", limits(300ms, 60s, 60s), get_x(), 300ms, "HTTP/1.1 200"},
        {"half-sent header", limits(60s, 300ms, 60s), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n", 300ms, ""},
        {"header begun with one byte", limits(60s, 300ms, 60s), "G", 300ms, ""},
        {"stalled body", limits(60s, 60s, 300ms),
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc", 300ms, ""},
    };
    for (const auto& c : cases) {
        // Limits belong to a server, so each case starts its own.
        LimitedServer server(c.limits);
        vantry_test::HttpConnection conn(server.port);
        if (!c.sent.empty()) conn.send_raw(c.sent);
        const Ending end = read_until_closed(conn.socket());
        EXPECT_TRUE(end.closed) << c.name;
        // The 50 ms allow for the client starting its clock after the server. Upwards the 20 s
        // bound of the read does the work: the other deadlines are 60 s, so a close within it must
        // come from the short one.
        EXPECT_GE(end.after, c.deadline - 50ms) << c.name;
        EXPECT_TRUE(end.received.starts_with(c.reply)) << c.name << ": " << end.received;
    }
}

// The client asks for 64 MiB and never reads. Once the socket buffers are full the server's write
// stalls, and the write deadline has to end it. With a cap of one, whether a second client is
// served shows if the place is free again.
TEST(HttpLimits, APeerThatStopsReadingAResponseIsLetGoAtTheWriteDeadline) {
    HttpLimits l = limits(60s, 60s, 60s);
    l.write = 300ms;
    l.max_connections = 1;  // the stuck response holds the only place until it is let go
    LimitedServer server(l);
    asio::io_context io;
    tcp::socket stuck(io);
    stuck.open(tcp::v4());
    // The small receive buffer must be set after opening and before connecting, since the window
    // offered to the server is settled during the connect. It makes the response stall early.
    stuck.set_option(asio::socket_base::receive_buffer_size(4096));
    stuck.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    asio::write(stuck, asio::buffer(vantry_test::request_text("GET", "/big", "127.0.0.1")));

    // Refused while the response waits for its reader; served once it was let go.
    const auto start = std::chrono::steady_clock::now();
    // Each call makes a new connection. A refusal with 503 and a reply that cannot be read both
    // count as not served.
    auto served = [&] {
        vantry_test::HttpConnection next(server.port);
        next.send_raw(get_x());
        auto r = next.read();
        return r && r->status == 200;
    };
    EXPECT_FALSE(served());
    bool let_go = false;
    // Tries again every 20 ms until the place is free, for up to 20 s. The attempts made before
    // that are refused and do not hold the place themselves.
    while (!(let_go = served()) && std::chrono::steady_clock::now() - start < 20s)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(let_go);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms - 50ms);
    const Ending end = read_until_closed(stuck);
    EXPECT_TRUE(end.closed);
    // The client now drains what was still buffered. Less than the full body shows that the
    // response was cut off and not completed.
    EXPECT_LT(end.received.size(), kBigBody);
}

// Two connections fill the cap and stay open. Further ones get a complete 503 response and are
// closed, while the first two can still send requests.
TEST(HttpLimits, PastTheCapANewConnectionIsRefusedAndTheOpenOnesGoOn) {
    vantry_test::ScopedCapture logs;
    HttpLimits l;
    l.max_connections = 2;
    LimitedServer server(l);
    vantry_test::HttpConnection a(server.port), b(server.port);
    // Reading a response on both proves that the server has taken them in before a third arrives;
    // a connect alone would not.
    for (auto* c : {&a, &b}) {
        c->send_raw(get_x());
        auto r = c->read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200u);
    }
    for (int i = 0; i < 2; ++i) {
        vantry_test::HttpConnection refused(server.port);
        refused.send_raw(get_x());
        auto r = refused.read();
        ASSERT_TRUE(r.has_value()) << "the refusal arrives, not a reset";
        EXPECT_EQ(r->status, 503u);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_EQ(r->body, "Too many open connections. Try again in a moment.");
        EXPECT_TRUE(read_until_closed(refused.socket()).closed);
    }
    // The same two connections are used again, so they were kept open across the refusals.
    for (auto* c : {&a, &b}) {
        c->send_raw(get_x());
        auto r = c->read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, "ok");
    }
    // Two connections were refused but one warning is expected, so a flood of refused clients does
    // not fill the log.
    std::size_t warned = 0;
    for (const auto& m : logs->messages_of("vantry_host::http_server"))
        warned += m == "HTTP server has 2 open connections, its limit: refusing new ones";
    EXPECT_EQ(warned, 1u);
}

// ------------------------------------------------------------ board server

namespace {

// Reduces the result to success or failure, so that run() can hand it to the waiting test thread.
Task<bool> start_board(RoomHubPtr hub, tcp::acceptor acc, BoardOffice office) {
    auto r = co_await start_board_server(hub, std::move(acc), std::move(office));
    co_return r.has_value();
}

// Returns a value just because run() needs one to pass on.
Task<bool> stop_board(RoomHubPtr hub) {
    co_await stop_board_server(hub);
    co_return true;
}

// Runs a coroutine on the runtime and blocks the calling thread until it is done. An exception
// from the task is thrown again here. It must not be called from the runtime's own threads, which
// it could leave waiting for themselves.
template <typename T>
T run(Runtime& rt, Task<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    // The handler holds the promise by reference. That works because get() below does not return
    // before the handler has set it.
    asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), [&p](std::exception_ptr e, T v) {
        if (e) p.set_exception(e);
        else p.set_value(std::move(v));
    });
    return f.get();
}

class BoardLimitsTest : public ::testing::Test {
protected:
    // Called by the test and not by SetUp, because each test brings its own limits.
    void start(BoardLimits limits) {
        dir_ = vantry_test_dir();
        hub_ = std::make_shared<RoomHub>(rt_.executor(), rt_.blocking_executor(), RoomTimings{}, limits);
        tcp::acceptor acc(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
        port_ = acc.local_endpoint().port();
        ASSERT_TRUE(run(rt_, start_board(hub_, std::move(acc), BoardOffice{dir_, "abc123"})));
    }
    // The order matters: the server stops first, then the runtime, and the directory goes last,
    // when no task can still be writing to it. A test that never started the server has no hub to
    // stop.
    void TearDown() override {
        if (hub_) run(rt_, stop_board(hub_));
        rt_.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static std::filesystem::path vantry_test_dir() {
        // mkdtemp writes the final name over the X's, so it needs an array it may change. The path
        // returned is a copy and outlives it.
        char tmpl[] = "/tmp/vantry-limits-test-XXXXXX";
        return mkdtemp(tmpl);
    }

    Runtime rt_{3, 2};
    std::filesystem::path dir_;
    RoomHubPtr hub_;
    std::uint16_t port_ = 0;
};

// A board peer: the upgrade, then the server's sync step 1.
struct BoardPeer {
    // Declared before the stream that is built on it. It is never run, since all calls of the peer
    // block.
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buf;
    explicit BoardPeer(std::uint16_t port) {
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        // The office id in the path is the one the fixture starts the server with.
        ws.handshake("127.0.0.1:" + std::to_string(port), "/office:abc123/board:f1");
        ws.binary(true);
        // When the constructor returns, the server's first message has arrived, so the session is
        // running and holds its place under the cap. Any failure on the way throws.
        ws.read(buf);
        buf.consume(buf.size());
    }
    // Sync step 1 with an empty state vector; true once sync step 2 came back.
    bool syncs() {
        const std::uint8_t step1[] = {0x00, 0x00, 0x01, 0x00};
        boost::system::error_code ec;
        ws.write(asio::buffer(step1), ec);
        // Other messages may come before the answer and are skipped. An error or a closed
        // connection ends the loop and gives false.
        while (!ec) {
            ws.read(buf, ec);
            const auto* b = static_cast<const std::uint8_t*>(buf.data().data());
            const bool step2 = !ec && buf.size() >= 2 && b[0] == 0 && b[1] == 1;
            // A read appends to the buffer, so the old message must be removed or the next check
            // would look at its first bytes again.
            buf.consume(buf.size());
            if (step2) return true;
        }
        return false;
    }
};

// The upgrade as plain text, so that a test can send part of it or read the refusal as an ordinary
// HTTP response.
const std::string kUpgrade =
    "GET /office:abc123/board:f1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

// The upgrade deadline covers the time from the connect until the request is complete. A
// connection that misses it is closed without a response.
TEST_F(BoardLimitsTest, AnIdleOrHalfSentUpgradeEndsAtItsDeadline) {
    BoardLimits l;
    l.upgrade = 300ms;
    start(l);
    // The first case sends nothing. The second stops after 40 characters: the request line with
    // its line end takes 38, so the text breaks off after "Ho" of the Host header.
    for (const std::string& sent : {std::string(), kUpgrade.substr(0, 40)}) {
        vantry_test::HttpConnection conn(port_);
        if (!sent.empty()) conn.send_raw(sent);
        const Ending end = read_until_closed(conn.socket());
        EXPECT_TRUE(end.closed) << sent;
        EXPECT_GE(end.after, 250ms) << sent;
        EXPECT_EQ(end.received, "") << sent;
    }
    // A session is not bound by it: once a connection made after the peer's
    // has met the deadline, the peer's has passed too, and the peer syncs.
    BoardPeer peer(port_);
    vantry_test::HttpConnection later(port_);
    EXPECT_TRUE(read_until_closed(later.socket()).closed);
    EXPECT_TRUE(peer.syncs());
}

TEST_F(BoardLimitsTest, PastTheCapANewConnectionIsRefusedAndTheOpenOneGoesOn) {
    vantry_test::ScopedCapture logs;
    BoardLimits l;
    l.max_connections = 1;
    start(l);
    // The constructor returns after the server's first message, so the only place is taken before
    // the loop begins.
    BoardPeer open(port_);
    for (int i = 0; i < 2; ++i) {
        vantry_test::HttpConnection refused(port_);
        refused.send_raw(kUpgrade);
        // The refusal comes before any WebSocket session exists, so it can be read as a normal
        // HTTP response.
        auto r = refused.read();
        ASSERT_TRUE(r.has_value()) << "the refusal arrives, not a reset";
        EXPECT_EQ(r->status, 503u);
        EXPECT_TRUE(read_until_closed(refused.socket()).closed);
    }
    EXPECT_TRUE(open.syncs());
    std::size_t warned = 0;
    for (const auto& m : logs->messages_of("vantry_host::websocket"))
        warned += m == "Board server has 1 open connections, its limit: refusing new ones";
    EXPECT_EQ(warned, 1u);
}

// The board server over real sockets, driven by Beast WebSocket clients:
// closing a room under its live peers, and the frame size limit.
#include "rooms/room_registry.hpp"
#include "room_test_support.hpp"
#include "rooms/websocket.hpp"
#include "rooms/y_sync.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

using namespace vantry_host;
using room_test::run;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

Task<bool> start(RoomHubPtr hub, tcp::acceptor acc, BoardOffice office) {
    auto r = co_await start_board_server(hub, std::move(acc), std::move(office));
    co_return r.has_value();
}

Task<bool> stop(RoomHubPtr hub) {
    co_await stop_board_server(hub);
    co_return true;
}

Task<RoomPtr> registered(RoomHubPtr hub, RoomKey key) {
    auto r = co_await hub->registry->lock.read();
    auto it = hub->registry->rooms.find(key);
    co_return it == hub->registry->rooms.end() ? nullptr : it->second;
}

Task<bool> close_board(RoomHubPtr hub, std::string id) {
    co_await close_room(hub, std::move(id));
    co_return true;
}

// A blocking client; the first message of a session is the sync step 1.
struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buf;

    Client(std::uint16_t port, const std::string& path) {
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1:" + std::to_string(port), path);
        ws.binary(true);
        ws.read(buf);
        EXPECT_EQ(buf.size() >= 2 ? static_cast<const std::uint8_t*>(buf.data().data())[1] : 99, 0) << "sync step 1";
        buf.consume(buf.size());
    }
    // Reads until the server closes; the close code and reason.
    std::pair<int, std::string> until_closed() {
        for (;;) {
            boost::system::error_code ec;
            ws.read(buf, ec);
            buf.consume(buf.size());
            if (!ec) continue;
            // A close frame counts even when the server shut the socket
            // before the client's answer went out.
            if (ws.reason().code != websocket::close_code::none)
                return {ws.reason().code, std::string(ws.reason().reason.c_str())};
            return {-1, ec.message()};
        }
    }
};

class BoardServer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vantry-board-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        hub_ = std::make_shared<RoomHub>(rt_.executor(), rt_.blocking_executor());
        tcp::acceptor acc(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
        port_ = acc.local_endpoint().port();
        ASSERT_TRUE(run(rt_, start(hub_, std::move(acc), BoardOffice{dir_, "abc123"})));
    }
    void TearDown() override {
        run(rt_, stop(hub_));
        rt_.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    Runtime rt_{3, 2};
    std::filesystem::path dir_;
    RoomHubPtr hub_;
    std::uint16_t port_ = 0;
};

TEST_F(BoardServer, ClosingARoomEndsItsLivePeersWith4401AndDropsIt) {
    const auto key = RoomKey::board("f1");
    Client a(port_, "/office:abc123/board:f1");
    Client b(port_, "/office:abc123/board:f1");
    Client other(port_, "/office:abc123/board:f2");
    RoomPtr old = run(rt_, registered(hub_, key));
    ASSERT_NE(old, nullptr);

    auto closing = std::async(std::launch::async, [&] { return run(rt_, close_board(hub_, "f1")); });
    EXPECT_EQ(a.until_closed(), (std::pair<int, std::string>{4401, "office-closed"}));
    EXPECT_EQ(b.until_closed(), (std::pair<int, std::string>{4401, "office-closed"}));
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(run(rt_, registered(hub_, key)), nullptr);
    {
        std::lock_guard g(old->lock);
        EXPECT_EQ(old->peers, 0u);
        EXPECT_EQ(old->update_subscription, nullptr);
    }

    // The other room is untouched, and a new connection gets a fresh room.
    EXPECT_NE(run(rt_, registered(hub_, RoomKey::board("f2"))), nullptr);
    Client again(port_, "/office:abc123/board:f1");
    RoomPtr fresh = run(rt_, registered(hub_, key));
    EXPECT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
}

TEST_F(BoardServer, ClosingARoomWithoutPeersOrWithoutARoomReturns) {
    EXPECT_TRUE(run(rt_, close_board(hub_, "nothing")));
    {
        Client a(port_, "/office:abc123/board:f3");
        a.ws.close(websocket::close_code::normal);
        boost::system::error_code ec;
        for (;;) {
            a.ws.read(a.buf, ec);
            if (ec) break;
        }
    }
    EXPECT_TRUE(run(rt_, close_board(hub_, "f3")));
    EXPECT_EQ(run(rt_, registered(hub_, RoomKey::board("f3"))), nullptr);
}

// A binary message of `sizes` frames: a sync update whose length runs past
// the end, so the server drops it as cut short, and the session goes on.
void send_cut_update(Client& c, const std::vector<std::size_t>& sizes) {
    c.ws.auto_fragment(false);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<std::uint8_t> part(sizes[i], 0);
        if (i == 0) {
            const std::uint8_t head[] = {0x00, 0x02, 0xff, 0xff, 0xff, 0x7f};
            std::copy(std::begin(head), std::end(head), part.begin());
        }
        boost::system::error_code ec;  // a refused peer may find the socket shut mid-write
        c.ws.write_some(i + 1 == sizes.size(), asio::buffer(part), ec);
        if (ec) return;
    }
}

// The answer to an awareness query proves the session still runs.
bool answers_query(Client& c) {
    const std::uint8_t query[] = {0x03};
    boost::system::error_code ec;
    c.ws.write(asio::buffer(query), ec);
    if (ec) return false;
    c.ws.read(c.buf, ec);
    const bool ok = !ec && c.buf.size() >= 1 && static_cast<const std::uint8_t*>(c.buf.data().data())[0] == 0x01;
    c.buf.consume(c.buf.size());
    return ok;
}

TEST_F(BoardServer, FramesOver16MiBEndThatPeerOnly) {
    constexpr std::size_t MiB = 1u << 20;
    struct Case {
        std::vector<std::size_t> frames;
        bool accepted;
    };
    const Case cases[] = {
        {{16 * MiB}, true},
        {{10 * MiB, 10 * MiB}, true},  // a message may be larger than one frame
        {{16 * MiB + 1}, false},
        {{1 * MiB, 16 * MiB + 1}, false},
    };
    Client bystander(port_, "/office:abc123/board:f4");
    for (const auto& c : cases) {
        Client peer(port_, "/office:abc123/board:f4");
        send_cut_update(peer, c.frames);
        if (c.accepted) {
            EXPECT_TRUE(answers_query(peer)) << c.frames.size() << " frame(s)";
        } else {
            // Ends: with Beast's 1009 when the client read it before the socket was shut.
            const int code = peer.until_closed().first;
            EXPECT_TRUE(code == static_cast<int>(websocket::close_code::too_big) || code == -1) << code;
        }
        EXPECT_TRUE(answers_query(bystander));
    }
}

}  // namespace

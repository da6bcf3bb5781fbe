// Opening a room holds no one else up: while one board's load is held on the
// blocking pool, other boards are joined, answer sync and give snapshots, and
// the joiners of the loading board wait for its one load.
#include "room_test_support.hpp"
#include "rooms/room_registry.hpp"
#include "rooms/room_store.hpp"
#include "rooms/websocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

using namespace vantry_host;
using namespace std::chrono_literals;
using room_test::run;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// A blocking board client; constructing it waits for the session's first
// message (the server's sync step 1), so it returns once the room is joined.
struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buf;

    Client(std::uint16_t port, const std::string& path) {
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1:" + std::to_string(port), path);
        ws.binary(true);
        boost::system::error_code ec;
        ws.read(buf, ec);
        joined = !ec && buf.size() >= 2 && bytes()[0] == 0 && bytes()[1] == 0;
        buf.consume(buf.size());
    }
    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(buf.data().data()); }
    // Sends sync step 1 with an empty state vector; true once sync step 2 came back.
    bool syncs() {
        const std::uint8_t step1[] = {0x00, 0x00, 0x01, 0x00};
        boost::system::error_code ec;
        ws.write(asio::buffer(step1), ec);
        while (!ec) {
            ws.read(buf, ec);
            const bool step2 = !ec && buf.size() >= 2 && bytes()[0] == 0 && bytes()[1] == 1;
            buf.consume(buf.size());
            if (step2) return true;
        }
        return false;
    }
    bool joined = false;
};

Task<bool> start(RoomHubPtr hub, tcp::acceptor acc, BoardOffice office) {
    auto r = co_await start_board_server(hub, std::move(acc), std::move(office));
    co_return r.has_value();
}

Task<bool> stop(RoomHubPtr hub) {
    co_await stop_board_server(hub);
    co_return true;
}

// How many hold the opening entry of `key` (the registry, the opener and each waiter).
Task<long> opening_holders(RoomHubPtr hub, RoomKey key) {
    auto r = co_await hub->registry->lock.read();
    auto it = hub->registry->openings.find(key);
    co_return it == hub->registry->openings.end() ? 0 : it->second.use_count();
}

Task<RoomPtr> registered(RoomHubPtr hub, RoomKey key) {
    auto r = co_await hub->registry->lock.read();
    auto it = hub->registry->rooms.find(key);
    co_return it == hub->registry->rooms.end() ? nullptr : it->second;
}

// Holds the load of one room until released; counts its loads.
struct HeldLoad {
    explicit HeldLoad(RoomKey k) : key(std::move(k)), release(release_p.get_future().share()) {
        set_room_load_hook_for_tests([this](const RoomKey& k) {
            if (k != key) return;
            if (loads.fetch_add(1) == 0) entered_p.set_value();
            release.wait();
        });
    }
    ~HeldLoad() {
        let_go();
        set_room_load_hook_for_tests(nullptr);
    }
    void wait_entered() { entered_p.get_future().wait(); }
    void let_go() {
        if (!released.exchange(true)) release_p.set_value();
    }

    RoomKey key;
    std::promise<void> entered_p, release_p;
    std::shared_future<void> release;
    std::atomic<int> loads{0};
    std::atomic<bool> released{false};
};

class RoomOpen : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vantry-open-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        hub_ = std::make_shared<RoomHub>(rt_.executor(), rt_.blocking_executor());
        tcp::acceptor acc(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
        port_ = acc.local_endpoint().port();
        ASSERT_TRUE(run(rt_, start(hub_, std::move(acc), BoardOffice{dir_, "abc123"})));
    }
    void TearDown() override {
        set_store_fault_for_tests(nullptr);
        run(rt_, stop(hub_));
        rt_.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& board) const { return "/office:abc123/board:" + board; }

    Runtime rt_{3, 4};
    std::filesystem::path dir_;
    RoomHubPtr hub_;
    std::uint16_t port_ = 0;
};

TEST_F(RoomOpen, ALoadingBoardHoldsUpNoOtherBoard) {
    Client open_peer(port_, path("open"));
    ASSERT_TRUE(open_peer.joined);

    HeldLoad held(RoomKey::board("slow"));
    auto first = std::async(std::launch::async, [&] { return std::make_unique<Client>(port_, path("slow")); });
    held.wait_entered();
    auto second = std::async(std::launch::async, [&] { return std::make_unique<Client>(port_, path("slow")); });
    // The second joiner waits on the opening entry (registry, opener, joiner).
    ASSERT_TRUE(room_test::wait_until([&] { return run(rt_, opening_holders(hub_, RoomKey::board("slow"))) >= 3; }));

    // Meanwhile: a new peer of the open board joins and syncs, a board nobody
    // has open opens, and a snapshot of the open board is taken.
    auto other = std::async(std::launch::async, [&] {
        Client late(port_, path("open"));
        Client fresh(port_, path("fresh"));
        return late.joined && late.syncs() && fresh.joined && fresh.syncs() && open_peer.syncs();
    });
    const bool in_time = other.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "another board waited for the held load";
    auto snap = std::async(std::launch::async, [&] { return run(rt_, snapshot_board(hub_, "open")).has_value(); });
    EXPECT_EQ(snap.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(held.loads.load(), 1);
    EXPECT_EQ(run(rt_, registered(hub_, RoomKey::board("slow"))), nullptr);

    held.let_go();
    if (in_time) {
        EXPECT_TRUE(other.get());
    }
    EXPECT_TRUE(snap.get());
    auto a = first.get();
    auto b = second.get();
    EXPECT_TRUE(a->joined);
    EXPECT_TRUE(b->joined);
    EXPECT_TRUE(a->syncs());
    EXPECT_TRUE(b->syncs());
    // One load, one room, both peers in it.
    EXPECT_EQ(held.loads.load(), 1);
    RoomPtr slow = run(rt_, registered(hub_, RoomKey::board("slow")));
    ASSERT_NE(slow, nullptr);
    std::lock_guard g(slow->lock);
    EXPECT_EQ(slow->peers, 2u);
}

TEST_F(RoomOpen, JoinersOfAFailedOpeningGetItsError) {
    HeldLoad held(RoomKey::board("bad"));
    set_store_fault_for_tests([](std::string_view op) { return op == "open"; });
    auto first = std::async(std::launch::async, [&] { return std::make_unique<Client>(port_, path("bad")); });
    held.wait_entered();
    auto second = std::async(std::launch::async, [&] { return std::make_unique<Client>(port_, path("bad")); });
    ASSERT_TRUE(room_test::wait_until([&] { return run(rt_, opening_holders(hub_, RoomKey::board("bad"))) >= 3; }));
    held.let_go();
    for (auto* f : {&first, &second}) {
        auto c = f->get();
        EXPECT_FALSE(c->joined);
        EXPECT_EQ(c->ws.reason().code, kCloseBoardOpenFailed);
    }
    // Nothing is left behind: the next open tries afresh.
    EXPECT_EQ(held.loads.load(), 1);
    EXPECT_EQ(run(rt_, opening_holders(hub_, RoomKey::board("bad"))), 0);
    set_store_fault_for_tests(nullptr);
    Client again(port_, path("bad"));
    EXPECT_TRUE(again.joined);
    EXPECT_EQ(held.loads.load(), 2);
}

Task<bool> close_board(RoomHubPtr hub, std::string id) {
    co_await close_room(hub, std::move(id));
    co_return true;
}

// Reads until the server closes; the close code.
int close_code_of(Client& c) {
    boost::system::error_code ec;
    while (!ec) {
        c.ws.read(c.buf, ec);
        c.buf.consume(c.buf.size());
    }
    return static_cast<int>(c.ws.reason().code);
}

TEST_F(RoomOpen, ClosingABoardWhileItOpensClosesItOnceOpen) {
    HeldLoad held(RoomKey::board("gone"));
    auto joiner = std::async(std::launch::async, [&] { return std::make_unique<Client>(port_, path("gone")); });
    held.wait_entered();
    auto closing = std::async(std::launch::async, [&] { return run(rt_, close_board(hub_, "gone")); });
    ASSERT_TRUE(room_test::wait_until([&] { return run(rt_, opening_holders(hub_, RoomKey::board("gone"))) >= 3; }));
    held.let_go();
    EXPECT_TRUE(closing.get());
    auto c = joiner.get();
    EXPECT_EQ(close_code_of(*c), kCloseOfficeClosed);
    EXPECT_EQ(run(rt_, registered(hub_, RoomKey::board("gone"))), nullptr);
}

}  // namespace

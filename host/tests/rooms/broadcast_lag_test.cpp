// The room broadcast: a receiver more than the capacity behind learns how many
// frames it lost and goes on with the oldest frame still held; one slow
// receiver never holds up the sender or another receiver.
#include "async/queue.hpp"
#include "room_test_support.hpp"
#include "rooms/websocket.hpp"
#include "rooms/y_sync.hpp"

#include <crdt/doc.hpp>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <future>

using namespace room_test;

namespace {

using Chan = Broadcast<int>;

// What a receiver takes until nothing more is ready: values as they are,
// a lag as -skipped, a close as the text "closed".
struct Seen {
    std::vector<std::int64_t> values;
    std::vector<std::uint64_t> lags;
    bool closed = false;
    std::vector<std::int64_t> order;  // values and -lags as they came
};

// Receives exactly `n` events (values or lags).
Task<Seen> take(Chan::Receiver& rx, std::size_t n) {
    Seen s;
    for (std::size_t i = 0; i < n; ++i) {
        auto r = co_await rx.recv();
        if (auto* v = std::get_if<0>(&r)) {
            s.values.push_back(*v);
            s.order.push_back(*v);
        } else if (auto* l = std::get_if<1>(&r)) {
            s.lags.push_back(l->skipped);
            s.order.push_back(-static_cast<std::int64_t>(l->skipped));
        } else {
            s.closed = true;
            break;
        }
    }
    co_return s;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (auto i = from; i < to; ++i) v.push_back(i);
    return v;
}

// Every frame a receiver gets until the channel closes.
Task<std::vector<Frame>> take_frames(Broadcast<Frame>::Receiver& rx) {
    std::vector<Frame> out;
    for (;;) {
        auto r = co_await rx.recv();
        if (auto* f = std::get_if<0>(&r)) out.push_back(*f);
        else if (std::get_if<2>(&r)) break;
    }
    co_return out;
}

TEST(BroadcastLag, ReceiverBehindByMoreThanTheCapacityLearnsTheExactCountAndGoesOnWithTheOldestHeld) {
    Runtime rt(2, 1);
    struct Case {
        int behind;
        std::vector<std::uint64_t> lags;
        std::int64_t first;  // the first value received after any lag
    };
    const Case cases[] = {{1, {}, 0}, {1024, {}, 0}, {1025, {1}, 1}, {4000, {2976}, 2976}};
    for (const auto& c : cases) {
        auto tx = Chan::make(kBroadcastCapacity);
        auto rx = tx.subscribe();
        for (int i = 0; i < c.behind; ++i) tx.send(i);
        const std::size_t events = (c.behind - c.first) + c.lags.size();
        Seen s = run(rt, take(rx, events));
        EXPECT_EQ(s.lags, c.lags) << c.behind;
        EXPECT_EQ(s.values, range(c.first, c.behind)) << c.behind;
        if (!c.lags.empty()) {
            EXPECT_LT(s.order.front(), 0) << "the lag comes first";
        }

        // Caught up, it receives the next frame as it comes; falling behind again lags again.
        tx.send(-1);
        EXPECT_EQ(run(rt, take(rx, 1)).values, std::vector<std::int64_t>{-1});
        for (int i = 0; i < 1030; ++i) tx.send(i);
        s = run(rt, take(rx, 1 + 1024));
        EXPECT_EQ(s.lags, std::vector<std::uint64_t>{6});
        EXPECT_EQ(s.values, range(6, 1030));
    }
}

TEST(BroadcastLag, SlowReceiverNeitherStallsTheSenderNorAnyOtherReceiver) {
    Runtime rt(2, 1);
    auto tx = Chan::make(kBroadcastCapacity);
    auto fast = tx.subscribe();
    auto slow = tx.subscribe();
    auto medium = tx.subscribe();
    constexpr int kFrames = 5000;
    // The fast receiver takes every frame as it is sent; the medium one every
    // 500 frames; the slow one nothing until the end. The sender never waits.
    auto got = run(rt, [](Chan::Sender tx, Chan::Receiver& fast, Chan::Receiver& medium) -> Task<std::pair<Seen, Seen>> {
        Seen f, m;
        for (int i = 0; i < kFrames; ++i) {
            tx.send(i);
            Seen one = co_await take(fast, 1);
            f.values.insert(f.values.end(), one.values.begin(), one.values.end());
            f.lags.insert(f.lags.end(), one.lags.begin(), one.lags.end());
            if ((i + 1) % 500 == 0) {
                Seen part = co_await take(medium, 500);
                m.values.insert(m.values.end(), part.values.begin(), part.values.end());
                m.lags.insert(m.lags.end(), part.lags.begin(), part.lags.end());
            }
        }
        co_return std::pair{f, m};
    }(tx, fast, medium));
    EXPECT_TRUE(got.first.lags.empty());
    EXPECT_EQ(got.first.values, range(0, kFrames));
    EXPECT_TRUE(got.second.lags.empty());
    EXPECT_EQ(got.second.values, range(0, kFrames));

    Seen s = run(rt, take(slow, 1 + 1024));
    EXPECT_EQ(s.lags, std::vector<std::uint64_t>{kFrames - 1024});
    EXPECT_EQ(s.values, range(kFrames - 1024, kFrames));

    // A receiver subscribed now sees only what comes next; every receiver
    // ends once the last sender is gone.
    auto late = tx.subscribe();
    tx.send(77);
    tx = {};
    EXPECT_EQ(run(rt, take(late, 2)).values, std::vector<std::int64_t>{77});
    EXPECT_TRUE(run(rt, take(fast, 2)).closed);
}

TEST(BroadcastLag, AWaitingReceiverWakesForTheNextFrameAndForTheClose) {
    Runtime rt(2, 1);
    auto tx = Chan::make(4);
    auto rx = tx.subscribe();
    std::promise<Seen> out;
    std::promise<void> waiting;
    auto done = out.get_future();
    spawn_task(rt.executor(), [](Chan::Receiver rx, std::promise<Seen>& out, std::promise<void>& waiting) -> Task<void> {
        waiting.set_value();
        out.set_value(co_await take(rx, 3));
    }(rx, out, waiting));
    // Sent from another thread while the receiver waits (or is about to):
    // either way it must see both frames and then the close.
    waiting.get_future().get();
    tx.send(5);
    tx.send(6);
    tx = {};
    Seen s = done.get();
    EXPECT_EQ(s.values, (std::vector<std::int64_t>{5, 6}));
    EXPECT_TRUE(s.closed);
}

TEST(BroadcastLag, FrameSentWhileNobodyListensIsDropped) {
    auto tx = Broadcast<Frame>::make(kBroadcastCapacity);
    auto frame = std::make_shared<const Bytes>(Bytes{0, 2, 1, 0});
    std::weak_ptr<const Bytes> watch = frame;
    tx.send(std::move(frame));
    EXPECT_TRUE(watch.expired());
    auto rx = tx.subscribe();  // and a later receiver never sees it
    tx = {};
    Runtime rt(1, 1);
    EXPECT_TRUE(run(rt, take_frames(rx)).empty());
}


// The channel keeps a frame only while some receiver has yet to read it: a
// room whose peers keep up holds no backlog of frames.
TEST(BroadcastLag, FrameIsLetGoOnceEveryReceiverHasReadItOrLeft) {
    auto tx = Broadcast<Frame>::make(kBroadcastCapacity);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    std::vector<std::weak_ptr<const Bytes>> watch;
    for (std::uint8_t i = 0; i < 3; ++i) {
        auto f = std::make_shared<const Bytes>(Bytes{0, 2, 1, i});
        watch.push_back(f);
        tx.send(std::move(f));
    }
    auto alive = [&] {
        std::vector<bool> v;
        for (auto& w : watch) v.push_back(!w.expired());
        return v;
    };
    ASSERT_TRUE(a.try_recv());
    EXPECT_EQ(alive(), (std::vector<bool>{true, true, true}));  // b has not read the first
    ASSERT_TRUE(b.try_recv());
    EXPECT_EQ(alive(), (std::vector<bool>{false, true, true}));

    // A copy of a reads on from where a stands, so it holds what a has not read.
    auto c = a;
    ASSERT_TRUE(a.try_recv());
    ASSERT_TRUE(a.try_recv());
    ASSERT_TRUE(b.try_recv());
    ASSERT_TRUE(b.try_recv());
    EXPECT_EQ(alive(), (std::vector<bool>{false, true, true}));
    ASSERT_TRUE(c.try_recv());
    EXPECT_EQ(alive(), (std::vector<bool>{false, false, true}));
    c = {};  // leaving lets go of what only it still had to read
    EXPECT_EQ(alive(), (std::vector<bool>{false, false, false}));

    // The sequence goes on: a later frame still reaches both in order.
    tx.send(std::make_shared<const Bytes>(Bytes{0, 2, 1, 9}));
    for (auto* rx : {&a, &b}) {
        auto r = rx->try_recv();
        ASSERT_TRUE(r && r->index() == 0);
        EXPECT_EQ((*std::get<0>(*r))[3], 9);
        EXPECT_FALSE(rx->try_recv());
    }
}
// ------------------------------------------------------------ through a room

class RoomBroadcast : public RoomsFixture {};

TEST_F(RoomBroadcast, EveryDocumentChangeIsOneFramedUpdateAndALaggingPeerSkipsTheOldest) {
    make_hub(timings(1h, 1h));
    RoomPtr room = open(RoomKey::board("f1"), true);
    apply_to_room(room, map_set(5, 0, "m", "before", crdt::Any(std::int64_t{0})));  // nobody listens: dropped
    auto rx = room->sync->broadcast.subscribe();
    auto other = room->sync->broadcast.subscribe();
    constexpr int kUpdates = 1100;
    std::vector<Update> sent;
    for (int i = 0; i < kUpdates; ++i) {
        sent.push_back(map_set(5, 1 + i, "m", "k" + std::to_string(i), crdt::Any(std::int64_t{i})));
        apply_to_room(room, sent.back());
    }

    auto drain = [](Broadcast<Frame>::Receiver rx, std::size_t n) -> Task<std::vector<Broadcast<Frame>::Received>> {
        std::vector<Broadcast<Frame>::Received> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(co_await rx.recv());
        co_return out;
    };
    auto got = run(*rt, drain(rx, 1 + kBroadcastCapacity));
    ASSERT_EQ(got.front().index(), 1u);
    EXPECT_EQ(std::get<1>(got.front()).skipped, static_cast<std::uint64_t>(kUpdates - kBroadcastCapacity));
    for (std::size_t i = 1; i < got.size(); ++i) {
        ASSERT_EQ(got[i].index(), 0u) << i;
        const auto& frame = *std::get<0>(got[i]);
        EXPECT_EQ(frame, encode_sync_update(sent[kUpdates - kBroadcastCapacity + i - 1])) << i;
    }
    // The other receiver's frames are the very same shared bytes.
    auto theirs = run(*rt, drain(other, 2));
    EXPECT_EQ(std::get<0>(theirs[1]).get(), std::get<0>(got[1]).get());
}

}  // namespace

// One client's entry of an awareness update.
Bytes awareness_update(std::uint64_t client, std::uint32_t clock, std::string_view json) {
    crdt::Encoder e;
    e.write_var_uint(1);
    e.write_var_uint(client);
    e.write_var_uint(clock);
    e.write_var_string(json);
    return e.take();
}

TEST_F(RoomBroadcast, EveryAwarenessUpdateIsBroadcastAlsoWhenOnlyTheClockMovesAndRemovalsAsNull) {
    make_hub(timings(1h, 1h));
    RoomPtr room = open(RoomKey::board("f1"), true);
    auto rx = room->sync->broadcast.subscribe();
    {
        auto w = room->doc->lock().write_blocking();
        auto& aw = *room->doc->get().awareness;
        ASSERT_TRUE(aw.apply_update(awareness_update(11, 1, R"({"u":1})")));
        ASSERT_TRUE(aw.apply_update(awareness_update(11, 2, R"({"u":1})")));  // the same state, a newer clock
        ASSERT_TRUE(aw.apply_update(awareness_update(11, 2, R"({"u":1})")));  // nothing new: no event
        const std::uint64_t gone[] = {11};
        aw.remove_states(gone);
    }
    auto frames = run(*rt, [](Broadcast<Frame>::Receiver rx) -> Task<std::vector<Bytes>> {
        std::vector<Bytes> out;
        for (int i = 0; i < 3; ++i) {
            auto r = co_await rx.recv();
            if (auto* f = std::get_if<0>(&r)) out.push_back(**f);
        }
        co_return out;
    }(rx));
    const std::vector<Bytes> want = {
        encode_awareness_message(awareness_update(11, 1, R"({"u":1})")),
        encode_awareness_message(awareness_update(11, 2, R"({"u":1})")),
        encode_awareness_message(awareness_update(11, 2, "null")),
    };
    EXPECT_EQ(frames, want);
}

// ------------------------------------------------------------ over the board server

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A board client on its own blocking socket.
class BoardClient {
public:
    BoardClient(unsigned short port, const std::string& path, std::optional<int> receive_buffer) {
        auto& s = ws_.next_layer();
        s.open(tcp::v4());
        if (receive_buffer) s.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1:" + std::to_string(port), path);
        ws_.binary(true);
        ws_.read_message_max(256u << 20);  // a catch-up holds the room's whole state
    }
    Bytes read() {
        beast::flat_buffer b;
        ws_.read(b);
        auto d = b.cdata();
        auto* p = static_cast<const std::uint8_t*>(d.data());
        return Bytes(p, p + d.size());
    }
    void write(const Bytes& b) { ws_.write(asio::buffer(b)); }
    // Sends sync step 1 and reads until the answer: the session is then subscribed.
    std::size_t sync() {
        write(encode_sync_step1(Bytes{0}));
        std::size_t n = 0;
        for (;;) {
            auto m = read();
            ++n;
            if (m.size() >= 2 && m[0] == 0 && m[1] == 1) return n;
        }
    }

private:
    asio::io_context io_;
    beast::websocket::stream<tcp::socket> ws_{io_};
};

// The update of a sync step 2 or update message: after its two type bytes
// and its varint length.
std::span<const std::uint8_t> sync_payload(const Bytes& m) {
    std::size_t pos = 2;
    std::uint64_t len = 0;
    for (int shift = 0; pos < m.size(); shift += 7) {
        const std::uint8_t b = m[pos++];
        len |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
    }
    return std::span<const std::uint8_t>(m).subspan(pos, std::min<std::size_t>(len, m.size() - pos));
}

std::uint64_t lagged_total(CaptureLog& logs) {
    const std::string head = "y-sync: peer lagged ";
    std::uint64_t total = 0;
    for (const auto& l : logs.lines())
        if (l.message.rfind(head, 0) == 0) total += std::stoull(l.message.substr(head.size()));
    return total;
}

TEST_F(RoomBroadcast, PeerThatStopsReadingLagsWhileTheOtherPeerGetsEveryUpdate) {
    RoomTimings t = timings(1h, 1h);
    t.ping_interval = 1h;
    make_hub(t);
    tcp::acceptor listener(rt->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = listener.local_endpoint().port();
    auto started = run(*rt, start_board_server(hub, std::move(listener), BoardOffice{office, "office1"}));
    ASSERT_TRUE(started.has_value()) << started.error();

    const std::string path = "/office:office1/board:f1";
    BoardClient fast(port, path, std::nullopt);
    BoardClient slow(port, path, 4096);
    fast.sync();
    slow.sync();
    RoomPtr room = registered(RoomKey::board("f1"));
    ASSERT_TRUE(room);
    ASSERT_EQ(peers_of(room), 2u);

    // Updates far larger in all than what the slow peer's socket buffers hold.
    constexpr int kUpdates = 2000;
    const std::string big(16384, 'x');
    Bytes last;
    for (int i = 0; i < kUpdates; ++i) {
        Update u = map_set(5, i, "m", "k" + std::to_string(i), crdt::Any(big));
        apply_to_room(room, u);
        const Bytes want = encode_sync_update(u);
        Bytes got = fast.read();
        ASSERT_EQ(got, want) << "update " << i;
        last = want;
    }
    EXPECT_EQ(lagged_total(*logs), 0u);  // nobody has drained the slow peer yet

    // The slow peer now reads on, on the same socket: the frames it lost are
    // skipped, and in their place it gets the room's state as a sync step 2
    // right after each skip; it ends with the newest frame, every other frame
    // reached it in order, and what it got adds up to the room's state.
    std::size_t received = 0;
    std::size_t catch_ups = 0;
    crdt::Doc mirror(99);
    for (;;) {
        Bytes m = slow.read();
        ASSERT_GE(m.size(), 3u);
        ASSERT_EQ(m[0], 0);
        if (m[1] == 1) ++catch_ups;
        else ++received;
        ASSERT_TRUE(mirror.apply_update(sync_payload(m)).has_value());
        if (m == last) break;
    }
    const std::uint64_t lost = lagged_total(*logs);
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(received + lost, static_cast<std::uint64_t>(kUpdates));
    EXPECT_EQ(catch_ups, logs->count_containing("y-sync: peer lagged "));
    EXPECT_GE(catch_ups, 1u);
    auto r = room->doc->lock().read_blocking();
    EXPECT_EQ(mirror.encode_state_vector(), room->doc->get().doc->encode_state_vector());
}

#include "rooms/websocket.hpp"

#include "async/queue.hpp"
#include "gate/gate.hpp"
#include "gate/gate_peer.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <chrono>

#include <cerrno>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantry_host {

namespace {

constexpr std::string_view kTarget = "vantry_host::websocket";
using namespace boost::asio::experimental::awaitable_operators;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

void close_socket(BoardSocket& stream) {
    auto& sock = stream.socket();
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}
void close_socket(WsStream& ws) { close_socket(beast::get_lowest_layer(ws)); }

// A small frame on a socket whose send queue is nearly empty goes out in one
// send that cannot block: written at once, it skips the round through the
// reactor and the strand that an asynchronous write costs. Anything else
// waits for the socket.
constexpr int kWriteNowQueue = 4096;
constexpr std::size_t kWriteNowFrame = 1024;
// The most the socket's send queue can hold: its last reading plus what was
// written at once since. The queue only shrinks by itself, so while that sum
// stays under the limit no new reading is needed; any other write makes it
// unknown again.
struct SendQueueBound {
    int bytes = kWriteNowQueue;
    void unknown() { bytes = kWriteNowQueue; }
    void wrote_now(std::size_t size) { bytes += static_cast<int>(size) + 4; }  // and its frame header
};
bool room_to_write_now(WsStream& ws, std::size_t size, SendQueueBound& bound) {
    if (size > kWriteNowFrame) return false;
    if (bound.bytes < kWriteNowQueue) return true;
    int queued = 0;
    auto& sock = beast::get_lowest_layer(ws).socket();
    if (::ioctl(sock.native_handle(), SIOCOUTQ, &queued) != 0) return false;
    bound.bytes = queued;
    if (queued < kWriteNowQueue) return true;
    // Much sent and not yet acknowledged, but nothing left unsent: a small
    // frame then goes into a buffer of its own, all of it or (no memory for
    // it) none, and a refused send waits for the socket instead.
    int unsent = 0;
    return ::ioctl(sock.native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent == 0;
}

// One binary frame, written at once: its header and payload in one send that
// never waits. False when the socket took none of it (the caller waits for
// the socket then); a send that took part of it fails like a failed write.
bool send_frame_now(WsStream& ws, const Bytes& payload, boost::system::error_code& ec) {
    std::uint8_t head[10];
    std::size_t head_size = 2;
    const std::uint64_t n = payload.size();
    head[0] = 0x82;  // final frame, binary; server frames are not masked
    if (n < 126) {
        head[1] = static_cast<std::uint8_t>(n);
    } else if (n < 65536) {
        head[1] = 126;
        head[2] = static_cast<std::uint8_t>(n >> 8);
        head[3] = static_cast<std::uint8_t>(n);
        head_size = 4;
    } else {
        head[1] = 127;
        for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
        head_size = 10;
    }
    iovec parts[2] = {{head, head_size}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    const ssize_t sent = ::sendmsg(beast::get_lowest_layer(ws).socket().native_handle(), &msg,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (sent < 0) ec = boost::system::error_code(errno, boost::system::system_category());
    else if (static_cast<std::size_t>(sent) != head_size + payload.size()) ec = asio::error::would_block;
    return true;
}

// Closes the socket as soon as the token is cancelled, so no wait on the
// socket outlives the session. A callback, not a waiting task: a connection
// that ends without its token cancelled must not leave a task behind.
template <class Stream>
void close_on_cancel(const CancellationToken& token, const std::shared_ptr<Stream>& stream) {
    token.on_cancel(stream->get_executor(), [weak = std::weak_ptr<Stream>(stream)] {
        if (auto s = weak.lock()) close_socket(*s);
    });
}

// How long the host goes on reading after its close frame. Closing a socket
// with the peer's bytes unread resets the connection, and the peer then sees a
// drop (1006) instead of the close code; a peer that never closes its side is
// cut off at this bound.
constexpr auto kLingerAfterClose = std::chrono::seconds(2);

void close_at_linger_bound(const std::shared_ptr<WsStream>& ws) {
    auto timer = std::make_shared<asio::steady_timer>(ws->get_executor(), kLingerAfterClose);
    timer->async_wait([timer, weak = std::weak_ptr<WsStream>(ws)](const boost::system::error_code&) {
        if (auto ws = weak.lock()) close_socket(*ws);
    });
}

// Once the session is cancelled: shuts the socket, except when the room
// closed under the session and the writer is still there to send the
// office-closed frame (it closes the socket itself then). A writer in the
// middle of a write gets the linger bound to finish it.
void close_session_on_cancel(const CancellationToken& token, const std::shared_ptr<WsStream>& ws,
                             std::shared_ptr<SessionClose> close) {
    token.on_cancel(ws->get_executor(), [weak = std::weak_ptr<WsStream>(ws), close = std::move(close)] {
        auto ws = weak.lock();
        if (!ws) return;
        if (close->office_closed.load() && !close->writer_ended) {
            if (close->writing) close_at_linger_bound(ws);
            return;
        }
        close_socket(*ws);
    });
}

// Ends the session with 4401 "office-closed": a proper close handshake (the
// stream's closing timeout bounds it, see `ysync_session`), and the socket is
// shut at the linger bound regardless.
Task<void> close_office_closed(std::shared_ptr<WsStream> ws) {
    close_at_linger_bound(ws);
    beast::websocket::close_reason reason(static_cast<beast::websocket::close_code>(kCloseOfficeClosed), "office-closed");
    (void)co_await ws->async_close(reason, asio::as_tuple(asio::use_awaitable));
    close_socket(*ws);
}

// One close frame (server frames are unmasked), written and flushed, then
// `linger_and_close`.
Task<void> send_close(WsStream& ws, std::uint16_t code, std::string_view reason) {
    std::string frame;
    frame.push_back(static_cast<char>(0x88));
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>(code >> 8));
    frame.push_back(static_cast<char>(code & 0xff));
    frame.append(reason);
    auto& stream = beast::get_lowest_layer(ws);
    auto written = co_await asio::async_write(stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(written)) {
        close_socket(ws);
        co_return;
    }
    co_await linger_and_close(stream);
}

// The upgrade request, with the foreign-page check: the request, or nothing
// when it failed and the socket is shut. A coroutine of its own, so the
// parser and its buffers are let go before the session starts.
Task<std::optional<http::request<http::empty_body>>> read_upgrade_request(BoardSocket& stream,
                                                                           const CancellationToken& token) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    auto read = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(read) || token.is_cancelled()) {
        close_socket(stream);
        co_return std::nullopt;
    }
    auto req = parser.release();
    if (!beast::websocket::is_upgrade(req)) {
        close_socket(stream);
        co_return std::nullopt;
    }
    if (gate::is_foreign_request(req)) {
        static constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
        (void)co_await asio::async_write(stream, asio::buffer(kForbidden), asio::as_tuple(asio::use_awaitable));
        close_socket(stream);
        co_return std::nullopt;
    }
    co_return req;
}

// The connection's socket moved onto `strand`; none when the move failed
// (the socket is closed then).
std::shared_ptr<WsStream> stream_on(const Executor& strand, BoardSocket& stream) {
    boost::system::error_code ec;
    tcp::socket old = stream.release_socket();
    const auto protocol = old.local_endpoint(ec).protocol();
    if (ec) {
        old.close(ec);
        return nullptr;
    }
    tcp::socket moved(strand);
    const auto fd = old.release(ec);
    if (ec) {
        old.close(ec);
        return nullptr;
    }
    moved.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<WsStream>(std::move(moved));
}

// The upgrade answer: true once written, false when the handshake failed
// and the socket is shut.
Task<bool> ws_accept(WsStream& ws, const http::request<http::empty_body>& req, const CancellationToken& token,
                     Clock::time_point deadline) {
    ws.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::response_type& res) { res.erase(http::field::server); }));
    ws.read_message_max(kMaxMessageBytes);
    ws.auto_fragment(false);
    beast::get_lowest_layer(ws).expires_at(deadline);
    auto accepted = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(accepted) || token.is_cancelled()) {
        close_socket(ws);
        co_return false;
    }
    beast::get_lowest_layer(ws).expires_never();
    co_return true;
}

}  // namespace

std::optional<std::string> room_name_from_target(std::string_view target) {
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) return std::nullopt;
    return std::string(path);
}

std::optional<RoomKey> room_key_from_name(std::string_view name, std::string_view office_id) {
    constexpr std::string_view kOffice = "office:";
    if (!name.starts_with(kOffice)) return std::nullopt;
    name.remove_prefix(kOffice.size());
    auto slash = name.find('/');
    if (slash == std::string_view::npos || name.substr(0, slash) != office_id) return std::nullopt;
    std::string_view rest = name.substr(slash + 1);
    if (rest == "index") return RoomKey::index();
    constexpr std::string_view kBoard = "board:";
    if (!rest.starts_with(kBoard)) return std::nullopt;
    rest.remove_prefix(kBoard.size());
    if (!is_room_folder_id(rest)) return std::nullopt;
    return RoomKey::board(std::string(rest));
}

// ------------------------------------------------------------ transport

Task<void> linger_and_close(BoardSocket& socket) {
    boost::system::error_code ec;
    socket.socket().shutdown(tcp::socket::shutdown_send, ec);
    socket.expires_after(kLingerAfterClose);
    std::array<char, 4096> sink;
    while (!ec) {
        std::tie(ec, std::ignore) =
            co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignore;
    socket.socket().close(ignore);
}

void start_board_teardown(BoardSocket& socket, asio::any_completion_handler<void(boost::system::error_code)> done) {
    // The close is done whichever way the linger ended.
    asio::co_spawn(socket.get_executor(), linger_and_close(socket),
                   [done = std::move(done)](std::exception_ptr) mutable { std::move(done)(boost::system::error_code{}); });
}

Task<SessionResult> ws_writer_task(WriterQueue::Receiver rx, Broadcast<Frame>::Receiver broadcast,
                                   std::shared_ptr<WsStream> ws, CancellationToken session_token,
                                   std::shared_ptr<SessionClose> close, std::shared_ptr<SharedRoomDoc> doc) {
    // Cancelling the session shuts the socket, which ends any write that a
    // peer who stopped reading holds up.
    close_session_on_cancel(session_token, ws, close);
    struct Ended {
        SessionClose& c;
        ~Ended() { c.writer_ended = true; }
    } ended{*close};
    auto waker = detail::Waker::make(ws->get_executor());
    session_token.attach(waker);
    rx.set_waker(waker);
    broadcast.set_waker(waker);
    ws->binary(true);
    std::uint64_t written_now = 0;
    // A write done at once bypasses the stream's write lock, under which the
    // read operation answers a ping or a close by itself, so it could land
    // inside such an answer still in flight. It is done only while the
    // stream is open and every control frame the reader met had been seen
    // before an asynchronous write that ended since: that write queued behind
    // the answer, so the answer is out.
    std::uint64_t control_flushed = 0;
    SendQueueBound queue_bound;
    std::vector<Frame> catch_up;
    {
        // Asynchronous writes are unaffected; a write done at once can never
        // hold the thread: should the socket refuse it, it fails like any
        // failed write and the session ends.
        boost::system::error_code ignore;
        beast::get_lowest_layer(*ws).socket().non_blocking(true, ignore);
    }
    for (;;) {
        if (session_token.is_cancelled()) {
            if (close->office_closed.load()) co_await close_office_closed(ws);
            co_return SessionResult{};
        }
        Frame frame;
        bool ping = false;
        if (!catch_up.empty()) {
            frame = std::move(catch_up.front());
            catch_up.erase(catch_up.begin());
        } else if (auto msg = rx.try_recv()) {
            if (auto* f = std::get_if<Frame>(&msg->message)) frame = std::move(*f);
            else ping = true;
        } else if (auto got = broadcast.try_recv()) {
            if (auto* f = std::get_if<0>(&*got)) {
                frame = std::move(*f);
            } else if (auto* lag = std::get_if<1>(&*got)) {
                log::error("vantry_host::y_sync",
                           "y-sync: peer lagged {} broadcast updates; peer state diverged until its next sync-step-1 "
                           "round-trip",
                           lag->skipped);
                // What it missed goes next, ahead of the frames still held:
                // a peer that never asks again would stay wrong otherwise.
                catch_up = co_await catch_up_frames(doc);
                continue;
            } else {
                co_return SessionResult{};  // the room's channel is gone
            }
        } else if (rx.is_finished()) {
            co_return SessionResult{};
        } else {
            co_await waker->wait();
            continue;
        }
        boost::system::error_code ec;
        close->writing = true;
        if (ping) {
            std::tie(ec) = co_await ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
            queue_bound.unknown();
        } else if (ws->is_open() && close->control_frames == control_flushed &&
                   room_to_write_now(*ws, frame->size(), queue_bound) && send_frame_now(*ws, *frame, ec)) {
            queue_bound.wrote_now(frame->size());
            // Let the session's reader in now and then: the writer need not
            // yield the strand between writes done at once.
            if (!ec && ++written_now % 64 == 0) co_await asio::post(ws->get_executor(), asio::use_awaitable);
        } else {
            const std::uint64_t control_seen = close->control_frames;
            std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(frame->data(), frame->size()),
                                                                 asio::as_tuple(asio::use_awaitable));
            control_flushed = control_seen;
            queue_bound.unknown();
        }
        close->writing = false;
        if (ec) co_return SessionResult{};
    }
}

Task<void> ws_keepalive_task(CancellationToken session_token, std::shared_ptr<std::atomic<std::uint64_t>> last_received,
                             WriterQueue::Sender tx, RoomTimings timings) {
    // One timer for the whole session, stopped by the token: a race of two
    // waits per ping would hold their frames for every idle peer.
    const Executor ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    session_token.on_cancel(ex, [weak = std::weak_ptr<asio::steady_timer>(timer)] {
        if (auto t = weak.lock()) t->cancel();
    });
    for (;;) {
        if (session_token.is_cancelled()) co_return;
        timer->expires_after(timings.ping_interval);
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (session_token.is_cancelled()) co_return;
        const std::uint64_t now = wall_millis();
        const std::uint64_t last = last_received->load();
        const std::uint64_t silence = now > last ? now - last : 0;
        if (silence > timings.silence_limit_ms) {
            log::info(kTarget, "WS peer silent for {}ms; dropping half-open connection", silence);
            session_token.cancel();
            co_return;
        }
        // Never wait behind a full queue: a full queue already carries traffic,
        // and the silence check above does not depend on the ping.
        if (tx.try_send(WsOutgoing{WsOutgoing::Ping{}}) == TrySend::Closed) co_return;
    }
}

// ------------------------------------------------------------ server

namespace {

// The connection once its upgrade was read, on the strand of its room.
Task<void> board_connection(std::shared_ptr<WsStream> ws, http::request<http::empty_body> req,
                            Clock::time_point deadline, CancellationToken token, RoomHubPtr hub,
                            std::shared_ptr<const BoardOffice> office);

}  // namespace

Task<void> ws_connection(tcp::socket socket, CancellationToken token, RoomHubPtr hub,
                         std::shared_ptr<const BoardOffice> office) {
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);  // one small frame per edit: no Nagle delay
    // The whole upgrade, from the accept to the answer written; the session
    // keeps its own keepalive rules after it.
    const auto deadline = Clock::now() + hub->board_limits.upgrade;
    auto stream = std::make_shared<BoardSocket>(std::move(socket));
    close_on_cancel(token, stream);
    stream->expires_at(deadline);
    auto req = co_await read_upgrade_request(*stream, token);
    if (!req) co_return;
    // A room's sessions share its strand; a name that names no room stays here.
    std::optional<RoomKey> key;
    if (auto name = room_name_from_target(std::string_view(req->target().data(), req->target().size())))
        key = room_key_from_name(*name, office->id);
    const Executor strand = key ? hub->room_strand(*key) : stream->get_executor();
    auto ws = stream_on(strand, *stream);
    if (!ws) co_return;
    auto rest = board_connection(std::move(ws), std::move(*req), deadline, std::move(token), std::move(hub),
                                 std::move(office));
    co_await asio::co_spawn(strand, std::move(rest), asio::use_awaitable);
}

namespace {

Task<void> board_connection(std::shared_ptr<WsStream> ws, http::request<http::empty_body> req,
                            Clock::time_point deadline, CancellationToken token, RoomHubPtr hub,
                            std::shared_ptr<const BoardOffice> office) {
    close_on_cancel(token, ws);
    const bool upgraded = co_await ws_accept(*ws, req, token, deadline);
    if (!upgraded) co_return;

    // Room check.
    const std::string name =
        room_name_from_target(std::string_view(req.target().data(), req.target().size())).value_or("");
    auto key = room_key_from_name(name, office->id);
    if (!key) {
        log::info(kTarget, "Refused room {} (office {} is open)", name, office->id);
        co_await send_close(*ws, kCloseOfficeClosed, "office-closed");
        co_return;
    }
    auto room = co_await get_or_open_room(hub, *key, office->dir, true);
    if (!room) {
        log::error(kTarget, "Failed to open board {}: {}", key->display(), room.error());
        co_await send_close(*ws, kCloseBoardOpenFailed, "board-open-failed");
        co_return;
    }

    auto session = co_await ysync_session(ws, *room, token, hub->timings);
    std::function<void()> closer = [close = session.close, session_token = session.session_token] {
        close->office_closed.store(true);
        session_token.cancel();
    };
    const std::uint64_t closer_id = (*room)->add_session_closer(std::move(closer));
    (void)co_await completed(session);

    // End of the connection.
    session.session_token.cancel();
    (*room)->remove_session_closer(closer_id);
    co_await session.reader_done->wait();
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard g(session.clients->mutex);
        ids.assign(session.clients->ids.begin(), session.clients->ids.end());
    }
    if (!ids.empty()) {
        auto w = co_await (*room)->doc->lock().write();
        (*room)->doc->get().awareness->remove_states(ids, session.clients.get());
    }
    co_await leave_room(hub, *room);
}

// How long a refused connection is read (and what it sends dropped) after the
// refusal, so that the refusal arrives instead of a reset.
constexpr auto kRefusalLinger = std::chrono::seconds(2);
// Refusals lingering at once; past these a refused connection is just closed.
constexpr std::size_t kMaxLingering = 64;

// The board server's open connections, against its cap.
struct OpenConnections {
    std::atomic<std::size_t> open{0};
    std::atomic<bool> warned{false};  // once per time at the cap
    std::atomic<std::size_t> lingering{0};
};

// Serves one admitted connection and counts it as open until it ends.
Task<void> counted_connection(tcp::socket socket, CancellationToken token, RoomHubPtr hub,
                              std::shared_ptr<const BoardOffice> office, std::shared_ptr<OpenConnections> count) {
    struct Leave {
        OpenConnections& c;
        std::size_t cap;
        ~Leave() {
            // Warned again only once well below the cap, not at each crossing.
            if (c.open.fetch_sub(1) - 1 <= cap * 3 / 4) c.warned = false;
        }
    } leave{*count, hub->board_limits.max_connections};
    auto served = ws_connection(std::move(socket), std::move(token), std::move(hub), std::move(office));
    co_await std::move(served);
}

// A connection past the cap: answered 503 before any upgrade, then read and
// dropped for a short while, so that the answer is not lost to a reset.
Task<void> refuse_connection(tcp::socket socket, std::shared_ptr<OpenConnections> count) {
    static constexpr std::string_view kRefusal =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 5\r\nConnection: close\r\n\r\n";
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(kRefusalLinger);
    auto wrote = co_await asio::async_write(stream, asio::buffer(kRefusal), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec = std::get<0>(wrote);
    if (!ec) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 1024> sink;
    while (!ec) std::tie(ec, std::ignore) = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    stream.socket().close(ec);
    count->lingering.fetch_sub(1);
}

}  // namespace

Task<void> ws_accept_loop(tcp::acceptor listener, CancellationToken token, TaskTracker tracker, RoomHubPtr hub,
                          std::shared_ptr<const BoardOffice> office) {
    auto count = std::make_shared<OpenConnections>();
    const std::size_t cap = hub->board_limits.max_connections;
    for (;;) {
        auto next = co_await (token.cancelled() ||
                              listener.async_accept(asio::make_strand(hub->runtime), asio::as_tuple(asio::use_awaitable)));
        if (next.index() == 0) break;
        // (No structured bindings across co_await: GCC 12 mislays them.)
        auto& outcome = std::get<1>(next);
        const boost::system::error_code ec = std::get<0>(outcome);
        tcp::socket socket(std::move(std::get<1>(outcome)));
        if (ec) {
            // Such as too many open files: pause instead of spinning.
            (void)co_await (token.cancelled() || sleep_for(std::chrono::milliseconds(100)));
            continue;
        }
        boost::system::error_code pec;
        auto peer = socket.remote_endpoint(pec);
        if (pec || !gate::gate_allows_peer(socket, peer)) {
            boost::system::error_code ignore;
            socket.close(ignore);
            continue;
        }
        const Executor strand = socket.get_executor();
        if (count->open.load() >= cap) {
            if (!count->warned.exchange(true))
                log::warn(kTarget, "Board server has {} open connections, its limit: refusing new ones", cap);
            if (count->lingering.fetch_add(1) >= kMaxLingering) {
                count->lingering.fetch_sub(1);
                boost::system::error_code ignore;
                socket.close(ignore);
                continue;
            }
            spawn_on(strand, refuse_connection(std::move(socket), count));
            continue;
        }
        count->open.fetch_add(1);
        CancellationToken connection_token = token.child();  // named: GCC 12 and coroutine temporaries
        tracker.spawn_on(strand, counted_connection(std::move(socket), std::move(connection_token), hub, office, count));
    }
    boost::system::error_code ignore;
    listener.close(ignore);
}

Task<std::expected<void, std::string>> start_board_server(RoomHubPtr hub, tcp::acceptor listener, BoardOffice office) {
    auto slot = co_await hub->board_server.lock().write();
    if (hub->board_server.get()) co_return std::unexpected(std::string("Server is already running"));
    auto record = std::make_shared<const BoardOffice>(std::move(office));
    {
        auto w = co_await hub->board_office.lock().write();
        hub->board_office.get() = record;
    }
    ServerHandle handle;
    boost::system::error_code ec;
    auto local = listener.local_endpoint(ec);
    log::info(kTarget, "Yjs WS server listening on ws://0.0.0.0:{}", local.port());
    const Executor strand = asio::make_strand(hub->runtime);
    handle.tracker.spawn_on(strand, ws_accept_loop(std::move(listener), handle.token, handle.tracker, hub, record));
    hub->board_server.get() = handle;
    co_return std::expected<void, std::string>{};
}

}  // namespace vantry_host

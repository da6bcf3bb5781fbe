#include "rooms/y_sync.hpp"

#include "async/queue.hpp"
#include "log/log.hpp"
#include "rooms/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/format.h>

namespace vantry_host {

namespace {

constexpr std::string_view kTarget = "vantry_host::y_sync";
using namespace boost::asio::experimental::awaitable_operators;
namespace beast = boost::beast;

// ------------------------------------------------------------ varints

enum class Read { Ok, End, Bad };

struct Cursor {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;

    Read var_uint(std::uint64_t& out) {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            if (pos >= data.size()) return Read::End;
            const std::uint8_t b = data[pos++];
            if (shift >= 64 || (shift == 63 && (b & 0x7f) > 1)) return Read::Bad;
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        out = v;
        return Read::Ok;
    }
    Read buffer(std::span<const std::uint8_t>& out) {
        std::uint64_t n;
        if (auto r = var_uint(n); r != Read::Ok) return r;
        if (n > data.size() - pos) return Read::End;
        out = data.subspan(pos, static_cast<std::size_t>(n));
        pos += static_cast<std::size_t>(n);
        return Read::Ok;
    }
};

void put_var_uint(Bytes& b, std::uint64_t v) {
    while (v >= 0x80) {
        b.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    b.push_back(static_cast<std::uint8_t>(v));
}

Bytes framed(std::initializer_list<std::uint8_t> head, std::span<const std::uint8_t> body) {
    // Sized to the message: a room's broadcast channel keeps its last 1024
    // frames, and most are a few dozen bytes.
    Bytes b;
    b.reserve(head.size() + 10 + body.size());
    b.insert(b.end(), head.begin(), head.end());
    put_var_uint(b, body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The client ids of an awareness update, read before it is applied.
std::expected<std::vector<std::uint64_t>, std::string> awareness_client_ids(std::span<const std::uint8_t> update) {
    Cursor c{update};
    std::uint64_t n;
    if (c.var_uint(n) != Read::Ok) return std::unexpected(std::string("malformed awareness update"));
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t id, clock;
        std::span<const std::uint8_t> state;
        if (c.var_uint(id) != Read::Ok || c.var_uint(clock) != Read::Ok || c.buffer(state) != Read::Ok)
            return std::unexpected(std::string("malformed awareness update"));
        ids.push_back(id);
    }
    return ids;
}

SessionError error(SessionError::Kind k, std::string m) { return SessionError{k, std::move(m)}; }

Frame frame_of(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// Runs a session task, turning a throw into a panicked result, and reports
// the result to the session's `completed`.
Task<void> report(Task<SessionResult> task, BoundedQueue<SessionResult>::Sender results, std::shared_ptr<Event> done) {
    SessionResult r;
    try {
        r = co_await std::move(task);
    } catch (const std::exception& e) {
        r = std::unexpected(error(SessionError::Kind::Panicked, e.what()));
    } catch (...) {
        r = std::unexpected(error(SessionError::Kind::Panicked, "unknown panic"));
    }
    if (done) done->set();
    results.try_send(std::move(r));
}

// Handles one binary message under the document's write side; the answers are
// sent after the lock is released.
std::expected<std::vector<Bytes>, SessionError> handle_payload(RoomDoc& room, std::span<const std::uint8_t> payload,
                                                               AwarenessClients& clients) {
    std::vector<Bytes> answers;
    auto messages = read_sync_messages(payload);
    if (!messages) return std::unexpected(error(SessionError::Kind::Decode, messages.error()));
    for (const auto& m : *messages) {
        switch (m.kind) {
            case SyncMessageKind::SyncStep1: {
                auto update = room.doc->try_encode_state_as_update(m.payload);
                if (!update) return std::unexpected(error(SessionError::Kind::Decode, update.error().message));
                answers.push_back(encode_sync_step2(*update));
                break;
            }
            case SyncMessageKind::SyncStep2:
            case SyncMessageKind::Update: {
                auto applied = room.doc->apply_update(m.payload, &clients);
                if (!applied) return std::unexpected(error(SessionError::Kind::Update, applied.error().message));
                break;
            }
            case SyncMessageKind::Awareness: {
                auto ids = awareness_client_ids(m.payload);
                if (!ids) return std::unexpected(error(SessionError::Kind::Awareness, ids.error()));
                {
                    std::lock_guard g(clients.mutex);
                    clients.ids.insert(ids->begin(), ids->end());
                }
                auto applied = room.awareness->apply_update(m.payload, &clients);
                if (!applied) return std::unexpected(error(SessionError::Kind::Awareness, applied.error().message));
                break;
            }
            case SyncMessageKind::Auth:
                if (m.auth_flag == 0)
                    return std::unexpected(error(SessionError::Kind::PermissionDenied, m.auth_reason));
                break;
            case SyncMessageKind::QueryAwareness:
                answers.push_back(encode_awareness_message(room.awareness->encode_update_all()));
                break;
            case SyncMessageKind::Custom:
                return std::unexpected(
                    error(SessionError::Kind::Unsupported, fmt::format("unsupported message type {}", m.custom_type)));
        }
    }
    return answers;
}

bool is_closed_stream(const boost::system::error_code& ec) {
    namespace e = boost::asio::error;
    return ec == beast::websocket::error::closed || ec == e::eof || ec == e::connection_reset ||
           ec == e::operation_aborted || ec == e::not_connected || ec == e::broken_pipe || ec == e::bad_descriptor;
}

// Reads one whole message, refusing a frame over 16 MiB or a message over
// 64 MiB from its header, before its payload is buffered: the size limit is
// raised frame by frame so that Beast checks each frame against it.
Task<boost::system::error_code> read_message(WsStream& ws, beast::flat_buffer& buffer) {
    std::size_t got = 0;
    for (;;) {
        ws.read_message_max(std::min(kMaxMessageBytes, got + kMaxFrameBytes));
        auto r = co_await ws.async_read_some(buffer, 0, asio::as_tuple(asio::use_awaitable));
        const boost::system::error_code ec = std::get<0>(r);
        if (ec) co_return ec;
        got += std::get<1>(r);
        if (ws.is_message_done()) co_return ec;
    }
}

// Ends on a read error or once the session is cancelled: cancelling shuts the
// socket, which ends the pending read, so no read races the token.
Task<SessionResult> ysync_reader_task(std::shared_ptr<WsStream> ws, std::shared_ptr<std::atomic<std::uint64_t>> stamp,
                                      std::shared_ptr<SharedRoomDoc> doc, WriterQueue::Sender out,
                                      std::shared_ptr<AwarenessClients> clients, CancellationToken sync_token) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        if (buffer.capacity() > (64u << 10)) buffer.shrink_to_fit();
        const boost::system::error_code ec = co_await read_message(*ws, buffer);
        if (sync_token.is_cancelled()) co_return SessionResult{};
        if (ec) {
            if (is_closed_stream(ec)) co_return SessionResult{};
            if (ec == beast::websocket::error::message_too_big)
                log::warn("vantry_host::websocket",
                          "WS peer sent a frame over 16 MiB or a message over 64 MiB; closing its connection");
            co_return std::unexpected(error(SessionError::Kind::Read, ec.message()));
        }
        stamp->store(wall_millis());
        if (!ws->got_binary()) continue;
        auto data = buffer.cdata();
        std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(data.data()), data.size());
        std::expected<std::vector<Bytes>, SessionError> answers;
        {
            auto w = co_await doc->lock().write();
            answers = handle_payload(doc->get(), payload, *clients);
        }
        if (!answers) co_return std::unexpected(std::move(answers.error()));
        for (auto& a : *answers) {
            // A named value: GCC 12 destroys aggregate temporaries of a co_await expression twice.
            WsOutgoing outgoing{frame_of(std::move(a))};
            auto sent = co_await (sync_token.cancelled() || out.send(std::move(outgoing)));
            if (sent.index() == 0) co_return SessionResult{};
        }
    }
}

}  // namespace

// ------------------------------------------------------------ messages

std::expected<std::vector<SyncMessage>, std::string> read_sync_messages(std::span<const std::uint8_t> data) {
    std::vector<SyncMessage> out;
    Cursor c{data};
    auto bad = [](std::string m) { return std::unexpected(std::move(m)); };
    while (c.pos < data.size()) {
        std::uint64_t type;
        auto r = c.var_uint(type);
        if (r == Read::End) break;
        if (r == Read::Bad || type > 255) return bad("malformed message type");
        SyncMessage m{};
        if (type == 0) {
            std::uint64_t sub = 0;
            r = c.var_uint(sub);
            if (r == Read::End) break;
            // An over-long varint leaves no number to name.
            if (r == Read::Bad) return bad("malformed sync message type");
            if (sub > 2) return bad(fmt::format("unknown sync message type {}", sub));
            m.kind = sub == 0 ? SyncMessageKind::SyncStep1 : sub == 1 ? SyncMessageKind::SyncStep2 : SyncMessageKind::Update;
            r = c.buffer(m.payload);
        } else if (type == 1) {
            m.kind = SyncMessageKind::Awareness;
            r = c.buffer(m.payload);
        } else if (type == 2) {
            m.kind = SyncMessageKind::Auth;
            r = c.var_uint(m.auth_flag);
            if (r == Read::Ok && m.auth_flag > 255) return bad("malformed auth message");
            if (r == Read::Ok && m.auth_flag == 0) {
                std::span<const std::uint8_t> reason;
                r = c.buffer(reason);
                m.auth_reason.assign(reason.begin(), reason.end());
            }
        } else if (type == 3) {
            m.kind = SyncMessageKind::QueryAwareness;
        } else {
            m.kind = SyncMessageKind::Custom;
            m.custom_type = type;
            r = c.buffer(m.payload);
        }
        if (r == Read::End) break;  // cut short: dropped
        if (r == Read::Bad) return bad("malformed message");
        out.push_back(std::move(m));
    }
    return out;
}

Bytes encode_sync_step1(std::span<const std::uint8_t> sv) { return framed({0x00, 0x00}, sv); }
Bytes encode_sync_step2(std::span<const std::uint8_t> u) { return framed({0x00, 0x01}, u); }
Bytes encode_sync_update(std::span<const std::uint8_t> u) { return framed({0x00, 0x02}, u); }
Bytes encode_awareness_message(std::span<const std::uint8_t> a) { return framed({0x01}, a); }

// ------------------------------------------------------------ sync group

std::shared_ptr<SyncGroup> build_sync_group(const std::shared_ptr<SharedRoomDoc>& doc) {
    auto group = std::make_shared<SyncGroup>();
    group->doc = doc;
    group->broadcast = Broadcast<Frame>::make(kBroadcastCapacity);
    RoomDoc& rd = doc->get();
    {
        auto tx = group->broadcast;
        auto sub = rd.doc->on_update([tx](std::span<const std::uint8_t> update, crdt::Origin) {
            tx.send(frame_of(encode_sync_update(update)));
        });
        group->doc_subscription = std::make_shared<crdt::Subscription>(std::move(sub));
    }
    {
        // The room is not shared yet, so the write side is free.
        auto w = doc->lock().try_write();
        auto tx = group->broadcast;
        const crdt::Awareness* aw = rd.awareness.get();
        auto sub = rd.awareness->on_update([tx, aw](const crdt::Awareness::Change& c, crdt::Origin) {
            std::vector<std::uint64_t> ids;
            ids.insert(ids.end(), c.added.begin(), c.added.end());
            ids.insert(ids.end(), c.updated.begin(), c.updated.end());
            ids.insert(ids.end(), c.removed.begin(), c.removed.end());
            auto update = aw->encode_update(ids);
            if (!update) {
                log::warn(kTarget, "y-sync: awareness encode failed: {}", update.error().message);
                return;
            }
            tx.send(frame_of(encode_awareness_message(*update)));
        });
        group->awareness_subscription = std::make_shared<crdt::Subscription>(std::move(sub));
    }
    return group;
}

// ------------------------------------------------------------ session

Task<SessionHandle> ysync_session(std::shared_ptr<WsStream> ws, RoomPtr room, CancellationToken connection_token,
                                  const RoomTimings& timings) {
    const Executor strand = ws->get_executor();

    // Transport: the writer channel (which also carries the y-sync answers),
    // the stamp and the session token. No structured bindings across
    // co_await: GCC 12 mislays them.
    auto writer = WriterQueue::make(kOutgoingCapacity);
    WriterQueue::Sender writer_tx = std::move(writer.first);
    WriterQueue::Receiver writer_rx = std::move(writer.second);
    auto session_token = connection_token.child();
    auto close = std::make_shared<SessionClose>();
    auto stamp = std::make_shared<std::atomic<std::uint64_t>>(wall_millis());
    ws->control_callback([stamp, close](beast::websocket::frame_type kind, beast::string_view) {
        stamp->store(wall_millis());
        if (kind != beast::websocket::frame_type::pong) ++close->control_frames;
    });
    // Bounds the close handshakes the stream runs by itself (the reply to a
    // peer's close, 1009 for a message over the limit) and the office-closed
    // close: the stream reads on for this long after its close frame, then
    // shuts the socket.
    beast::websocket::stream_base::timeout closing{};
    closing.handshake_timeout = std::chrono::seconds(2);
    closing.idle_timeout = beast::websocket::stream_base::none();
    closing.keep_alive_pings = false;
    ws->set_option(closing);

    SessionHandle h;
    h.close = close;
    h.clients = std::make_shared<AwarenessClients>();
    std::shared_ptr<SyncGroup> group;
    {
        std::lock_guard g(room->lock);
        group = room->sync;
    }
    h.session_token = session_token;
    h.sync_token = session_token.child();
    {
        auto r = co_await room->doc->lock().read();
        const RoomDoc& rd = room->doc->get();
        WsOutgoing step1{frame_of(encode_sync_step1(rd.doc->encode_state_vector()))};
        writer_tx.try_send(std::move(step1));
        bool any_state = false;
        for (const auto& entry : rd.awareness->states()) any_state |= entry.second.json.has_value();
        if (any_state) {
            WsOutgoing aw{frame_of(encode_awareness_message(rd.awareness->encode_update_all()))};
            writer_tx.try_send(std::move(aw));
        }
    }
    auto results = BoundedQueue<SessionResult>::make(3);
    BoundedQueue<SessionResult>::Sender results_tx = std::move(results.first);
    h.results = std::make_shared<BoundedQueue<SessionResult>::Receiver>(std::move(results.second));
    h.reader_done = std::make_shared<Event>();

    // Frames broadcast before this subscription are not forwarded to this peer.
    auto rx = group->broadcast.subscribe();
    spawn_on(strand, report(ws_writer_task(std::move(writer_rx), std::move(rx), ws, session_token, close, room->doc),
                            results_tx, nullptr));
    spawn_on(strand, ws_keepalive_task(session_token, stamp, writer_tx, timings));
    spawn_on(strand, report(ysync_reader_task(ws, stamp, room->doc, writer_tx, h.clients, h.sync_token), results_tx,
                            h.reader_done));
    co_return h;
}

Task<std::vector<Frame>> catch_up_frames(std::shared_ptr<SharedRoomDoc> doc) {
    std::vector<Frame> frames;
    auto r = co_await doc->lock().read();
    const RoomDoc& rd = doc->get();
    frames.push_back(frame_of(encode_sync_step2(rd.doc->encode_state_as_update())));
    bool any_state = false;
    for (const auto& entry : rd.awareness->states()) any_state |= entry.second.json.has_value();
    if (any_state) frames.push_back(frame_of(encode_awareness_message(rd.awareness->encode_update_all())));
    co_return frames;
}

Task<SessionResult> completed(SessionHandle& handle) {
    if (!handle.results) co_return SessionResult{};
    auto results = std::move(handle.results);
    auto first = co_await results->recv();
    if (!first) co_return SessionResult{};
    co_return std::move(*first);
}

}  // namespace vantry_host

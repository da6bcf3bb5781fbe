/*
 * Connects one WebSocket peer to a room's shared document and awareness. `build_sync_group` turns
 * their changes into frames on the room's broadcast; `ysync_session` queues the opening messages,
 * subscribes to that broadcast and starts the writer, keepalive and reader tasks on the stream's
 * strand. The reader applies what the peer sends under the document's write lock and hands its
 * answers to the writer's queue instead of writing to the socket. Writer and reader report into
 * one result queue, from which `completed` takes the first entry; the caller then cancels the
 * session token to stop whatever still runs.
 */
#include "rooms/y_sync.hpp"

#include "async/queue.hpp"
#include "log/log.hpp"
#include "rooms/websocket.hpp"

#include <crdt/encoding.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/format.h>

namespace vantry_host {

namespace {

constexpr std::string_view kTarget = "vantry_host::y_sync";
using namespace boost::asio::experimental::awaitable_operators;
namespace beast = boost::beast;

// The client ids of an awareness update, read before it is applied.
std::expected<std::vector<std::uint64_t>, std::string> awareness_client_ids(std::span<const std::uint8_t> update) {
    crdt::Decoder d(update);
    auto n = d.read_var_uint();
    if (!n) return std::unexpected(std::string("malformed awareness update"));
    std::vector<std::uint64_t> ids;
    // The count is the peer's claim, so nothing is reserved from it: a count of 1000 followed by
    // two entries fails at the third read. The integer and the byte array after each id are
    // decoded only to step past them.
    for (std::uint64_t i = 0; i < *n; ++i) {
        auto id = d.read_var_uint();
        if (!id || !d.read_var_uint() || !d.read_var_uint8_array())
            return std::unexpected(std::string("malformed awareness update"));
        ids.push_back(*id);
    }
    return ids;
}

SessionError error(SessionError::Kind k, std::string m) { return SessionError{k, std::move(m)}; }

// The bytes become immutable and shared, so several holders can keep the same encoded frame
// without copying it.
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
    // Set before the result is queued and after a throw too, so a wait on the event ends however
    // the task ended. The writer passes null here, the reader its `reader_done`.
    if (done) done->set();
    // Does not wait: the queue has room for three results and two tasks report one each. Once
    // `completed` has dropped the receiver, nobody needs the later result.
    results.try_send(std::move(r));
}

// Handles one binary message under the document's write side; the answers are
// sent after the lock is released.
std::expected<std::vector<Bytes>, SessionError> handle_payload(RoomDoc& room, std::span<const std::uint8_t> payload,
                                                               AwarenessClients& clients) {
    // Messages are handled in order. The first bad one ends the call and drops the answers
    // collected so far, but what earlier messages changed in the document stays applied.
    std::vector<Bytes> answers;
    auto messages = read_sync_messages(payload);
    if (!messages) return std::unexpected(error(SessionError::Kind::Decode, messages.error().message));
    for (const auto& m : *messages) {
        if (m.is_custom())
            return std::unexpected(error(SessionError::Kind::Unsupported,
                                         fmt::format("unsupported message type {}", static_cast<int>(m.type))));
        switch (m.type) {
            case crdt::MessageType::Sync:
                if (m.sync_type == crdt::SyncType::Step1) {
                    // The payload of step 1 is the peer's state vector, so the answer carries just
                    // what that peer lacks.
                    auto update = room.doc->try_encode_state_as_update(m.payload);
                    if (!update) return std::unexpected(error(SessionError::Kind::Decode, update.error().message));
                    answers.push_back(encode_sync_step2(*update));
                } else {  // step 2 and update
                    // The address of `clients` serves as the origin that marks this session's
                    // changes; `board_connection` passes the same pointer when it removes the
                    // session's awareness states.
                    auto applied = room.doc->apply_update(m.payload, &clients);
                    if (!applied) return std::unexpected(error(SessionError::Kind::Update, applied.error().message));
                }
                break;
            case crdt::MessageType::Awareness: {
                // The ids are recorded before the update is applied, so the cleanup at the end of
                // the connection covers them even if applying fails. They add up over the session,
                // and the set drops duplicates.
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
            case crdt::MessageType::Auth:
                // Flag 0 is a denial and ends the session with the peer's reason; other flags need
                // no answer.
                if (m.auth_flag == 0)
                    return std::unexpected(error(SessionError::Kind::PermissionDenied, std::string(m.auth_reason)));
                break;
            case crdt::MessageType::QueryAwareness:
                answers.push_back(encode_awareness_message(room.awareness->encode_update_all()));
                break;
        }
    }
    return answers;
}

// Errors that count as an ordinary end of the session, not a failure. `operation_aborted` and
// `bad_descriptor` belong here because cancelling closes the socket under a pending read.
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
        // The limit covers the whole message, not one frame. At the start it is 16 MiB; with 16
        // MiB read it is 32, so the next frame may again have 16; with 60 MiB read it is 64, which
        // leaves 4.
        ws.read_message_max(std::min(kMaxMessageBytes, got + kMaxFrameBytes));
        // A size of 0 lets Beast choose how much to read, so a call may return only part of a
        // frame; the loop goes on until the last frame is complete.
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
        // One large message must not pin its memory for the rest of a quiet session. Clearing
        // comes first, since shrinking keeps room for whatever the buffer still holds.
        if (buffer.capacity() > (64u << 10)) buffer.shrink_to_fit();
        const boost::system::error_code ec = co_await read_message(*ws, buffer);
        // Checked before the error: a read broken off by cancellation is a normal end, whatever
        // code it returned.
        if (sync_token.is_cancelled()) co_return SessionResult{};
        if (ec) {
            if (is_closed_stream(ec)) co_return SessionResult{};
            if (ec == beast::websocket::error::message_too_big)
                log::warn("vantry_host::websocket",
                          "WS peer sent a frame over 16 MiB or a message over 64 MiB; closing its connection");
            co_return std::unexpected(error(SessionError::Kind::Read, ec.message()));
        }
        // Stamped before the type check, so a text message, though ignored, still counts as a sign
        // of life for `ws_keepalive_task`.
        stamp->store(wall_millis());
        if (!ws->got_binary()) continue;
        auto data = buffer.cdata();
        std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(data.data()), data.size());
        std::expected<std::vector<Bytes>, SessionError> answers;
        {
            // The lock must be gone before the sends below. They can wait on a full queue that
            // only the writer drains, and the writer may itself be waiting for the read side in
            // `catch_up_frames`; holding on here would block both.
            auto w = co_await doc->lock().write();
            answers = handle_payload(doc->get(), payload, *clients);
        }
        if (!answers) co_return std::unexpected(std::move(answers.error()));
        for (auto& a : *answers) {
            // A named value: GCC 12 destroys aggregate temporaries of a co_await expression twice.
            WsOutgoing outgoing{frame_of(std::move(a))};
            // Index 0 means the token was cancelled first. Without that race, a full queue could
            // hold the reader after the session has ended, and `board_connection` waits for the
            // reader.
            auto sent = co_await (sync_token.cancelled() || out.send(std::move(outgoing)));
            if (sent.index() == 0) co_return SessionResult{};
        }
    }
}

}  // namespace

// ------------------------------------------------------------ messages

// ------------------------------------------------------------ sync group

std::shared_ptr<SyncGroup> build_sync_group(const std::shared_ptr<SharedRoomDoc>& doc) {
    auto group = std::make_shared<SyncGroup>();
    group->doc = doc;
    group->broadcast = Broadcast<Frame>::make(kBroadcastCapacity);
    RoomDoc& rd = doc->get();
    {
        auto tx = group->broadcast;
        // The callback takes the broadcast, not the group: the group owns the subscription, and a
        // callback owning the group would keep it alive. The origin is ignored, so the peer that
        // made a change is not filtered out.
        auto sub = rd.doc->on_update([tx](std::span<const std::uint8_t> update, crdt::Origin) {
            tx.send(frame_of(encode_sync_update(update)));
        });
        group->doc_subscription = std::make_shared<crdt::Subscription>(std::move(sub));
    }
    {
        // The room is not shared yet, so the write side is free.
        auto w = doc->lock().try_write();
        auto tx = group->broadcast;
        // A plain pointer, valid while the document lives; the group holds the document through
        // `doc`.
        const crdt::Awareness* aw = rd.awareness.get();
        auto sub = rd.awareness->on_update([tx, aw](const crdt::Awareness::Change& c, crdt::Origin) {
            std::vector<std::uint64_t> ids;
            ids.insert(ids.end(), c.added.begin(), c.added.end());
            ids.insert(ids.end(), c.updated.begin(), c.updated.end());
            // Removed clients are included so that peers learn who left: with 7 added and 9
            // removed, the update covers both.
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
    // Tokens nest from connection to session to sync. Cancelling the session stops its tasks and
    // leaves the connection token alone, so the cleanup can still run.
    auto session_token = connection_token.child();
    auto close = std::make_shared<SessionClose>();
    // Starts at the current time, so a peer that has sent nothing yet gets the full silence limit.
    auto stamp = std::make_shared<std::atomic<std::uint64_t>>(wall_millis());
    ws->control_callback([stamp, close](beast::websocket::frame_type kind, beast::string_view) {
        stamp->store(wall_millis());
        // Pings and closes are counted because Beast answers them itself; while the count is ahead
        // of what the writer has seen flushed, the writer avoids its direct sends. A pong gets no
        // answer.
        if (kind != beast::websocket::frame_type::pong) ++close->control_frames;
    });
    // Bounds the close handshakes the stream runs by itself (the reply to a
    // peer's close, 1009 for a message over the limit) and the office-closed
    // close: the stream reads on for this long after its close frame, then
    // shuts the socket.
    beast::websocket::stream_base::timeout closing{};
    closing.handshake_timeout = std::chrono::seconds(2);
    // No idle timeout and no Beast pings: `ws_keepalive_task` does both jobs by its own timings.
    closing.idle_timeout = beast::websocket::stream_base::none();
    closing.keep_alive_pings = false;
    ws->set_option(closing);

    SessionHandle h;
    h.close = close;
    h.clients = std::make_shared<AwarenessClients>();
    std::shared_ptr<SyncGroup> group;
    {
        // The group pointer is copied out so that the mutex is released before the next
        // `co_await`.
        std::lock_guard g(room->lock);
        group = room->sync;
    }
    h.session_token = session_token;
    h.sync_token = session_token.child();
    {
        auto r = co_await room->doc->lock().read();
        const RoomDoc& rd = room->doc->get();
        WsOutgoing step1{frame_of(encode_sync_step1(rd.doc->encode_state_vector()))};
        // Queued before the writer starts, so step 1 is the first message out, ahead of broadcast
        // frames.
        writer_tx.try_send(std::move(step1));
        bool any_state = false;
        // An entry can remain without a JSON value; awareness is sent only if at least one client
        // has a state.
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
    // Its end is not reported: on silence it cancels the session token, which ends the other two
    // tasks.
    spawn_on(strand, ws_keepalive_task(session_token, stamp, writer_tx, timings));
    spawn_on(strand, report(ysync_reader_task(ws, stamp, room->doc, writer_tx, h.clients, h.sync_token), results_tx,
                            h.reader_done));
    co_return h;
}

Task<std::vector<Frame>> catch_up_frames(std::shared_ptr<SharedRoomDoc> doc) {
    std::vector<Frame> frames;
    auto r = co_await doc->lock().read();
    const RoomDoc& rd = doc->get();
    // The full state is sent since the skipped frames are gone; applying changes a peer already
    // has does nothing in a CRDT.
    frames.push_back(frame_of(encode_sync_step2(rd.doc->encode_state_as_update())));
    bool any_state = false;
    for (const auto& entry : rd.awareness->states()) any_state |= entry.second.json.has_value();
    if (any_state) frames.push_back(frame_of(encode_awareness_message(rd.awareness->encode_update_all())));
    co_return frames;
}

Task<SessionResult> completed(SessionHandle& handle) {
    if (!handle.results) co_return SessionResult{};
    // Takes the receiver out of the handle, so a second call returns success at once instead of
    // waiting for the other task.
    auto results = std::move(handle.results);
    auto first = co_await results->recv();
    if (!first) co_return SessionResult{};
    co_return std::move(*first);
}

}  // namespace vantry_host

// The y-sync protocol on the host side: the message format, the room's sync
// group (broadcast channel and observers) and one peer's session.
#pragma once

#include "async/queue.hpp"
#include "async/task.hpp"
#include "rooms/room_registry.hpp"
#include "rooms/room_store.hpp"

#include <crdt/sync.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vantry_host {

using Bytes = std::vector<std::uint8_t>;
using Frame = std::shared_ptr<const Bytes>;
// The connection under a board WebSocket: a Beast TCP stream whose close
// after a close frame (the host's 4401, 4500 or 1009, or the answer to the
// peer's) reads and drops what the peer still sends until it closes its side
// or a short bound passes. Beast's own close reads one chunk at most, and a
// peer still sending then gets a reset (1006) instead of the close code.
class BoardSocket : public boost::beast::tcp_stream {
public:
    using boost::beast::tcp_stream::tcp_stream;
};
void start_board_teardown(BoardSocket& socket, asio::any_completion_handler<void(boost::system::error_code)> done);
// Found by the WebSocket stream's close through argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type, BoardSocket& socket, Handler&& handler) {
    start_board_teardown(socket, asio::any_completion_handler<void(boost::system::error_code)>(
                                     std::forward<Handler>(handler)));
}
using WsStream = boost::beast::websocket::stream<BoardSocket>;
// Shuts the sending side, reads and drops until the peer closes its side or
// the bound passes, then closes the socket.
Task<void> linger_and_close(BoardSocket& socket);

inline constexpr std::size_t kBroadcastCapacity = 1024;
inline constexpr std::size_t kOutgoingCapacity = 64;

// ------------------------------------------------------------ messages

// The library's y-sync codec. The board server reads a payload with the rule
// that a message cut short by the end of the data is dropped without an error.
inline std::expected<std::vector<crdt::MessageView>, crdt::Error> read_sync_messages(
    std::span<const std::uint8_t> data) {
    return crdt::read_message_views(data, crdt::CutMessage::Drop);
}
using crdt::encode_sync_step1;
using crdt::encode_sync_step2;
using crdt::encode_sync_update;
inline Bytes encode_awareness_message(std::span<const std::uint8_t> update) { return crdt::encode_awareness(update); }

// ------------------------------------------------------------ sync group

struct SyncGroup {
    std::shared_ptr<SharedRoomDoc> doc;
    Broadcast<Frame>::Sender broadcast;
    std::shared_ptr<void> doc_subscription;
    std::shared_ptr<void> awareness_subscription;
};

// Registers the broadcast observers; run before the room is shared.
std::shared_ptr<SyncGroup> build_sync_group(const std::shared_ptr<SharedRoomDoc>& doc);

// ------------------------------------------------------------ session

// Why a session task ended; never shown to anyone.
struct SessionError {
    enum class Kind { Read, Decode, Update, PermissionDenied, Unsupported, Awareness, Panicked, Undelivered };
    Kind kind;
    std::string message;
};
using SessionResult = std::expected<void, SessionError>;

// The ids of the awareness clients one connection announced.
struct AwarenessClients {
    std::mutex mutex;
    std::set<std::uint64_t> ids;
};

// Set before the session token is cancelled when the room closes under the
// session: the writer then ends it with 4401 "office-closed".
struct SessionClose {
    std::atomic<bool> office_closed{false};
    bool writing = false;  // on the session's strand only
    bool writer_ended = false;  // likewise
    // Pings and closes the peer sent, which the read operation answers by
    // itself (likewise on the strand; see `ws_writer_task`).
    std::uint64_t control_frames = 0;
};

struct SessionHandle {
    CancellationToken sync_token;
    CancellationToken session_token;
    std::shared_ptr<AwarenessClients> clients;
    // The first of the forwarder, the reader and the broadcast forwarder to end.
    std::shared_ptr<BoundedQueue<SessionResult>::Receiver> results;
    // Set once the reader has ended: no update of this peer can reach the room after it.
    std::shared_ptr<Event> reader_done;
    std::shared_ptr<SessionClose> close;
};

// What a peer that skipped broadcast frames missed: the room's state as one
// sync step 2 and, when some client has an awareness state, every state.
Task<std::vector<Frame>> catch_up_frames(std::shared_ptr<SharedRoomDoc> doc);

// Starts the transport and the y-sync tasks of one peer on the stream's strand.
Task<SessionHandle> ysync_session(std::shared_ptr<WsStream> ws, RoomPtr room, CancellationToken connection_token,
                                  const RoomTimings& timings);
// The result of whichever session task ends first.
Task<SessionResult> completed(SessionHandle& handle);

}  // namespace vantry_host

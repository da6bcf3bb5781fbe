// The board WebSocket server: the accept loop with its peer check, the
// handshake with the foreign-page check, the room path rules and close codes,
// and the transport of each session (writer, keepalive, forwarder).
#pragma once

#include "async/queue.hpp"
#include "async/task.hpp"
#include "rooms/room_registry.hpp"
#include "rooms/y_sync.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantry_host {

inline constexpr std::uint16_t kCloseOfficeClosed = 4401;
inline constexpr std::uint16_t kCloseBoardOpenFailed = 4500;
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;
inline constexpr std::size_t kMaxFrameBytes = 16u << 20;

// The room name of a request target: the path without its query and without
// every leading '/'; none when nothing is left.
std::optional<std::string> room_name_from_target(std::string_view target);
// The room key a room name names for the open office, or none.
std::optional<RoomKey> room_key_from_name(std::string_view room_name, std::string_view office_id);

// Serves the board listener until `token` is cancelled.
Task<void> ws_accept_loop(asio::ip::tcp::acceptor listener, CancellationToken token, TaskTracker tracker,
                          RoomHubPtr hub, std::shared_ptr<const BoardOffice> office);
Task<void> ws_connection(asio::ip::tcp::socket socket, CancellationToken token, RoomHubPtr hub,
                         std::shared_ptr<const BoardOffice> office);

// The board server's share of the host start: refuses a running server with
// "Server is already running", replaces the board office record, logs the
// listening line and spawns the accept loop under a new server handle.
Task<std::expected<void, std::string>> start_board_server(RoomHubPtr hub, asio::ip::tcp::acceptor listener,
                                                          BoardOffice office);

// ------------------------------------------------------------ transport

struct WsOutgoing {
    struct Ping {};
    std::variant<Frame, Ping> message;
};
using WriterQueue = BoundedQueue<WsOutgoing>;

// The one task that writes to the socket: the session's outgoing messages
// (first messages, y-sync answers, pings) before the frames of the room
// broadcast, each written and flushed on its own. A broadcast receiver that
// fell more than the channel's capacity behind skips what it missed and gets
// the room's state in its place (`catch_up_frames`). Ends with success once
// the session token is cancelled or a write fails.
Task<SessionResult> ws_writer_task(WriterQueue::Receiver rx, Broadcast<Frame>::Receiver broadcast,
                                   std::shared_ptr<WsStream> ws, CancellationToken session_token,
                                   std::shared_ptr<SessionClose> close, std::shared_ptr<SharedRoomDoc> doc);
Task<void> ws_keepalive_task(CancellationToken session_token, std::shared_ptr<std::atomic<std::uint64_t>> last_received,
                             WriterQueue::Sender tx, RoomTimings timings);

}  // namespace vantry_host

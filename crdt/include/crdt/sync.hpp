#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/error.hpp"

namespace crdt {

// The messages of the y-sync protocol as y-websocket frames them: a varint message type, then
// what that type carries.
// Types 4..255 are custom messages that carry one buffer each.
enum class MessageType : uint8_t { Sync = 0, Awareness = 1, Auth = 2, QueryAwareness = 3 };
enum class SyncType : uint8_t { Step1 = 0, Step2 = 1, Update = 2 };

struct Message {
  MessageType type = MessageType::Sync;
  SyncType sync_type = SyncType::Step1;  // Sync only
  std::vector<uint8_t> payload;  // Sync, Awareness and custom: the buffer
  uint8_t auth_flag = 0;         // Auth only: 0 = permission denied
  std::string auth_reason;       // Auth with flag 0: the reason
  bool is_custom() const { return static_cast<uint8_t>(type) >= 4; }
};

// One message as a view into the frame it was read from (valid while the frame is).
struct MessageView {
  MessageType type = MessageType::Sync;
  SyncType sync_type = SyncType::Step1;  // Sync only
  std::span<const uint8_t> payload;      // Sync, Awareness and custom: the buffer
  uint8_t auth_flag = 0;                 // Auth only: 0 = permission denied
  std::string_view auth_reason;          // Auth with flag 0: the reason (valid UTF-8)
  bool is_custom() const { return static_cast<uint8_t>(type) >= 4; }
};

// What the reader does with a message that the end of the frame cuts short.
enum class CutMessage {
  Fail,  // the frame is malformed
  Drop,  // the messages before it are the frame's; no error (the board server's rule)
};

std::vector<uint8_t> encode_sync_step1(std::span<const uint8_t> state_vector);
std::vector<uint8_t> encode_sync_step2(std::span<const uint8_t> update);
std::vector<uint8_t> encode_sync_update(std::span<const uint8_t> update);
std::vector<uint8_t> encode_awareness(std::span<const uint8_t> awareness_update);
// flag 0 = permission denied with a reason; any other flag = granted (the reason is not written).
std::vector<uint8_t> encode_auth(uint8_t flag, std::string_view reason = {});
std::vector<uint8_t> encode_query_awareness();
// type must be 4..255.
std::expected<std::vector<uint8_t>, Error> encode_custom(uint8_t type, std::span<const uint8_t> payload);

// Every message of one frame, in order, without copying. Any malformed message fails the whole
// frame; a message cut short by the end of the frame is treated as `cut` says.
std::expected<std::vector<MessageView>, Error> read_message_views(std::span<const uint8_t> frame,
                                                                  CutMessage cut = CutMessage::Fail);

// The same messages with their own copies of the buffers; a cut message fails the frame.
std::expected<std::vector<Message>, Error> read_messages(std::span<const uint8_t> frame);

}  // namespace crdt

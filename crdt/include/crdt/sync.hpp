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

std::vector<uint8_t> encode_sync_step1(std::span<const uint8_t> state_vector);
std::vector<uint8_t> encode_sync_step2(std::span<const uint8_t> update);
std::vector<uint8_t> encode_sync_update(std::span<const uint8_t> update);
std::vector<uint8_t> encode_awareness(std::span<const uint8_t> awareness_update);
// flag 0 = permission denied with a reason; any other flag = granted (the reason is not written).
std::vector<uint8_t> encode_auth(uint8_t flag, std::string_view reason = {});
std::vector<uint8_t> encode_query_awareness();
// type must be 4..255.
std::expected<std::vector<uint8_t>, Error> encode_custom(uint8_t type, std::span<const uint8_t> payload);

// Every message of one frame, in order. Any malformed or truncated message fails the whole frame.
std::expected<std::vector<Message>, Error> read_messages(std::span<const uint8_t> frame);

}  // namespace crdt

#include "crdt/sync.hpp"

#include "crdt/encoding.hpp"

namespace crdt {
namespace {

size_t var_uint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_var_uint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Header bytes, then one length-prefixed buffer, in a single allocation of the exact size.
std::vector<uint8_t> framed(std::initializer_list<uint8_t> head, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(head.size() + var_uint_size(body.size()) + body.size());
  out.insert(out.end(), head.begin(), head.end());
  put_var_uint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

constexpr uint8_t kSync = 0, kAwareness = 1, kAuth = 2, kQueryAwareness = 3;
constexpr uint8_t kStep1 = 0, kStep2 = 1, kUpdate = 2;

std::unexpected<Error> fail(std::string what) { return std::unexpected(Error{"y-sync: " + std::move(what)}); }

}  // namespace

std::vector<uint8_t> encode_sync_step1(std::span<const uint8_t> sv) { return framed({kSync, kStep1}, sv); }
std::vector<uint8_t> encode_sync_step2(std::span<const uint8_t> update) { return framed({kSync, kStep2}, update); }
std::vector<uint8_t> encode_sync_update(std::span<const uint8_t> update) { return framed({kSync, kUpdate}, update); }
std::vector<uint8_t> encode_awareness(std::span<const uint8_t> update) { return framed({kAwareness}, update); }

std::vector<uint8_t> encode_auth(uint8_t flag, std::string_view reason) {
  std::vector<uint8_t> out;
  put_var_uint(out, kAuth);
  put_var_uint(out, flag);
  if (flag == 0) {
    put_var_uint(out, reason.size());
    out.insert(out.end(), reason.begin(), reason.end());
  }
  return out;
}

std::vector<uint8_t> encode_query_awareness() { return {kQueryAwareness}; }

std::expected<std::vector<uint8_t>, Error> encode_custom(uint8_t type, std::span<const uint8_t> payload) {
  if (type < 4) return fail("custom message types start at 4");
  std::vector<uint8_t> out;
  put_var_uint(out, type);  // 128..255 take two bytes
  put_var_uint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<std::vector<Message>, Error> read_messages(std::span<const uint8_t> frame) {
  std::vector<Message> messages;
  Decoder dec(frame);
  while (!dec.at_end()) {
    auto type = dec.read_var_uint();
    if (!type) return std::unexpected(type.error());
    if (*type > 255) return fail("message type " + std::to_string(*type) + " out of range");
    Message m;
    m.type = static_cast<MessageType>(*type);
    if (m.type == MessageType::Sync) {
      auto sub = dec.read_var_uint();
      if (!sub) return std::unexpected(sub.error());
      if (*sub > kUpdate) return fail("unknown sync message type " + std::to_string(*sub));
      m.sync_type = static_cast<SyncType>(*sub);
    }
    if (m.type == MessageType::Auth) {
      auto flag = dec.read_var_uint();
      if (!flag) return std::unexpected(flag.error());
      if (*flag > 255) return fail("auth flag out of range");
      m.auth_flag = static_cast<uint8_t>(*flag);
      if (m.auth_flag == 0) {
        auto reason = dec.read_var_string();
        if (!reason) return std::unexpected(reason.error());
        m.auth_reason = std::move(*reason);
      }
    } else if (m.type != MessageType::QueryAwareness) {
      auto body = dec.read_var_uint8_array();
      if (!body) return std::unexpected(body.error());
      m.payload.assign(body->begin(), body->end());
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace crdt

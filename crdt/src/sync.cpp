/*
 * Builds and parses y-sync messages: a type number, then a body that is mostly one length-prefixed
 * buffer, with numbers as variable-length integers. Each encoder makes one message. For input,
 * Reader takes one message at a time and reports it as done, cut short or malformed;
 * read_message_views repeats this to the end of the frame, and read_messages copies the views into
 * owned data. Encoders and Reader must agree on which messages carry a body.
 */
#include "crdt/sync.hpp"

#include "crdt/encoding.hpp"


namespace crdt {
namespace {

// One byte per started group of seven bits: 127 takes one byte, 128 takes two. It must match
// put_var_uint for the reservation in framed to be exact.
size_t var_uint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_var_uint(std::vector<uint8_t>& out, uint64_t v) {
  // The lowest seven bits go first, and the high bit says that more follow: 300 becomes 0xAC 0x02.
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
  // The head bytes are copied as they are, so each must be below 128 to read back as a one-byte
  // number.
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
  // Only flag 0 carries a reason; Reader::message applies the same rule, so the two must change
  // together.
  if (flag == 0) {
    put_var_uint(out, reason.size());
    out.insert(out.end(), reason.begin(), reason.end());
  }
  return out;
}

std::vector<uint8_t> encode_query_awareness() { return {kQueryAwareness}; }

std::expected<std::vector<uint8_t>, Error> encode_custom(uint8_t type, std::span<const uint8_t> payload) {
  // Types 0 to 3 are the built-in messages, which Reader parses by their own rules.
  if (type < 4) return fail("custom message types start at 4");
  std::vector<uint8_t> out;
  put_var_uint(out, type);  // 128..255 take two bytes
  put_var_uint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace {

// One step of the reader: done, cut short by the end of the frame, or malformed.
enum class Step { Ok, Cut, Bad };

// Reads from one decoder that moves forward through the frame. error is set only when a step
// returns Bad; after Cut it holds nothing of use.
struct Reader {
  Decoder dec;
  Error error;

  Step bad(std::string what) {
    error = Error{"y-sync: " + std::move(what)};
    return Step::Bad;
  }
  // A number the frame cuts short is told apart from a bad one.
  Step var_uint(uint64_t& out) {
    auto n = dec.read_var_uint_or_fault();
    if (!n) return n.error() == Decoder::VarUintFault::End ? Step::Cut : bad("integer out of range");
    out = *n;
    return Step::Ok;
  }
  Step buffer(std::span<const uint8_t>& out) {
    uint64_t n = 0;
    if (auto r = var_uint(n); r != Step::Ok) return r;
    // Checked before the read, so the cast cannot lose bits and read_raw is not asked for more
    // than there is. A length of 10 with 4 bytes left is Cut, not Bad.
    if (n > dec.remaining()) return Step::Cut;
    out = *dec.read_raw(static_cast<size_t>(n));
    return Step::Ok;
  }
  // On Cut or Bad, m may be partly filled and the caller has to drop it.
  Step message(MessageView& m) {
    uint64_t type = 0;
    if (auto r = var_uint(type); r != Step::Ok) return r;
    // Checked before the cast, which could otherwise fold a large number onto a known type.
    if (type > 255) return bad("message type " + std::to_string(type) + " out of range");
    m.type = static_cast<MessageType>(type);
    if (m.type == MessageType::Sync) {
      uint64_t sub = 0;
      if (auto r = var_uint(sub); r != Step::Ok) return r;
      if (sub > kUpdate) return bad("unknown sync message type " + std::to_string(sub));
      m.sync_type = static_cast<SyncType>(sub);
      return buffer(m.payload);
    }
    if (m.type == MessageType::Auth) {
      uint64_t flag = 0;
      if (auto r = var_uint(flag); r != Step::Ok) return r;
      if (flag > 255) return bad("auth flag out of range");
      m.auth_flag = static_cast<uint8_t>(flag);
      if (m.auth_flag != 0) return Step::Ok;
      std::span<const uint8_t> reason;
      if (auto r = buffer(reason); r != Step::Ok) return r;
      m.auth_reason = std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size());
      if (!valid_utf8(m.auth_reason)) return bad("invalid UTF-8 in the auth reason");
      return Step::Ok;
    }
    // A query has no body, so the next byte already belongs to another message.
    if (m.type == MessageType::QueryAwareness) return Step::Ok;
    return buffer(m.payload);  // awareness and custom messages
  }
};

}  // namespace

// An empty frame gives an empty list. A malformed message fails the whole frame whatever cut says;
// cut only decides whether an unfinished last message is dropped or is an error.
std::expected<std::vector<MessageView>, Error> read_message_views(std::span<const uint8_t> frame, CutMessage cut) {
  std::vector<MessageView> messages;
  Reader reader{Decoder(frame), {}};
  while (!reader.dec.at_end()) {
    MessageView m;
    const Step step = reader.message(m);
    if (step == Step::Bad) return std::unexpected(std::move(reader.error));
    if (step == Step::Cut) {
      if (cut == CutMessage::Drop) break;
      return fail("message cut short by the end of the frame");
    }
    messages.push_back(m);
  }
  return messages;
}

std::expected<std::vector<Message>, Error> read_messages(std::span<const uint8_t> frame) {
  auto views = read_message_views(frame, CutMessage::Fail);
  if (!views) return std::unexpected(std::move(views.error()));
  std::vector<Message> messages;
  messages.reserve(views->size());
  for (const auto& v : *views) {
    Message m;
    m.type = v.type;
    m.sync_type = v.sync_type;
    // Views hold spans, so the bytes are copied here to let the result outlive the frame.
    m.payload.assign(v.payload.begin(), v.payload.end());
    m.auth_flag = v.auth_flag;
    m.auth_reason = std::string(v.auth_reason);
    messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace crdt

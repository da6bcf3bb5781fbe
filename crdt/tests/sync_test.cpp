/*
 * Checks the framing of sync, awareness, auth and custom messages against fixed hex strings, in
 * both directions. The constants are built from one another: a framed message is a type, sometimes
 * a sub-type, then a length and one of the bare payloads, so encoder tests wrap a payload and
 * reader tests expect the same payload back. Frames are made by joining messages with nothing
 * between them. Reading is tested both as owning messages and as views, and with the default and
 * the dropping rule for a message cut short.
 */
#include <crdt/encoding.hpp>
#include <crdt/sync.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using crdt::MessageType;
using crdt::SyncType;

// The result is dereferenced unchecked, so pass well-formed hex of even length.
std::vector<uint8_t> hex(std::string_view h) { return *crdt::from_hex(h); }
std::string hex(std::span<const uint8_t> b) { return crdt::to_hex(b); }

// Made by y-protocols 1.0.6 and lib0 as y-websocket frames them (tests/interop/lib/awareness-fixtures.mjs),
// for a document of client 5 with a map entry and the text "hé🙂".
constexpr std::string_view kStateVector = "010505";
// The text takes 7 bytes in UTF-8 but 4 clock ticks, because the emoji counts as two UTF-16 units.
// With one tick for the map entry, client 5 ends at clock 5, which is what the state vector 01 05
// 05 says.
constexpr std::string_view kUpdate = "010205002801016d016b01770176040101740768c3a9f09f998200";
// One client, id 7 at clock 3, then 0x29 = 41 bytes of JSON state. That makes 45 bytes in all, the
// 2d in the framed message below.
constexpr std::string_view kAwarenessUpdate = "010703297b2275736572223a7b226e616d65223a22616e6e222c22636f6c6f72223a2223666630303030227d7d";
// Type 0, sub-type 0, length 3, then the state vector.
constexpr std::string_view kStep1 = "000003010505";
// Differs from the update message below in the second byte alone: sub-type 1 here, 2 there. 1b is
// the payload length, 27.
constexpr std::string_view kStep2 = "00011b010205002801016d016b01770176040101740768c3a9f09f998200";
constexpr std::string_view kUpdateMessage = "00021b010205002801016d016b01770176040101740768c3a9f09f998200";
constexpr std::string_view kAwarenessMessage = "012d010703297b2275736572223a7b226e616d65223a22616e6e222c22636f6c6f72223a2223666630303030227d7d";
// Type 2, flag 0, then a length of 0c: nine ASCII bytes and three for the hand sign.
constexpr std::string_view kDenied = "02000c6e6f20656e74727920e29c8b";  // reason "no entry ✋"
constexpr std::string_view kQuery = "03";

TEST(Sync, EncodersWriteTheBytesYProtocolsWrites) {
  const std::pair<std::vector<uint8_t>, std::string_view> cases[] = {
      {crdt::encode_sync_step1(hex(kStateVector)), kStep1},
      {crdt::encode_sync_step2(hex(kUpdate)), kStep2},
      {crdt::encode_sync_update(hex(kUpdate)), kUpdateMessage},
      {crdt::encode_awareness(hex(kAwarenessUpdate)), kAwarenessMessage},
      {crdt::encode_auth(0, "no entry \xe2\x9c\x8b"), kDenied},
      {crdt::encode_auth(1, "ignored"), "0201"},
      {crdt::encode_query_awareness(), kQuery},
      {*crdt::encode_custom(4, hex("0102")), "04020102"},
      {*crdt::encode_custom(255, {}), "ff0100"},
      {crdt::encode_sync_step1({}), "000000"},
  };
  // Flag 1 carries no reason, so the text passed with it leaves no trace in 0201. An empty state
  // vector still gets its length byte, hence 000000.
  for (const auto& [bytes, want] : cases) EXPECT_EQ(hex(bytes), want);
  // Type 3 already means the awareness query, so it cannot be used for a custom message.
  EXPECT_FALSE(crdt::encode_custom(3, {}).has_value());

  // Lengths past one varint byte.
  std::vector<uint8_t> big(300, 7);
  // 300 = 2 * 128 + 44, so its varint is 44 | 0x80 = ac, then 02. The header is therefore four
  // bytes: type, sub-type and two of length.
  auto framed = crdt::encode_sync_update(big);
  ASSERT_EQ(framed.size(), 2 + 2 + 300u);
  EXPECT_EQ(hex(std::span(framed).first(4)), "0002ac02");
}

TEST(Sync, ReadsEveryMessageOfOneFrame) {
  // Messages are told apart by their own lengths alone. The last type, c8 01, is 72 + 1 * 128 =
  // 200, so types above 127 take two bytes.
  std::string frame = std::string(kStep1) + std::string(kStep2) + std::string(kUpdateMessage) +
                      std::string(kAwarenessMessage) + std::string(kDenied) + "0201" + std::string(kQuery) +
                      "c8010201ff";  // custom type 200
  auto msgs = crdt::read_messages(hex(frame));
  ASSERT_TRUE(msgs.has_value()) << msgs.error().message;
  ASSERT_EQ(msgs->size(), 8u);
  const auto& m = *msgs;
  EXPECT_EQ(m[0].type, MessageType::Sync);
  EXPECT_EQ(m[0].sync_type, SyncType::Step1);
  EXPECT_EQ(hex(m[0].payload), kStateVector);
  EXPECT_EQ(m[1].sync_type, SyncType::Step2);
  EXPECT_EQ(hex(m[1].payload), kUpdate);
  EXPECT_EQ(m[2].sync_type, SyncType::Update);
  EXPECT_EQ(hex(m[2].payload), kUpdate);
  EXPECT_EQ(m[3].type, MessageType::Awareness);
  EXPECT_EQ(hex(m[3].payload), kAwarenessUpdate);
  EXPECT_EQ(m[4].type, MessageType::Auth);
  EXPECT_EQ(m[4].auth_flag, 0);
  EXPECT_EQ(m[4].auth_reason, "no entry \xe2\x9c\x8b");
  EXPECT_EQ(m[5].type, MessageType::Auth);
  EXPECT_EQ(m[5].auth_flag, 1);
  // A granted auth message ends after its flag; the reader must not take the next message's bytes
  // for a reason.
  EXPECT_EQ(m[5].auth_reason, "");
  EXPECT_EQ(m[6].type, MessageType::QueryAwareness);
  EXPECT_TRUE(m[6].payload.empty());
  EXPECT_TRUE(m[7].is_custom());
  EXPECT_EQ(static_cast<int>(m[7].type), 200);
  EXPECT_EQ(hex(m[7].payload), "01ff");
  EXPECT_FALSE(m[0].is_custom());

  // An empty frame is valid and holds no messages, unlike a frame that stops inside one.
  auto none = crdt::read_messages({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Reading is all or nothing: the last two frames start with a good message and are still refused
// whole. The 256 cases (80 02 = 2 * 128) guard against a value being narrowed to one byte, where
// it would pass as 0.
TEST(Sync, RefusesMalformedFrames) {
  const std::pair<const char*, std::string> cases[] = {
      {"message type 256", "8002"},
      {"message type far too large", "ffffffffffffffffff01"},
      {"sync sub-type 3", "000300"},
      {"sync sub-type 256", "00800200"},
      {"sync without sub-type", "00"},
      {"truncated buffer length", "0002"},
      {"buffer longer than the frame", "00020501020304"},
      {"awareness without buffer", "01"},
      {"truncated varint", "0080"},
      {"auth flag 256", "028002"},
      {"auth denied without reason", "0200"},
      {"auth reason not UTF-8", "020001ff"},
      {"custom without buffer", "04"},
      {"good message, then garbage", std::string(kStep1) + "00"},
      {"good message, then a cut one", std::string(kQuery) + std::string(kStep2).substr(0, 10)},
  };
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(crdt::read_messages(hex(frame)).has_value());
  }
}

// The board server's rule: a message the end of the frame cuts short is dropped with what
// follows it (nothing), the messages before it stand; anything malformed still fails.
TEST(Sync, DropModeEndsTheFrameAtACutMessage) {
  const struct {
    const char* name;
    std::string frame;
    int kept;  // -1: refused
  } cases[] = {
      {"sync without sub-type", "00", 0},
      {"truncated buffer length", "0002", 0},
      {"buffer longer than the frame", "00020501020304", 0},
      {"awareness without buffer", "01", 0},
      {"truncated varint", "0080", 0},
      {"auth denied without reason", "0200", 0},
      {"custom without buffer", "04", 0},
      {"good message, then a cut one", std::string(kQuery) + std::string(kStep2).substr(0, 10), 1},
      {"good message, then garbage", std::string(kStep1) + "00", 1},
      {"message type 256", "8002", -1},
      {"message type far too large", "ffffffffffffffffff01", -1},
      {"varint out of range before the end", "ffffffffffffffffff", -1},
      {"varint past 64 bits at the end", "80808080808080808080", -1},
      {"sync sub-type 3", "000300", -1},
      {"auth flag 256", "028002", -1},
      {"auth reason not UTF-8", "020001ff", -1},
      {"bad message after a good one", std::string(kQuery) + "000300", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame is a temporary that dies with this statement, so from here on just the number of
    // views may be used, not their payloads.
    auto views = crdt::read_message_views(hex(c.frame), crdt::CutMessage::Drop);
    // What counts as cut is whether more bytes could still complete a valid message. 0080 might go
    // on to a small sub-type, so it is dropped; nine ff bytes already exceed the range of a type,
    // and ten 80 bytes exceed 64 bits, so both are refused although they too stop at the end of
    // the frame.
    if (c.kept < 0) {
      EXPECT_FALSE(views.has_value());
    } else {
      ASSERT_TRUE(views.has_value()) << views.error().message;
      EXPECT_EQ(static_cast<int>(views->size()), c.kept);
    }
    // The default rule refuses every one of them.
    EXPECT_FALSE(crdt::read_message_views(hex(c.frame)).has_value());
  }
}

TEST(Sync, ViewsPointIntoTheFrame) {
  // Kept in a named variable because the views borrow its bytes and must not outlive it.
  auto frame = hex(std::string(kUpdateMessage) + std::string(kDenied));
  auto views = crdt::read_message_views(frame);
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ(hex((*views)[0].payload), kUpdate);
  // Start and end both lie inside the frame's buffer, which a copied payload would not satisfy.
  EXPECT_GE((*views)[0].payload.data(), frame.data());
  EXPECT_LE((*views)[0].payload.data() + (*views)[0].payload.size(), frame.data() + frame.size());
  EXPECT_EQ((*views)[1].auth_reason, "no entry \xe2\x9c\x8b");
}

TEST(Sync, EncodedMessagesReadBack) {
  // 70000 is above 16383, so its length needs a three-byte varint.
  std::vector<uint8_t> payload(70000);
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats, and a payload
  // read a few bytes off would not compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  std::vector<uint8_t> frame;
  for (auto part : {crdt::encode_sync_update(payload), crdt::encode_awareness(payload),
                    *crdt::encode_custom(130, payload)})
    frame.insert(frame.end(), part.begin(), part.end());
  auto msgs = crdt::read_messages(frame);
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 3u);
  for (const auto& m : *msgs) EXPECT_EQ(m.payload, payload);
  EXPECT_EQ(static_cast<int>((*msgs)[2].type), 130);
}

}  // namespace

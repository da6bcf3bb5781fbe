// Working on encoded updates without a document; expected bytes are yjs's mergeUpdates/diffUpdate.
#include <crdt/doc.hpp>
#include <crdt/encoding.hpp>
#include <gtest/gtest.h>

using namespace crdt;

namespace {
std::vector<uint8_t> hex(std::string_view h) { return *from_hex(h); }
std::string merged_hex(std::vector<const char*> ins) {
  std::vector<std::vector<uint8_t>> us;
  for (auto* h : ins) us.push_back(hex(h));
  auto m = merge_updates(us);
  EXPECT_TRUE(m.has_value());
  return m ? to_hex(*m) : "";
}
// Client 1 types "hello", " world", deletes "he", inserts "X"; client 2 sets m.k = 1 then 2.
const char* kHello = "01010100040101740568656c6c6f00";
const char* kWorld = "010101058401040620776f726c6400";
const char* kDelete = "000101010002";
const char* kX = "0101010bc401010102015800";
const char* kK1 = "010102002801016d016b017d0100";
const char* kK2 = "01010201a80200017d020102010001";
const char* kAll = "020202002801016d016b017d01880200017d02020100040101740568656c6c6f8401040620776f726c64020201000101010002";
}  // namespace

TEST(Updates, MergeMatchesYjsForOverlapsGapsAndSingles) {
  // Out of order, one update twice.
  EXPECT_EQ(merged_hex({kK2, kWorld, kHello, kK1, kDelete, kWorld}), kAll);
  // A gap between clocks 5 and 11 becomes a Skip struct.
  EXPECT_EQ(merged_hex({kX, kHello}), "01030100040101740568656c6c6f0a06c401010102015800");
  // One update comes back as it is.
  EXPECT_EQ(merged_hex({kHello}), kHello);
}

TEST(Updates, DiffAndStateVectorOfAnUpdate) {
  auto all = hex(kAll);
  auto d = diff_update(all, hex("010105"));
  ASSERT_TRUE(d);
  EXPECT_EQ(to_hex(*d), "020202002801016d016b017d01880200017d020101058401040620776f726c64020201000101010002");
  auto sv = encode_state_vector_from_update(all);
  ASSERT_TRUE(sv);
  EXPECT_EQ(to_hex(*sv), "020202010b");
  // The state vector of an update with a gap stops at the gap.
  auto gap = merge_updates(std::vector<std::vector<uint8_t>>{hex(kX), hex(kHello)});
  ASSERT_TRUE(gap);
  EXPECT_EQ(to_hex(*encode_state_vector_from_update(*gap)), "010105");
}

TEST(Updates, DocDiffIsWhatTheStateVectorLacks) {
  Doc d(0);
  ASSERT_TRUE(d.apply_update(hex(kAll)));
  auto diff = d.try_encode_state_as_update(hex("010105"));
  ASSERT_TRUE(diff);
  Doc peer(0);
  ASSERT_TRUE(peer.apply_update(hex(kHello)));
  ASSERT_TRUE(peer.apply_update(*diff));
  EXPECT_EQ(peer.encode_state_vector(), d.encode_state_vector());
  EXPECT_EQ(peer.get_text("t")->to_string(), "llo world");
  EXPECT_FALSE(d.try_encode_state_as_update(hex("05")).has_value());  // truncated state vector
}

TEST(Updates, MalformedInputsAreErrors) {
  for (auto h : {"01", "0101", "01020100047f", "0101010004010174ff"}) {
    EXPECT_FALSE(merge_updates(std::vector<std::vector<uint8_t>>{hex(h), hex(kHello)}).has_value()) << h;
    EXPECT_FALSE(diff_update(hex(h), hex("00")).has_value()) << h;
    EXPECT_FALSE(encode_state_vector_from_update(hex(h)).has_value()) << h;
  }
}

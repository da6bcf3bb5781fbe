// Integration cases, checked against bytes and results yjs 13.6 gives for the same updates.
#include <crdt/doc.hpp>
#include <crdt/encoding.hpp>
#include <gtest/gtest.h>

using namespace crdt;

namespace {
std::vector<uint8_t> hex(std::string_view h) { return *from_hex(h); }

std::string text_of(const Doc& d, const char* name) {
  auto t = d.get_text(name);
  return t ? t->to_string() : "";
}

struct Recorder {
  std::vector<std::string> updates;
  std::vector<Origin> origins;
  Subscription sub;
  explicit Recorder(Doc& d)
      : sub(d.on_update([this](std::span<const uint8_t> u, Origin o) {
          updates.push_back(to_hex(u));
          origins.push_back(o);
        })) {}
};
}  // namespace

TEST(Doc, ConcurrentInsertsOrderByClientIdInAnyDeliveryOrder) {
  // Clients 3, 1 and 2 each insert one letter between "a" and "c".
  const char* base = "010103000401017402616300";
  const char* ups[] = {"01010302c403000301015800", "01010100c403000301015900", "01010200c403000301015a00"};
  int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
  for (auto& order : orders) {
    Doc d(0);
    ASSERT_TRUE(d.apply_update(hex(base)));
    for (int i : order) ASSERT_TRUE(d.apply_update(hex(ups[i])));
    EXPECT_EQ(text_of(d, "t"), "aYZXc");
  }
}

TEST(Doc, OutOfOrderUpdatesWaitAsPendingAndApplyWhenTheGapCloses) {
  // One client: set a, set b, delete a, add nested map n, set n.x = [1,2].
  const char* ups[] = {"010107002801016d0161017d0100", "010107012801016d016201770374776f00", "000107010001",
                       "010107022701016d016e0100", "010107032800070201780175027d017d0200"};
  Doc d(0);
  Recorder rec(d);
  for (int i = 4; i >= 1; --i) {
    ASSERT_TRUE(d.apply_update(hex(ups[i])));
    EXPECT_TRUE(d.has_pending());
    EXPECT_EQ(to_hex(d.encode_state_vector()), "00");
  }
  EXPECT_TRUE(rec.updates.empty());  // nothing was integrated yet
  ASSERT_TRUE(d.apply_update(hex(ups[0])));
  EXPECT_FALSE(d.has_pending());
  EXPECT_EQ(to_json_string(d.get_map("m")->to_json()), R"({"b":"two","n":{"x":[1,2]}})");
  EXPECT_EQ(to_hex(d.encode_state_vector()), "010704");
  // The one transaction that closed the gap emits everything, exactly as yjs does.
  ASSERT_EQ(rec.updates.size(), 1u);
  EXPECT_EQ(rec.updates[0],
            "010407002101016d0161012801016d016201770374776f2701016d016e012800070201780175027d017d020107010001");
  EXPECT_EQ(to_hex(d.encode_state_as_update()), rec.updates[0]);
}

TEST(Doc, PendingStructsAndDeletesAreKeptInTheEncodedState) {
  Doc d(0);
  ASSERT_TRUE(d.apply_update(hex("000107010001")));                        // delete of a missing struct
  ASSERT_TRUE(d.apply_update(hex("010107012801016d016201770374776f00")));  // struct whose left is missing
  EXPECT_TRUE(d.has_pending());
  EXPECT_EQ(to_hex(d.encode_state_vector()), "00");
  // Same bytes as yjs: a compaction of this document must not lose what waits.
  EXPECT_EQ(to_hex(d.encode_state_as_update()), "010107012801016d016201770374776f0107010001");
  Doc copy(0);
  ASSERT_TRUE(copy.apply_update(d.encode_state_as_update()));
  ASSERT_TRUE(copy.apply_update(hex("010107002801016d0161017d0100")));
  EXPECT_EQ(to_json_string(copy.get_map("m")->to_json()), R"({"b":"two"})");
}

TEST(Doc, SplittingASurrogatePairGivesReplacementCharacters) {
  Doc d(0);
  ASSERT_TRUE(d.apply_update(hex("01010100040101740661f09f98806200")));  // "a😀b"
  ASSERT_TRUE(d.apply_update(hex("01010200c401010102015800")));           // "X" inserted inside the emoji
  EXPECT_EQ(text_of(d, "t"), "a\xEF\xBF\xBDX\xEF\xBF\xBD" "b");
  EXPECT_EQ(d.get_text("t")->length(), 5u);
  EXPECT_EQ(to_hex(d.encode_state_as_update()),
            "02010200c4010101020158020100040101740461efbfbd84010104efbfbd6200");
}

TEST(Doc, DeletesMergeIntoRangesAndDeletedContentIsCollected) {
  Doc d(0);
  Recorder rec(d);
  // [1..6, {k:v}], then one transaction deletes 5, 6, the map, 1 and 3.
  ASSERT_TRUE(d.apply_update(hex("0103050008010161067d017d027d037d047d057d068705050128000506016b0177017600")));
  ASSERT_TRUE(d.apply_update(hex("00010503000102010404")));
  EXPECT_EQ(to_json_string(d.get_array("a")->to_json()), "[2,4]");
  ASSERT_EQ(rec.updates.size(), 2u);
  EXPECT_EQ(rec.updates[1], "00010503000102010404");
  // The nested map's entry became a GC struct, the deleted numbers deleted ranges.
  EXPECT_EQ(to_hex(d.encode_state_as_update()),
            "010605000101016101880500017d0281050101880502017d04810503030001010503000102010404");
  // Applying the same update again changes nothing and emits nothing.
  ASSERT_TRUE(d.apply_update(hex("00010503000102010404")));
  EXPECT_EQ(rec.updates.size(), 2u);
}

TEST(Doc, ObserverGetsOriginAndStopsWhenSubscriptionDrops) {
  Doc d(0);
  int tag = 0;
  auto rec = std::make_unique<Recorder>(d);
  ASSERT_TRUE(d.apply_update(hex("010107002801016d0161017d0100"), &tag));
  ASSERT_EQ(rec->origins.size(), 1u);
  EXPECT_EQ(rec->origins[0], &tag);
  EXPECT_EQ(rec->updates[0], "010107002801016d0161017d0100");
  rec->sub.reset();
  ASSERT_TRUE(d.apply_update(hex("010107012801016d016201770374776f00")));
  EXPECT_EQ(rec->updates.size(), 1u);
}

TEST(Doc, ObserversMayUnsubscribeOrDropTheDocument) {
  auto d = std::make_unique<Doc>(0);
  int calls = 0;
  Subscription second;
  Subscription first = d->on_update([&](std::span<const uint8_t>, Origin) {
    ++calls;
    second.reset();  // the other observer goes away mid-notification
  });
  second = d->on_update([&](std::span<const uint8_t>, Origin) { ++calls; });
  ASSERT_TRUE(d->apply_update(hex("010107002801016d0161017d0100")));
  EXPECT_EQ(calls, 1);
  Subscription killer = d->on_update([&](std::span<const uint8_t>, Origin) { d.reset(); });
  Doc* raw = d.get();
  ASSERT_TRUE(raw->apply_update(hex("010107012801016d016201770374776f00")));
  EXPECT_EQ(d, nullptr);
  first.reset();  // unsubscribing after the document is gone is harmless
  killer.reset();
}

TEST(Doc, MalformedUpdatesAreErrorsAndChangeNothing) {
  const std::string good = "010407002101016d0161012801016d016201770374776f2701016d016e012800070201780175027d017d020107010001";
  struct Case {
    std::string name, hex;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"struct count beyond the input", "01ffffffff0f07000100"},
      {"client count beyond the input", "ffffffff0f"},
      {"unknown content kind", "0101070c"},
      {"unknown type reference", "010107000701016d09"},
      {"clock at 2^53", "010107808080808080801001"},
      {"deleted length reaching past 2^53", "010107000101016d01ffffffffffffff0f00"},
      {"origin in its own future", "0101070084070501016100"},
      {"invalid JSON embed", "010107000501017402287b00"},
      {"invalid UTF-8 key", "010107002801016dc3280100"},
      {"deletes truncated", "000107"},
  };
  // Every strict prefix of a valid update is malformed too.
  for (size_t n = 2; n < good.size(); n += 2) cases.push_back({"prefix " + std::to_string(n / 2), good.substr(0, n)});
  for (auto& c : cases) {
    Doc d(0);
    ASSERT_TRUE(d.apply_update(hex("010103000401017402616300")));  // "ac"
    auto before = d.encode_state_as_update();
    Recorder rec(d);
    auto r = d.apply_update(hex(c.hex));
    EXPECT_FALSE(r.has_value()) << c.name;
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
    }
    EXPECT_EQ(d.encode_state_as_update(), before) << c.name;
    EXPECT_FALSE(d.has_pending()) << c.name;
    EXPECT_TRUE(rec.updates.empty()) << c.name;
    EXPECT_EQ(d.root_names(), std::vector<std::string>{"t"}) << c.name;
  }
}

TEST(Doc, RedundantFormattingIsDeletedInATransactionOfItsOwn) {
  // An XmlText "abcdef"; client 1 makes "bc" bold, client 2 concurrently deletes "bc".
  Doc d(0);
  Recorder rec(d);
  ASSERT_TRUE(d.apply_update(hex("010201000701016106040001000661626364656600")));
  ASSERT_TRUE(d.apply_update(hex("01020107c60101010204626f6c640474727565c60103010404626f6c64046e756c6c00")));
  ASSERT_TRUE(d.apply_update(hex("000101010202")));
  // Like yjs: the deletion, then a second update that drops the now empty bold mark.
  ASSERT_EQ(rec.updates.size(), 4u);
  EXPECT_EQ(rec.updates[2], "000101010202");
  EXPECT_EQ(rec.updates[3], "000101010701");
  EXPECT_EQ(rec.origins[3], nullptr);
  EXPECT_EQ(d.get_array("a")->at(0).as_xml_text()->to_string(), "adef");
  EXPECT_EQ(to_hex(d.encode_state_as_update()),
            "0106010007010161060400010001618101010284010303646566c10101010201c60103010404626f6c64046e756c6c01010202020701");
}

TEST(Doc, DeeplyNestedTypesAreDeletedAndReadWithoutRecursionTrouble) {
  // m.k = map, whose k = map, … 100000 levels deep, then the outermost is deleted.
  constexpr uint64_t kDepth = 100000;
  Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(kDepth);
  e.write_var_uint(1);  // client
  e.write_var_uint(0);  // clock
  for (uint64_t i = 0; i < kDepth; ++i) {
    e.write_uint8(0x27);  // type content with a parent key
    if (i == 0) {
      e.write_var_uint(1);
      e.write_var_string("m");
    } else {
      e.write_var_uint(0);
      e.write_var_uint(1);
      e.write_var_uint(i - 1);
    }
    e.write_var_string("k");
    e.write_var_uint(1);  // YMap
  }
  e.write_var_uint(0);
  Doc d(0);
  ASSERT_TRUE(d.apply_update(e.bytes()));
  EXPECT_EQ(to_hex(d.encode_state_vector()), "0101a08d06");
  EXPECT_EQ(to_json_string(d.get_map("m")->to_json()).substr(0, 12), R"({"k":{"k":{")");
  ASSERT_TRUE(d.apply_update(*from_hex("000101010001")));  // delete the outermost map
  EXPECT_EQ(to_json_string(d.get_map("m")->to_json()), "{}");
  // The outer map's item keeps its place as deleted content, everything below it becomes one GC
  // range (yjs gives the same shape; it runs out of stack at this depth).
  EXPECT_EQ(to_hex(d.encode_state_as_update()), "010201002101016d016b01009f8d0601010100a08d06");
}

TEST(Doc, WithoutGcDeletedContentIsKept) {
  Doc d(0, DocOptions{.gc = false});
  ASSERT_TRUE(d.apply_update(*from_hex("0103050008010161067d017d027d037d047d057d068705050128000506016b0177017600")));
  ASSERT_TRUE(d.apply_update(*from_hex("00010503000102010404")));
  EXPECT_EQ(to_json_string(d.get_array("a")->to_json()), "[2,4]");
  Doc copy(0);
  ASSERT_TRUE(copy.apply_update(d.encode_state_as_update()));
  EXPECT_EQ(to_json_string(copy.get_array("a")->to_json()), "[2,4]");
  // The deleted values and the nested map are still in the encoding.
  EXPECT_GT(d.encode_state_as_update().size(), copy.encode_state_as_update().size());
}

TEST(Doc, LookupsNeverCreateRoots) {
  Doc d(0);
  EXPECT_FALSE(d.get_map("m").has_value());
  EXPECT_FALSE(d.get_xml_fragment("x").has_value());
  EXPECT_TRUE(d.root_names().empty());
  EXPECT_EQ(to_hex(d.encode_state_as_update()), "0000");
  ASSERT_TRUE(d.apply_update(hex("010107002801016d0161017d0100")));
  EXPECT_EQ(d.root_names(), std::vector<std::string>{"m"});
  EXPECT_EQ(d.root_kind("m"), TypeKind::Map);
  EXPECT_FALSE(d.has_root("t"));
}

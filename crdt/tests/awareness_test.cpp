/*
 * Feeds encoded updates and local changes to Awareness and checks three things: the events fired,
 * the states stored and the bytes it encodes again. Expected bytes are hex literals, while most
 * inputs are built from (id, clock, JSON) entries. A Recorder subscribes to both event kinds and
 * logs them as text. Taking the log also empties it, so each check covers just the events since
 * the previous one.
 */
#include <crdt/awareness.hpp>
#include <crdt/encoding.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using crdt::Awareness;

std::vector<uint8_t> hex(std::string_view h) { return *crdt::from_hex(h); }

// One update of single clients: (id, clock, state text).
std::vector<uint8_t> update_of(std::vector<std::tuple<uint64_t, uint64_t, std::string>> entries) {
  // The layout is an entry count, then id, clock and length-prefixed JSON for each entry. {{7, 1,
  // "{}"}} becomes 01 07 01 02 7b7d.
  crdt::Encoder e;
  e.write_var_uint(entries.size());
  for (auto& [id, clock, json] : entries) {
    e.write_var_uint(id);
    e.write_var_uint(clock);
    e.write_var_string(json);
  }
  return e.take();
}

// Gives {7, 8} as "[7,8]" and an empty list as "[]", so the result can be compared with JSON text
// directly.
std::string ids(const std::vector<uint64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// Records events in the JSON shape the fixture generator printed.
struct Recorder {
  // Declared before the subscriptions, so it is destroyed after them and outlives the callbacks
  // that append to it.
  std::string log;
  crdt::Subscription a, b;
  explicit Recorder(Awareness& aw) {
    // Builds one callback per event name. Both append to the same log, which therefore also
    // records the order in which change and update fire. The callbacks hold this, so a Recorder
    // must stay where it was constructed.
    auto rec = [this](const char* name) {
      return [this, name](const Awareness::Change& c, crdt::Origin) {
        log += std::string(log.empty() ? "" : ",") + "[\"" + name + "\",{\"added\":" + ids(c.added) +
               ",\"updated\":" + ids(c.updated) + ",\"removed\":" + ids(c.removed) + "}]";
      };
    };
    a = aw.on_change(rec("change"));
    b = aw.on_update(rec("update"));
  }
  std::string take() { return "[" + std::exchange(log, "") + "]"; }
};

// Produced by y-protocols 1.0.6 (tests/interop/lib/awareness-fixtures.mjs): each step is an update
// sent by a peer, the events y-protocols fired on the receiver and the receiver's full update after.
struct Step {
  const char* name;
  const char* update;
  const char* events;
  const char* all;
};
// The steps build on each other and their order matters: each expected full update includes what
// earlier steps left behind. A removed client drops out of the full update but stays known, which
// is why its return is reported as updated and not as added.
const Step kSteps[] = {
    {"add",
     "010701377b2275736572223a7b226e616d65223a22616e6e222c22636f6c6f72223a2223333062636564227d2c22637572736f72223a6e756c6c7d",
     R"([["change",{"added":[7],"updated":[],"removed":[]}],["update",{"added":[7],"updated":[],"removed":[]}]])",
     "010701377b2275736572223a7b226e616d65223a22616e6e222c22636f6c6f72223a2223333062636564227d2c22637572736f72223a6e756c6c7d"},
    {"clock only (same state, keys reordered)",
     "010702377b22637572736f72223a6e756c6c2c2275736572223a7b22636f6c6f72223a2223333062636564222c226e616d65223a22616e6e227d7d",
     R"([["update",{"added":[],"updated":[7],"removed":[]}]])",
     "010702377b22637572736f72223a6e756c6c2c2275736572223a7b22636f6c6f72223a2223333062636564222c226e616d65223a22616e6e227d7d"},
    {"same clock again: ignored",
     "010702377b22637572736f72223a6e756c6c2c2275736572223a7b22636f6c6f72223a2223333062636564222c226e616d65223a22616e6e227d7d",
     "[]",
     "010702377b22637572736f72223a6e756c6c2c2275736572223a7b22636f6c6f72223a2223333062636564222c226e616d65223a22616e6e227d7d"},
    {"second client, big id, escapes",
     "01ffffffffffffff0f01507b226e616d65223a225a6fc3ab20f09f8e89222c226e223a312e35652d372c22626967223a31652b32312c2269223a31322c22657363223a22615c22625c5c635c6e5c75303030315c7564383030227d",
     R"([["change",{"added":[9007199254740991],"updated":[],"removed":[]}],["update",{"added":[9007199254740991],"updated":[],"removed":[]}]])",
     "020702377b22637572736f72223a6e756c6c2c2275736572223a7b22636f6c6f72223a2223333062636564222c226e616d65223a22616e6e227d7dffffffffffffff0f01507b226e616d65223a225a6fc3ab20f09f8e89222c226e223a312e35652d372c22626967223a31652b32312c2269223a31322c22657363223a22615c22625c5c635c6e5c75303030315c7564383030227d"},
    {"state changed", "010703297b2275736572223a7b226e616d65223a22616e6e222c22636f6c6f72223a2223666630303030227d7d",
     R"([["change",{"added":[],"updated":[7],"removed":[]}],["update",{"added":[],"updated":[7],"removed":[]}]])",
     "020703297b2275736572223a7b226e616d65223a22616e6e222c22636f6c6f72223a2223666630303030227d7dffffffffffffff0f01507b226e616d65223a225a6fc3ab20f09f8e89222c226e223a312e35652d372c22626967223a31652b32312c2269223a31322c22657363223a22615c22625c5c635c6e5c75303030315c7564383030227d"},
    {"removed", "01ffffffffffffff0f02046e756c6c",
     R"([["change",{"added":[],"updated":[],"removed":[9007199254740991]}],["update",{"added":[],"updated":[],"removed":[9007199254740991]}]])",
     "010703297b2275736572223a7b226e616d65223a22616e6e222c22636f6c6f72223a2223666630303030227d7d"},
    {"back after removal", "01ffffffffffffff0f030d7b226261636b223a747275657d",
     R"([["change",{"added":[],"updated":[9007199254740991],"removed":[]}],["update",{"added":[],"updated":[9007199254740991],"removed":[]}]])",
     "020703297b2275736572223a7b226e616d65223a22616e6e222c22636f6c6f72223a2223666630303030227d7dffffffffffffff0f030d7b226261636b223a747275657d"},
};

// One Awareness and one Recorder serve all steps. The ASSERT ends the test when an update is
// refused, since the later expectations would mean nothing without it.
TEST(Awareness, FollowsYProtocolsStepByStep) {
  Awareness aw(99);
  Recorder rec(aw);
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(aw.apply_update(hex(step.update), nullptr).has_value());
    EXPECT_EQ(rec.take(), step.events);
    EXPECT_EQ(crdt::to_hex(aw.encode_update_all()), step.all);
  }
  // The client that was removed and came back still has a single entry, so two clients remain,
  // with the clocks of their last updates.
  const auto& s = aw.states();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at(7).clock, 3u);
  EXPECT_EQ(s.at(9007199254740991).json, R"({"back":true})");
}

// States are parsed and written again, not stored as received. Keys that are array indexes (up to
// 4294967294) come first in ascending order and the rest keep insertion order, so "01" and
// "4294967295" count as plain names. A repeated key keeps its first position but takes the last
// value. Numbers too large for a double become null, and a lone surrogate stays an escape.
TEST(Awareness, StoresStatesAsJsonStringifyWritesThem) {
  // Inputs and the text JSON.stringify(JSON.parse(input)) gives in Node 20.
  const std::pair<const char*, const char*> cases[] = {
      {R"( { "a" : 1 , "b" : [ 1.0 , 2E2, -0, 0.1, 1e-7, 123456789012345678901234, 5e-324, 1.7976931348623157e308 ] } )",
       R"({"a":1,"b":[1,200,0,0.1,1e-7,1.2345678901234569e+23,5e-324,1.7976931348623157e+308]})"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {R"({"x":1,"2":"two","1":"one","10":0,"01":"lead","4294967295":"max","4294967294":"idx"})",
       R"({"1":"one","2":"two","10":0,"4294967294":"idx","x":1,"01":"lead","4294967295":"max"})"},
      {R"("\u00e9\/\b\f\n\r\t\u001f\u007f\u2028\ud83d\ude00\udc00x")",
       "\"\xc3\xa9/\\b\\f\\n\\r\\t\\u001f\x7f\xe2\x80\xa8\xf0\x9f\x98\x80\\udc00x\""},
      {R"([true,false,null,"",{}, []])", R"([true,false,null,"",{},[]])"},
      {"-1.5e+3", "-1500"},
      {"123e-20", "1.23e-18"},
      {"999999999999999999999", "1e+21"},
      {"0.1e1", "1"},
      {"[1e400,-1e400,1e-400]", "[null,null,0]"},
  };
  for (const auto& [input, stored] : cases) {
    SCOPED_TRACE(input);
    // A fresh instance for each case, so clock 1 is new for client 5 and the input can't be
    // ignored as outdated.
    Awareness aw(1);
    ASSERT_TRUE(aw.apply_update(update_of({{5, 1, input}}), nullptr).has_value());
    EXPECT_EQ(aw.states().at(5).json, stored);
  }
}

// An update is applied as a whole or not at all. The last case shows it: client 7's entry is valid
// and newer, yet it must not take effect because client 8's JSON is broken.
TEST(Awareness, MalformedUpdateChangesNothing) {
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"truncated count", hex("80")},
      {"count larger than entries", hex("02070102" "7b7d")},
      {"truncated state", hex("01070105" "7b7d")},
      {"trailing bytes", hex("01070102" "7b7d" "00")},
      {"clock above 32 bits", update_of({{7, 1ull << 32, "{}"}})},
      {"client id above 53 bits", hex("01" "8080808080808080" "10" "01" "02" "7b7d")},
      {"not UTF-8", hex("01070103" "22ff22")},
      {"good entry then bad JSON", update_of({{7, 9, "{}"}, {8, 1, "{\"a\":}"}})},
  };
  // Texts that are not valid JSON, such as a raw control character inside a string or trailing
  // text after a value. The last one nests 257 arrays, one more than the limit.
  const std::vector<std::string> bad_json = {"", " ", "{", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "+1", "nul",
                                             "NaN", "\"\\x\"", "\"a\x01\"", "[1] x", "'a'", "\"\\u12\"", "1e", "-",
                                             std::string(257, '[') + std::string(257, ']')};
  auto all = cases;
  // Clock 9 is newer than the stored clock 1, so only the JSON can cause the refusal. The name
  // points into bad_json, so j has to be a reference; a copy would leave the pointer dangling
  // after each round.
  for (const auto& j : bad_json) all.emplace_back(j.size() > 20 ? "too deep" : j.c_str(), update_of({{7, 9, j}}));

  for (const auto& [name, bytes] : all) {
    SCOPED_TRACE(name);
    Awareness aw(1);
    // The starting state is applied before the Recorder subscribes, so the log holds nothing but
    // what the malformed update might fire.
    ASSERT_TRUE(aw.apply_update(update_of({{7, 1, R"({"a":1})"}}), nullptr).has_value());
    Recorder rec(aw);
    EXPECT_FALSE(aw.apply_update(bytes, nullptr).has_value());
    EXPECT_EQ(rec.take(), "[]");
    ASSERT_EQ(aw.states().size(), 1u);
    EXPECT_EQ(aw.states().at(7).clock, 1u);
    EXPECT_EQ(aw.states().at(7).json, R"({"a":1})");
  }
  // Nesting up to the limit is fine.
  Awareness aw(1);
  // 256 levels is the deepest accepted nesting.
  EXPECT_TRUE(aw.apply_update(update_of({{7, 1, std::string(256, '[') + std::string(256, ']')}}), nullptr));
}

// A removed client loses its state but keeps its entry and clock, so peers can be told about the
// removal and older news about it can be recognised.
TEST(Awareness, RemovalKeepsTheClockAndIsSentAsNull) {
  Awareness aw(1);
  ASSERT_TRUE(aw.apply_update(update_of({{7, 4, "{}"}, {8, 2, R"({"x":1})"}}), nullptr));
  Recorder rec(aw);
  int tag = 0;
  crdt::Origin seen = nullptr;
  auto sub = aw.on_update([&](const Awareness::Change&, crdt::Origin o) { seen = o; });
  // Holds a duplicate and an unknown id. Neither is an error, and 7 is reported once.
  const uint64_t gone[] = {7, 7, 1234};
  aw.remove_states(gone, &tag);
  // The origin reaches observers as the same pointer that was passed in.
  EXPECT_EQ(seen, &tag);
  EXPECT_EQ(rec.take(), R"([["change",{"added":[],"updated":[],"removed":[7]}],["update",{"added":[],"updated":[],"removed":[7]}]])");
  aw.remove_states(gone, &tag);  // nothing left to remove: no event
  EXPECT_EQ(rec.take(), "[]");

  const uint64_t asked[] = {8, 7};
  // Entries follow the order asked for: client 8 with clock 2 and its state, then client 7 with
  // its old clock 4 and the text null.
  EXPECT_EQ(crdt::to_hex(*aw.encode_update(asked)), "020802077b2278223a317d0704046e756c6c");
  // One id that was never heard of makes the whole call fail, although 8 is known.
  const uint64_t unknown[] = {8, 1234};
  EXPECT_FALSE(aw.encode_update(unknown).has_value());
  // Unlike the request by id, the full update leaves removed clients out.
  EXPECT_EQ(crdt::to_hex(aw.encode_update_all()), "010802077b2278223a317d");

  // A "null" with a clock not newer than ours is ignored; a newer one re-removes (y-protocols does
  // fire 'removed' again then).
  ASSERT_TRUE(aw.apply_update(update_of({{7, 4, "null"}}), nullptr));
  EXPECT_EQ(rec.take(), "[]");
  ASSERT_TRUE(aw.apply_update(update_of({{7, 5, "null"}}), nullptr));
  EXPECT_EQ(rec.take(), R"([["change",{"added":[],"updated":[],"removed":[7]}],["update",{"added":[],"updated":[],"removed":[7]}]])");
  // A client first heard of as removed becomes known without an event.
  ASSERT_TRUE(aw.apply_update(update_of({{11, 1, "null"}}), nullptr));
  EXPECT_EQ(rec.take(), "[]");
  EXPECT_EQ(aw.states().count(11), 1u);
}

TEST(Awareness, PeersCannotRemoveTheLocalState) {
  // y-protocols: the local client answers a remote removal by moving its clock on.
  Awareness aw(42);
  ASSERT_TRUE(aw.set_local_state(R"({"me":1})"));
  ASSERT_TRUE(aw.set_local_state(R"({"me":1})"));  // clock 1
  Recorder rec(aw);
  // Client 42, clock 1, null. The clock merely equals ours, but a null still counts as a removal
  // while the state is present.
  ASSERT_TRUE(aw.apply_update(hex("012a01046e756c6c"), nullptr));
  EXPECT_EQ(rec.take(), R"([["change",{"added":[],"updated":[],"removed":[42]}],["update",{"added":[],"updated":[],"removed":[42]}]])");
  const uint64_t me[] = {42};
  // Observers were told of a removal, yet the state is kept and the clock has moved from 1 to 2,
  // so sending this entry overrides the removal at the peers.
  EXPECT_EQ(crdt::to_hex(*aw.encode_update(me)), "012a02087b226d65223a317d");
}

// Events and states() use the full 64-bit id, but the wire carries its low 53 bits: 2^60 + 5 is
// sent as 5.
TEST(Awareness, LocalStateEventsAndLow53BitIds) {
  const uint64_t id = (uint64_t{1} << 60) + 5;
  Awareness aw(id);
  Recorder rec(aw);
  ASSERT_TRUE(aw.set_local_state("{ }"));
  // "{ }" and "{}" are stored as the same text, so this call fires update without change.
  ASSERT_TRUE(aw.set_local_state("{}"));
  ASSERT_TRUE(aw.set_local_state(R"({"a":1})"));
  // A refused state fires nothing and leaves the clock alone, which is why the encoding below
  // still has clock 2 after three accepted calls.
  EXPECT_FALSE(aw.set_local_state("{oops}"));
  const std::string i = std::to_string(id);
  EXPECT_EQ(rec.take(), "[[\"change\",{\"added\":[" + i + "],\"updated\":[],\"removed\":[]}],"
                        "[\"update\",{\"added\":[" + i + "],\"updated\":[],\"removed\":[]}],"
                        "[\"update\",{\"added\":[],\"updated\":[" + i + "],\"removed\":[]}],"
                        "[\"change\",{\"added\":[],\"updated\":[" + i + "],\"removed\":[]}],"
                        "[\"update\",{\"added\":[],\"updated\":[" + i + "],\"removed\":[]}]]");
  EXPECT_EQ(crdt::to_hex(aw.encode_update_all()), "010502077b2261223a317d");
  const uint64_t me[] = {id};
  aw.remove_states(me, nullptr);
  // Removing the local state moves its clock from 2 to 3.
  EXPECT_EQ(aw.states().at(id).clock, 3u);
  EXPECT_EQ(crdt::to_hex(*aw.encode_update(me)), "010503046e756c6c");
}

TEST(Awareness, OutdatedUsesTheCallersClock) {
  uint64_t now = 1000;
  // The lambda reads now by reference, so assigning to it moves this instance's time.
  Awareness aw(1, [&] { return now; });
  ASSERT_TRUE(aw.set_local_state("{}"));
  ASSERT_TRUE(aw.apply_update(update_of({{7, 1, "{}"}, {8, 1, "{}"}}), nullptr));
  EXPECT_EQ(aw.states().at(7).last_updated_ms, 1000u);
  now = 21000;
  ASSERT_TRUE(aw.apply_update(update_of({{8, 2, "{}"}}), nullptr));  // a clock-only renewal counts
  // The default timeout is 30000 ms and inclusive: client 7, last seen at 1000, is outdated at
  // 31000 but not at 30999. Client 8 was renewed at 21000 and follows at 51000.
  EXPECT_TRUE(aw.outdated(30999).empty());
  EXPECT_EQ(aw.outdated(31000), std::vector<uint64_t>{7});         // never the local client
  EXPECT_EQ(aw.outdated(51000), (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(aw.outdated(2000, 500), (std::vector<uint64_t>{7}));  // 8 is in the future of 2000
  aw.remove_states(aw.outdated(51000), nullptr);
  // Removed clients keep their entries but are no longer reported, so a periodic cleanup doesn't
  // remove them again.
  EXPECT_TRUE(aw.outdated(51000).empty());
}

TEST(Awareness, DroppedSubscriptionStopsEvents) {
  Awareness aw(1);
  int updates = 0;
  {
    auto sub = aw.on_update([&](const Awareness::Change&, crdt::Origin) { ++updates; });
    ASSERT_TRUE(aw.apply_update(update_of({{7, 1, "{}"}}), nullptr));
  }
  // The subscription ended with the block above, so this newer update must not be counted.
  ASSERT_TRUE(aw.apply_update(update_of({{7, 2, "{}"}}), nullptr));
  EXPECT_EQ(updates, 1);
  // A subscription may outlive its awareness.
  auto outer = std::make_unique<Awareness>(2);
  auto sub = outer->on_change([](const Awareness::Change&, crdt::Origin) {});
  // Destroys the awareness while sub is still subscribed; the reset after it must cope with that.
  outer.reset();
  sub.reset();
}

}  // namespace

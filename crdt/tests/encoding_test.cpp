// lib0 primitives: the bytes are what lib0's encoder writes for the same values.
#include <crdt/encoding.hpp>
#include <gtest/gtest.h>

#include <cmath>

using namespace crdt;

namespace {
std::vector<uint8_t> hex(std::string_view h) { return *from_hex(h); }
// Comparing encodings instead of values keeps apart what == would not: 0 gives 7d00 and -0.0 gives
// 7d40.
std::string any_hex(const Any& a) {
  Encoder e;
  e.write_any(a);
  return to_hex(e.bytes());
}
}  // namespace

// Each byte holds seven bits, lowest first, and its high bit says that more follow. 300 is 44 + 2
// * 128, so it becomes 0x2c | 0x80 = ac, then 02.
TEST(Encoding, VarUintAndVarIntMatchLib0) {
  struct Case {
    uint64_t v;
    const char* hex;
  };
  for (auto c : {Case{0, "00"}, Case{127, "7f"}, Case{128, "8001"}, Case{300, "ac02"},
                 Case{kMaxSafeInteger, "ffffffffffffff0f"}}) {
    Encoder e;
    e.write_var_uint(c.v);
    EXPECT_EQ(to_hex(e.bytes()), c.hex) << c.v;
    Decoder d(e.bytes());
    EXPECT_EQ(*d.read_var_uint(), c.v);
    EXPECT_TRUE(d.at_end());
  }
  struct ICase {
    int64_t v;
    const char* hex;
  };
  // Signed values spend 0x40 of the first byte on the sign, leaving six bits there. So 63 fits in
  // one byte, while -64 needs two: c0 (more follow, negative, low bits zero) and 01.
  for (auto c : {ICase{0, "00"}, ICase{-1, "41"}, ICase{63, "3f"}, ICase{64, "8001"}, ICase{-64, "c001"},
                 ICase{2147483647, "bfffffff0f"}}) {
    Encoder e;
    e.write_var_int(c.v);
    EXPECT_EQ(to_hex(e.bytes()), c.hex) << c.v;
    Decoder d(e.bytes());
    EXPECT_EQ(*d.read_var_int(), c.v);
  }
}

TEST(Encoding, RefusesIntegersJavaScriptCannotHold) {
  // 2^53 is one past the largest safe integer.
  for (auto h : {"8080808080808010", "ffffffffffffffff7f", "80808080808080808001"}) {
    auto bytes = hex(h);
    Decoder d(bytes);
    EXPECT_FALSE(d.read_var_uint().has_value()) << h;
  }
  // A negative number with magnitude 2^62: the final 1 is shifted by 6 + 8 * 7 bits. The limit
  // applies to both signs.
  auto neg_bytes = hex("c0808080808080808001");
  Decoder neg(neg_bytes);
  EXPECT_FALSE(neg.read_var_int().has_value());
}

TEST(Encoding, AnyValuesMatchLib0WriteAny) {
  AnyObject obj;
  // Inserted as b, 2, a but expected on the wire as 2, b, a.
  object_set(obj, "b", Any(1));
  object_set(obj, "2", Any("x"));
  object_set(obj, "a", Any(AnyArray{}));
  struct Case {
    Any v;
    const char* hex;
  };
  std::vector<Case> cases = {
      {Any(0), "7d00"},
      {Any(-0.0), "7d40"},
      {Any(-1), "7d41"},
      {Any(64), "7d8001"},
      {Any(2147483647), "7dbfffffff0f"},
      {Any(int64_t{2147483648}), "7c4f000000"},  // beyond 31 bits: a float32 when exact
      {Any(-2147483648.0), "7ccf000000"},
      {Any(0.5), "7c3f000000"},
      {Any(1.1), "7b3ff199999999999a"},
      {Any(int64_t{9007199254740991}), "7b433fffffffffffff"},
      {Any(nullptr), "7e"},
      {Any(true), "78"},
      {Any(false), "79"},
      {Any("ü😀"), "7706c3bcf09f9880"},
      {Any(AnyArray{Any(1), Any("a")}), "75027d01770161"},
      {Any(obj), "7603013277017801627d0101617500"},  // integer-like keys first, as in JavaScript
      {Any(Bytes{1, 2}), "74020102"},
      {Any(BigInt{10}), "7a000000000000000a"},
      {Any(Undefined{}), "7f"},
  };
  // Checks both directions: the value encodes to the bytes, and decoding those bytes and encoding
  // again gives them back.
  for (auto& c : cases) {
    EXPECT_EQ(any_hex(c.v), c.hex);
    auto bytes = hex(c.hex);
    Decoder d(bytes);
    auto back = d.read_any();
    ASSERT_TRUE(back.has_value()) << c.hex;
    EXPECT_EQ(any_hex(*back), c.hex);
  }
  auto nz_bytes = hex("7d40");
  Decoder negzero(nz_bytes);
  auto nz = negzero.read_any();
  ASSERT_TRUE(nz);
  // -0.0 == 0.0 is true, so only the sign bit shows that the zero stayed negative.
  EXPECT_TRUE(std::signbit(nz->number()));
}

// Lengths and counts are claims the input may not back up: ffffffff0f announces 4294967295 members
// with nothing behind it. Each case must end in an error result.
TEST(Encoding, MalformedInputIsAnErrorNotACrash) {
  const char* bad[] = {
      "",                  // nothing
      "77",                // string without length
      "7705616263",        // string shorter than its length
      "7702c328",          // invalid UTF-8
      "7703eda080",        // UTF-8 encoded surrogate (TextDecoder fatal refuses it)
      "76ffffffff0f",      // object claiming 4 billion members
      "75ffffffff0f7e",    // array claiming 4 billion elements
      "7b3ff19999",        // truncated float64
      "73",                // unknown tag
  };
  for (auto h : bad) {
    auto bytes = hex(h);
    Decoder d(bytes);
    EXPECT_FALSE(d.read_any().has_value()) << h;
  }
}

TEST(Encoding, NestingDepthIsLimited) {
  std::string deep;
  // Each 7501 opens an array of one element, and the closing 7e is the innermost value. The input
  // is well formed apart from its depth.
  for (int i = 0; i < kMaxNestingDepth + 10; ++i) deep += "7501";
  deep += "7e";
  auto deep_bytes = hex(deep);
  Decoder d(deep_bytes);
  auto r = d.read_any();
  ASSERT_FALSE(r.has_value());
  // Looks for the reason in the message, so that a failure of another kind doesn't pass for the
  // depth check.
  EXPECT_NE(r.error().message.find("deep"), std::string::npos);

  std::string ok;
  // 50 levels must stay readable, which sets a floor for the limit.
  for (int i = 0; i < 50; ++i) ok += "7501";
  ok += "7e";
  auto ok_bytes = hex(ok);
  Decoder d2(ok_bytes);
  EXPECT_TRUE(d2.read_any().has_value());
}

// Undefined is dropped as an object member but becomes null in an array, where positions count.
// -0.0 prints as 0, and bytes print as an object keyed by index.
TEST(Encoding, JsonStringifyFormatting) {
  AnyObject o;
  object_set(o, "u", Any(Undefined{}));
  object_set(o, "s", Any("a\"b\\\n\x01"));
  object_set(o, "n", Any(AnyArray{Any(Undefined{}), Any(1e21), Any(1.5e-7), Any(123456789.125), Any(-0.0)}));
  object_set(o, "b", Any(Bytes{7, 8}));
  EXPECT_EQ(to_json_string(Any(o)),
            R"({"s":"a\"b\\\n\u0001","n":[null,1e+21,1.5e-7,123456789.125,0],"b":{"0":7,"1":8}})");
  EXPECT_EQ(js_number_to_string(0.1 + 0.2), "0.30000000000000004");
  // Small numbers stay in plain decimals down to 1e-6; below that the exponent form starts, as
  // with 1.5e-7 above.
  EXPECT_EQ(js_number_to_string(1e-6), "0.000001");
  EXPECT_EQ(js_number_to_string(123e20), "1.23e+22");
  EXPECT_EQ(js_number_to_string(100), "100");
}

// lib0's variable-length integer, string, float and Any codecs.
#include "crdt/encoding.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace crdt {

namespace {
Error end_of_input() { return Error{"unexpected end of update data"}; }
}  // namespace

// Emits seven bits a byte, lowest group first, with the high bit set while more follow. 300
// becomes 0xAC 0x02: the low seven bits are 0x2C, and 300 >> 7 is 2. Zero still takes one byte.
void Encoder::write_var_uint(uint64_t v) {
  while (v > 0x7f) {
    buf_.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  buf_.push_back(static_cast<uint8_t>(v));
}

// The sign comes separately from the magnitude so that a negative zero can be written. For 100 and
// negative, the first byte is 0x80 | 0x40 | 36 = 0xE4 and the second holds the remaining 100 >> 6
// = 1.
void Encoder::write_var_int_signed(uint64_t num, bool negative) {
  // First byte: continue bit, sign bit, 6 value bits; then 7 bits a byte.
  buf_.push_back(static_cast<uint8_t>((num > 0x3f ? 0x80 : 0) | (negative ? 0x40 : 0) | (num & 0x3f)));
  num >>= 6;
  while (num > 0) {
    buf_.push_back(static_cast<uint8_t>((num > 0x7f ? 0x80 : 0) | (num & 0x7f)));
    num >>= 7;
  }
}

void Encoder::write_var_int(int64_t v) {
  bool neg = v < 0;
  // Subtracting as unsigned gives the right magnitude even for the lowest int64_t, whose negation
  // does not fit the signed type.
  uint64_t mag = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  write_var_int_signed(mag, neg);
}

// The prefix counts bytes, not characters, and the text is written without a check of its UTF-8;
// read_var_string does check it.
void Encoder::write_var_string(std::string_view s) {
  write_var_uint(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void Encoder::write_var_uint8_array(std::span<const uint8_t> d) {
  write_var_uint(d.size());
  buf_.insert(buf_.end(), d.begin(), d.end());
}

void Encoder::write_float32(float v) {
  uint32_t bits = std::bit_cast<uint32_t>(v);
  // Shifting from the top byte down writes big-endian order whatever the byte order of the host.
  for (int i = 3; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(bits >> (i * 8)));
}

void Encoder::write_float64(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(bits >> (i * 8)));
}

void Encoder::write_big_int64(int64_t v) {
  uint64_t bits = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(bits >> (i * 8)));
}

namespace {
// A JavaScript number goes out as lib0 decides: small integer, float32 if exact, else float64.
void write_number(Encoder& e, double d) {
  // Negative zero passes all three tests and is written as an integer; infinities and NaN fail the
  // first one.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 2147483647.0) {
    e.write_uint8(125);
    // signbit is used because -0.0 < 0 is false: negative zero must go out as the single byte 0x40
    // to be read back with its sign.
    e.write_var_int_signed(static_cast<uint64_t>(std::fabs(d)), std::signbit(d));
  } else if (std::isnan(d) || static_cast<double>(static_cast<float>(d)) == d) {
    // NaN: getFloat32(setFloat32(NaN)) !== NaN in JS, so NaN is float64.
    if (std::isnan(d)) {
      e.write_uint8(123);
      e.write_float64(d);
    } else {
      // Values that survive the round trip through float land here, such as 0.5 or an infinity.
      // 0.1 does not survive it and takes the eight-byte form below.
      e.write_uint8(124);
      e.write_float32(static_cast<float>(d));
    }
  } else {
    e.write_uint8(123);
    e.write_float64(d);
  }
}
}  // namespace

// Writes one tag byte and then the payload the tag calls for; arrays and objects write a count and
// call write_any again for their members. The tags must match the cases in read_any_at.
void Encoder::write_any(const Any& a) {
  struct V {
    Encoder& e;
    void operator()(const Undefined&) { e.write_uint8(127); }
    void operator()(std::nullptr_t) { e.write_uint8(126); }
    void operator()(bool b) { e.write_uint8(b ? 120 : 121); }
    void operator()(int64_t i) {
      // The bounds are the same as in write_number, so an integer gets the same bytes whether it
      // is held as int64_t or as double. -2147483648 falls just outside and, being exact as a
      // float, goes out under tag 124.
      if (i >= -2147483647 && i <= 2147483647) {
        e.write_uint8(125);
        e.write_var_int(i);
      } else {
        write_number(e, static_cast<double>(i));
      }
    }
    void operator()(double d) { write_number(e, d); }
    // A BigInt takes a fixed eight bytes under its own tag, so reading gives back a BigInt and not
    // a plain number.
    void operator()(const BigInt& b) {
      e.write_uint8(122);
      e.write_big_int64(b.value);
    }
    void operator()(const std::string& s) {
      e.write_uint8(119);
      e.write_var_string(s);
    }
    void operator()(const Bytes& b) {
      e.write_uint8(116);
      e.write_var_uint8_array(b);
    }
    void operator()(const AnyArray& arr) {
      e.write_uint8(117);
      e.write_var_uint(arr.size());
      for (auto& x : arr) e.write_any(x);
    }
    // Members go out in the iteration order of the object, so that order decides the bytes.
    void operator()(const AnyObject& obj) {
      e.write_uint8(118);
      e.write_var_uint(obj.size());
      for (auto& [k, v] : obj) {
        e.write_var_string(k);
        e.write_any(v);
      }
    }
  };
  std::visit(V{*this}, a.value);
}

std::expected<uint8_t, Error> Decoder::read_uint8() {
  if (pos_ >= data_.size()) return std::unexpected(end_of_input());
  return data_[pos_++];
}

// Reports which fault occurred, so a caller can tell input that stops midway from a number that is
// too large. The bytes read up to the fault stay consumed.
std::expected<uint64_t, Decoder::VarUintFault> Decoder::read_var_uint_or_fault() {
  uint64_t num = 0;
  int shift = 0;
  while (pos_ < data_.size()) {
    uint8_t r = data_[pos_++];
    // From bit 56 on, only zero groups are accepted: a set bit there is out of range, and a shift
    // of 63 would drop all but one bit of the group. Zero padding after a small value is still
    // read.
    if (shift >= 56 && (r & 0x7f) != 0) return std::unexpected(VarUintFault::Range);
    num |= static_cast<uint64_t>(r & 0x7f) << shift;
    if (num > kMaxSafeInteger) return std::unexpected(VarUintFault::Range);
    if (r < 0x80) return num;
    shift += 7;
    // The shift must stay below 64 to be defined, which limits a number to ten bytes, padding
    // included.
    if (shift > 63) return std::unexpected(VarUintFault::Range);
  }
  return std::unexpected(VarUintFault::End);
}

std::expected<uint64_t, Error> Decoder::read_var_uint() {
  auto n = read_var_uint_or_fault();
  if (!n) return std::unexpected(n.error() == VarUintFault::End ? end_of_input() : Error{"integer out of range"});
  return *n;
}

// Returns a double because an integer cannot tell -0 from 0: the single byte 0x40 yields -0.0.
// read_var_int gives up that distinction, while read_any_at makes use of it.
std::expected<double, Error> Decoder::read_var_int_number() {
  if (pos_ >= data_.size()) return std::unexpected(end_of_input());
  uint8_t r = data_[pos_++];
  uint64_t num = r & 0x3f;
  // The first byte holds only six value bits, so the next group starts at bit 6. 0xE4 0x01 gives
  // 36 + (1 << 6) = 100, negated by the sign bit to -100.
  int shift = 6;
  bool negative = (r & 0x40) != 0;
  if ((r & 0x80) != 0) {
    while (true) {
      if (pos_ >= data_.size()) return std::unexpected(end_of_input());
      r = data_[pos_++];
      if (shift >= 56 && (r & 0x7f) != 0) return std::unexpected(Error{"integer out of range"});
      num |= static_cast<uint64_t>(r & 0x7f) << shift;
      if (num > kMaxSafeInteger) return std::unexpected(Error{"integer out of range"});
      if (r < 0x80) break;
      shift += 7;
      if (shift > 63) return std::unexpected(Error{"integer out of range"});
    }
  }
  double d = static_cast<double>(num);
  return negative ? -d : d;
}

// The cast turns -0.0 into plain 0.
std::expected<int64_t, Error> Decoder::read_var_int() {
  auto d = read_var_int_number();
  if (!d) return std::unexpected(d.error());
  return static_cast<int64_t>(*d);
}

// Returns a view into the input without copying, so it must not outlive that buffer. On failure
// the position does not move.
std::expected<std::span<const uint8_t>, Error> Decoder::read_raw(size_t n) {
  // Comparing with what remains avoids pos_ + n, which could wrap for a huge length.
  if (n > remaining()) return std::unexpected(end_of_input());
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::expected<std::span<const uint8_t>, Error> Decoder::read_var_uint8_array() {
  auto len = read_var_uint();
  if (!len) return std::unexpected(len.error());
  return read_raw(*len);
}

// Copies the bytes out of the input, then checks them. If the check fails, the position is already
// past the string.
std::expected<std::string, Error> Decoder::read_var_string() {
  auto bytes = read_var_uint8_array();
  if (!bytes) return std::unexpected(bytes.error());
  std::string s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!valid_utf8(s)) return std::unexpected(Error{"invalid UTF-8 in string"});
  return s;
}

std::expected<float, Error> Decoder::read_float32() {
  auto b = read_raw(4);
  if (!b) return std::unexpected(b.error());
  uint32_t bits = 0;
  // The first byte ends up highest, matching the order in which write_float32 emits them.
  for (uint8_t x : *b) bits = (bits << 8) | x;
  return std::bit_cast<float>(bits);
}

std::expected<double, Error> Decoder::read_float64() {
  auto b = read_raw(8);
  if (!b) return std::unexpected(b.error());
  uint64_t bits = 0;
  for (uint8_t x : *b) bits = (bits << 8) | x;
  return std::bit_cast<double>(bits);
}

std::expected<int64_t, Error> Decoder::read_big_int64() {
  auto b = read_raw(8);
  if (!b) return std::unexpected(b.error());
  uint64_t bits = 0;
  for (uint8_t x : *b) bits = (bits << 8) | x;
  return static_cast<int64_t>(bits);
}

std::expected<Any, Error> Decoder::read_any() { return read_any_at(0); }

// depth is the number of containers around this value. It is tested before the tag is read, so
// nested input cannot drive the recursion past kMaxNestingDepth.
std::expected<Any, Error> Decoder::read_any_at(int depth) {
  if (depth > kMaxNestingDepth) return std::unexpected(Error{"value nested too deeply"});
  auto tag = read_uint8();
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 127:
      return Any(Undefined{});
    case 126:
      return Any(nullptr);
    case 125: {
      auto d = read_var_int_number();
      if (!d) return std::unexpected(d.error());
      // int64_t has no negative zero, so this one value stays a double; write_number then writes
      // it back as tag 125 with the sign bit set.
      if (*d == 0 && std::signbit(*d)) return Any(*d);
      return Any(static_cast<int64_t>(*d));
    }
    case 124: {
      auto f = read_float32();
      if (!f) return std::unexpected(f.error());
      return Any(static_cast<double>(*f));
    }
    case 123: {
      auto d = read_float64();
      if (!d) return std::unexpected(d.error());
      return Any(*d);
    }
    case 122: {
      auto b = read_big_int64();
      if (!b) return std::unexpected(b.error());
      return Any(BigInt{*b});
    }
    case 121:
      return Any(false);
    case 120:
      return Any(true);
    case 119: {
      auto s = read_var_string();
      if (!s) return std::unexpected(s.error());
      return Any(std::move(*s));
    }
    case 118: {
      auto len = read_var_uint();
      if (!len) return std::unexpected(len.error());
      // Each member takes at least two bytes: never trust the count beyond the input.
      if (*len > remaining() / 2) return std::unexpected(end_of_input());
      AnyObject obj;
      // The count was checked against the input just above, so this reservation stays in
      // proportion to the bytes present.
      obj.reserve(*len);
      for (uint64_t i = 0; i < *len; ++i) {
        auto k = read_var_string();
        if (!k) return std::unexpected(k.error());
        // The value is read before the key is judged, because a skipped member must still be
        // consumed for the next key to be found.
        auto v = read_any_at(depth + 1);
        if (!v) return std::unexpected(v.error());
        // obj[key] = value: "__proto__" would set the prototype, not a property.
        if (*k == "__proto__") continue;
        object_set(obj, std::move(*k), std::move(*v));
      }
      return Any(std::move(obj));
    }
    case 117: {
      auto len = read_var_uint();
      if (!len) return std::unexpected(len.error());
      // Each element takes at least one byte, its tag, so the limit is the full remainder and not
      // half of it as for objects.
      if (*len > remaining()) return std::unexpected(end_of_input());
      AnyArray arr;
      arr.reserve(*len);
      for (uint64_t i = 0; i < *len; ++i) {
        auto v = read_any_at(depth + 1);
        if (!v) return std::unexpected(v.error());
        arr.push_back(std::move(*v));
      }
      return Any(std::move(arr));
    }
    case 116: {
      auto b = read_var_uint8_array();
      if (!b) return std::unexpected(b.error());
      // Copies the bytes, so the value does not depend on the input buffer.
      return Any(Bytes(b->begin(), b->end()));
    }
    default:
      return std::unexpected(Error{"unknown value type " + std::to_string(*tag)});
  }
}


// Picks the shortest form for cp: U+20AC lies below 0x10000 and becomes E2 82 AC. Nothing here
// checks for surrogates or values above U+10FFFF, so callers must pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Decodes each sequence while checking it, because some forms can be refused only by their value.
// An empty string is valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xc0 and 0xc1 are left out because they could only start a two-byte form of an ASCII
    // character; 0x80 to 0xbf are continuation bytes and cannot start a sequence.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence must fit before its continuation bytes are read, otherwise the loop below
    // would run past the end.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Refuses code points written longer than needed (E0 80 80 decodes to 0), values above
    // U+10FFFF, and surrogates (ED A0 80 decodes to U+D800).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::string to_hex(std::span<const uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Accepts digits of either case and no separators. The first bad pair ends the call with an error,
// so no partial result is returned; empty text gives an empty vector.
std::expected<std::vector<uint8_t>, Error> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected(Error{"odd number of hex digits"});
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(Error{"invalid hex digit"});
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace crdt

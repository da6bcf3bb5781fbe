#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/any.hpp"
#include "crdt/error.hpp"

namespace crdt {

// Largest integer JavaScript holds exactly is 2^53 - 1; decoders refuse anything above.
inline constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;
// Nesting limit for Any values and JSON read from untrusted input.
inline constexpr int kMaxNestingDepth = 512;

// lib0 encoding.
class Encoder {
 public:
  Encoder() = default;
  void write_uint8(uint8_t v) { buf_.push_back(v); }
  void write_var_uint(uint64_t v);
  void write_var_int(int64_t v);
  // lib0 writeVarInt of a JavaScript number that may be -0.
  void write_var_int_signed(uint64_t magnitude, bool negative);
  void write_var_string(std::string_view utf8);
  void write_var_uint8_array(std::span<const uint8_t> data);
  void write_float32(float v);
  void write_float64(double v);
  void write_big_int64(int64_t v);
  void write_any(const Any& v);
  void write_raw(std::span<const uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  const std::vector<uint8_t>& bytes() const { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}
  std::expected<uint8_t, Error> read_uint8();
  std::expected<uint64_t, Error> read_var_uint();
  // read_var_uint telling which rule failed: the input ended first, or the bytes that are
  // there already put the number out of range.
  enum class VarUintFault : uint8_t { End, Range };
  std::expected<uint64_t, VarUintFault> read_var_uint_or_fault();
  std::expected<int64_t, Error> read_var_int();
  // Keeps the sign of -0 (lib0 returns -0 for a negative zero).
  std::expected<double, Error> read_var_int_number();
  // UTF-8, validated as strictly as TextDecoder with fatal: true.
  std::expected<std::string, Error> read_var_string();
  std::expected<std::span<const uint8_t>, Error> read_var_uint8_array();
  std::expected<float, Error> read_float32();
  std::expected<double, Error> read_float64();
  std::expected<int64_t, Error> read_big_int64();
  std::expected<Any, Error> read_any();
  std::expected<std::span<const uint8_t>, Error> read_raw(size_t n);
  bool at_end() const { return pos_ >= data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  std::expected<Any, Error> read_any_at(int depth);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Helpers shared by the codecs.
bool valid_utf8(std::string_view s);
// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
std::string to_hex(std::span<const uint8_t> data);
std::expected<std::vector<uint8_t>, Error> from_hex(std::string_view hex);

}  // namespace crdt

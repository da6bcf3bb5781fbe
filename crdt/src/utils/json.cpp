// JSON.parse for the JSON-carried contents, read with the one JSON reader under JSON.parse's rules:
// numbers are doubles (integers within 2^53 held as such), a repeated key's last value wins, and a
// lone surrogate, which UTF-8 cannot hold, becomes U+FFFD.
#include "utils/json.hpp"

#include <charconv>
#include <cmath>

#include "crdt/encoding.hpp"
#include "crdt/json_reader.hpp"
#include "utils/json_walk.hpp"

namespace crdt::detail {

namespace {

std::unexpected<Error> invalid() { return std::unexpected(Error{"invalid JSON"}); }

// `text` is a number the reader has checked.
std::expected<Any, Error> to_number(std::string_view text, bool integral) {
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is Infinity in JavaScript, underflow 0.
    bool neg = text[0] == '-';
    bool big = false;
    for (size_t k = 0; k < text.size(); ++k)
      if (text[k] == 'e' || text[k] == 'E') big = text[k + 1] != '-';
    if (integral) big = true;
    v = big ? (neg ? -INFINITY : INFINITY) : (neg ? -0.0 : 0.0);
  } else if (res.ec != std::errc()) {
    return invalid();
  }
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= 9007199254740991.0 && !(v == 0 && std::signbit(v)))
    return Any(static_cast<int64_t>(v));
  return Any(v);
}

// Every fault of the text reads "invalid JSON".
struct AnyBuilder {
  using Value = Any;
  bool too_deep(int depth) const { return depth > kMaxNestingDepth; }
  Error nested_too_deeply() const { return Error{"JSON nested too deeply"}; }
  Error reader_error(const json::JsonError&) const { return Error{"invalid JSON"}; }
  Any null() const { return Any(nullptr); }
  Any boolean(bool b) const { return Any(b); }
  Any string(std::string s) const { return Any(std::move(s)); }
  std::expected<Any, Error> number(std::string_view text) const {
    return to_number(text, text.find_first_of(".eE") == std::string_view::npos);
  }
  Any array() const { return Any(AnyArray{}); }
  void push(Any& array, Any item) const { std::get<AnyArray>(array.value).push_back(std::move(item)); }
  Any object() const { return Any(AnyObject{}); }
  void set(Any& object, std::string key, Any value) const {
    object_set(std::get<AnyObject>(object.value), std::move(key), std::move(value));
  }
};

}  // namespace

std::expected<Any, Error> parse_json(std::string_view text) {
  json::JsonReader reader(text, {.repeated_keys = true, .lone_surrogate = json::LoneSurrogate::Replace});
  AnyBuilder builder;
  auto v = walk_json(reader, builder, 0);
  if (!v) return v;
  if (!reader.finish()) return invalid();
  return v;
}

}  // namespace crdt::detail

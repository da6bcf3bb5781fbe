// JSON.parse for the JSON-carried contents, read with the one JSON reader under JSON.parse's rules:
// numbers are doubles (integers within 2^53 held as such), a repeated key's last value wins, and a
// lone surrogate, which UTF-8 cannot hold, becomes U+FFFD.
#include "utils/json.hpp"

#include <charconv>
#include <cmath>

#include "crdt/encoding.hpp"
#include "crdt/json_reader.hpp"

namespace crdt::detail {

namespace {

std::unexpected<Error> invalid() { return std::unexpected(Error{"invalid JSON"}); }

// `text` is a number the reader has checked.
std::expected<Any, Error> number(std::string_view text, bool integral) {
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

std::expected<Any, Error> value(json::JsonReader& r, int depth) {
  if (depth > kMaxNestingDepth) return std::unexpected(Error{"JSON nested too deeply"});
  auto type = r.peek();
  if (!type) return invalid();
  switch (*type) {
    case json::Type::Null:
      if (!r.read_null()) return invalid();
      return Any(nullptr);
    case json::Type::Bool: {
      auto b = r.read_bool();
      if (!b) return invalid();
      return Any(*b);
    }
    case json::Type::String: {
      auto text = r.read_string();
      if (!text) return invalid();
      return Any(std::move(*text));
    }
    case json::Type::Number: {
      auto text = r.read_number_text();
      if (!text) return invalid();
      return number(*text, text->find_first_of(".eE") == std::string_view::npos);
    }
    case json::Type::Array: {
      if (!r.begin_array()) return invalid();
      AnyArray arr;
      for (;;) {
        auto more = r.next_element();
        if (!more) return invalid();
        if (!*more) return Any(std::move(arr));
        auto v = value(r, depth + 1);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
    }
    case json::Type::Object: {
      if (!r.begin_object()) return invalid();
      AnyObject obj;
      for (;;) {
        auto key = r.next_key();
        if (!key) return invalid();
        if (!*key) return Any(std::move(obj));
        auto v = value(r, depth + 1);
        if (!v) return v;
        object_set(obj, std::move(**key), std::move(*v));
      }
    }
  }
  return invalid();
}

}  // namespace

std::expected<Any, Error> parse_json(std::string_view text) {
  json::JsonReader reader(text, {.repeated_keys = true, .lone_surrogate = json::LoneSurrogate::Replace});
  auto v = value(reader, 0);
  if (!v) return v;
  if (!reader.finish()) return invalid();
  return v;
}

}  // namespace crdt::detail

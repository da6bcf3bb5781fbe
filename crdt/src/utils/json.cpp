// A strict JSON reader with JSON.parse's results (numbers are doubles, duplicate keys: last wins).
#include "utils/json.hpp"

#include <charconv>
#include <cmath>

#include "crdt/encoding.hpp"

namespace crdt::detail {

namespace {

struct Parser {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  std::unexpected<Error> fail() { return std::unexpected(Error{"invalid JSON"}); }

  bool hex4(uint32_t& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  std::expected<std::string, Error> str() {
    if (i >= s.size() || s[i] != '"') return fail();
    ++i;
    std::string out;
    while (true) {
      if (i >= s.size()) return fail();
      unsigned char c = static_cast<unsigned char>(s[i++]);
      if (c == '"') return out;
      if (c < 0x20) return fail();
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (i >= s.size()) return fail();
      char e = s[i++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return fail();
          if (cp >= 0xd800 && cp <= 0xdbff && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            size_t save = i;
            i += 2;
            uint32_t lo;
            if (hex4(lo) && lo >= 0xdc00 && lo <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              i = save;
            }
          }
          // A lone surrogate cannot be held in UTF-8; it would be encoded as U+FFFD anyway.
          if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail();
      }
    }
  }

  std::expected<Any, Error> number() {
    size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return fail();
    if (s[i] == '0') {
      ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    } else {
      return fail();
    }
    bool integral = true;
    if (i < s.size() && s[i] == '.') {
      integral = false;
      ++i;
      size_t d = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == d) return fail();
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      integral = false;
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      size_t d = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == d) return fail();
    }
    double v = 0;
    auto res = std::from_chars(s.data() + start, s.data() + i, v);
    if (res.ec == std::errc::result_out_of_range) {
      // Overflow is Infinity in JavaScript, underflow 0.
      bool neg = s[start] == '-';
      bool big = false;
      for (size_t k = start; k < i; ++k)
        if (s[k] == 'e' || s[k] == 'E') big = s[k + 1] != '-';
      if (integral) big = true;
      v = big ? (neg ? -INFINITY : INFINITY) : (neg ? -0.0 : 0.0);
    } else if (res.ec != std::errc()) {
      return fail();
    }
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= 9007199254740991.0 && !(v == 0 && std::signbit(v)))
      return Any(static_cast<int64_t>(v));
    return Any(v);
  }

  std::expected<Any, Error> value(int depth) {
    if (depth > kMaxNestingDepth) return std::unexpected(Error{"JSON nested too deeply"});
    ws();
    if (i >= s.size()) return fail();
    char c = s[i];
    if (c == '{') {
      ++i;
      AnyObject obj;
      ws();
      if (i < s.size() && s[i] == '}') {
        ++i;
        return Any(std::move(obj));
      }
      while (true) {
        ws();
        auto k = str();
        if (!k) return std::unexpected(k.error());
        ws();
        if (i >= s.size() || s[i] != ':') return fail();
        ++i;
        auto v = value(depth + 1);
        if (!v) return v;
        object_set(obj, std::move(*k), std::move(*v));
        ws();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == '}') {
          ++i;
          return Any(std::move(obj));
        }
        return fail();
      }
    }
    if (c == '[') {
      ++i;
      AnyArray arr;
      ws();
      if (i < s.size() && s[i] == ']') {
        ++i;
        return Any(std::move(arr));
      }
      while (true) {
        auto v = value(depth + 1);
        if (!v) return v;
        arr.push_back(std::move(*v));
        ws();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == ']') {
          ++i;
          return Any(std::move(arr));
        }
        return fail();
      }
    }
    if (c == '"') {
      auto st = str();
      if (!st) return std::unexpected(st.error());
      return Any(std::move(*st));
    }
    if (s.substr(i, 4) == "true") {
      i += 4;
      return Any(true);
    }
    if (s.substr(i, 5) == "false") {
      i += 5;
      return Any(false);
    }
    if (s.substr(i, 4) == "null") {
      i += 4;
      return Any(nullptr);
    }
    return number();
  }
};

}  // namespace

std::expected<Any, Error> parse_json(std::string_view text) {
  Parser p{text};
  auto v = p.value(0);
  if (!v) return v;
  p.ws();
  if (p.i != text.size()) return std::unexpected(Error{"invalid JSON"});
  return v;
}

}  // namespace crdt::detail

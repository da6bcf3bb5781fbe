// Any values with JavaScript's object, number and string conversion rules.
#include "crdt/any.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace crdt {

// Integers are widened to double; a value that is not a number gives 0, so check is_number() first
// where that matters.
double Any::number() const {
  if (auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&value)) return *d;
  return 0;
}

// The pointer refers into this object and lasts only until the object is changed. It is null for a
// missing key or a non-object, but not for a key that is present with the value Undefined.
const Any* Any::get(std::string_view key) const {
  if (auto* o = as_object()) {
    for (auto& e : *o)
      if (e.key == key) return &e.value;
  }
  return nullptr;
}

bool Any::operator==(const Any& other) const {
  // Integers and doubles are separate alternatives of the variant, which would never compare equal
  // by themselves; going through number() makes 1 equal 1.0.
  if (is_number() && other.is_number()) return number() == other.number();
  return value == other.value;
}

namespace {
// A canonical array index ("0", "17", up to 2^32 - 2) sorts before other keys in JavaScript.
bool array_index(std::string_view k, uint64_t& out) {
  // Ten digits are enough for the largest index and cannot overflow 64 bits in the loop below.
  if (k.empty() || k.size() > 10) return false;
  // "0" is an index, but "017" is not in canonical form and stays an ordinary string key.
  if (k.size() > 1 && k[0] == '0') return false;
  uint64_t v = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 4294967294ull) return false;
  out = v;
  return true;
}
}  // namespace

// Setting an existing key keeps its position and replaces only the value. A new string key goes to
// the end, while a new index key is sorted in: adding "10" to the keys "2", "b" gives "2", "10",
// "b".
void object_set(AnyObject& obj, std::string key, Any value) {
  for (auto& e : obj) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  uint64_t idx;
  if (array_index(key, idx)) {
    // Integer keys are kept ascending, ahead of all string keys.
    size_t pos = 0;
    for (; pos < obj.size(); ++pos) {
      uint64_t other;
      // Stops at the first string key or larger index. An equal index cannot occur, as the loop
      // above has already handled an existing key.
      if (!array_index(obj[pos].key, other) || other > idx) break;
    }
    obj.insert(obj.begin() + static_cast<std::ptrdiff_t>(pos), AnyEntry{std::move(key), std::move(value)});
    return;
  }
  obj.push_back(AnyEntry{std::move(key), std::move(value)});
}

// Takes the shortest digits that read back as the same double and lays them out as JavaScript
// does: plain notation for decimal exponents from -7 + 1 up to 20, exponent notation outside that.
std::string js_number_to_string(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  // Catches negative zero too, which JavaScript prints without a sign.
  if (v == 0) return "0";
  std::string out;
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int k = static_cast<int>(digits.size());
  // The value is 0.digits times ten to the power n, so n is where the decimal point falls. 1500
  // gives digits "15" and n = 4, hence two zeros are appended; 123.45 gives "12345" and n = 3,
  // which puts the point after the third digit.
  int n = exp + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // One digit goes before the point, so the exponent is n - 1: 1e21 has n = 22 and prints as
    // "1e+21". A single digit takes no point.
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

namespace {

void json_quote(std::string& out, std::string_view s) {
  out.push_back('"');
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 would be negative and
  // fall under the control character test. As it is, they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void json_number(std::string& out, double d) {
  // JSON has no form for NaN or the infinities; JSON.stringify writes null for them.
  if (!std::isfinite(d)) {
    out += "null";
  } else {
    out += js_number_to_string(d);
  }
}

void stringify(std::string& out, const Any& a) {
  struct V {
    std::string& out;
    void operator()(const Undefined&) { out += "null"; }
    void operator()(std::nullptr_t) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t i) { out += std::to_string(i); }
    void operator()(double d) { json_number(out, d); }
    // JSON.stringify refuses BigInt; the decimal digits are the most useful stand-in.
    void operator()(const BigInt& b) { out += std::to_string(b.value); }
    void operator()(const std::string& s) { json_quote(out, s); }
    // Bytes are written as an object keyed by index, as JSON.stringify does with a Uint8Array: the
    // bytes 7, 9 give {"0":7,"1":9}.
    void operator()(const Bytes& b) {
      out.push_back('{');
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(',');
        out += "\"" + std::to_string(i) + "\":" + std::to_string(b[i]);
      }
      out.push_back('}');
    }
    void operator()(const AnyArray& arr) {
      out.push_back('[');
      for (size_t i = 0; i < arr.size(); ++i) {
        if (i) out.push_back(',');
        stringify(out, arr[i]);
      }
      out.push_back(']');
    }
    void operator()(const AnyObject& obj) {
      out.push_back('{');
      bool first = true;
      for (auto& e : obj) {
        // Undefined members are left out, whereas in an array they become null to keep the
        // positions. Since members can be skipped, the comma depends on `first` and not on an
        // index.
        if (e.value.is_undefined()) continue;
        if (!first) out.push_back(',');
        first = false;
        json_quote(out, e.key);
        out.push_back(':');
        stringify(out, e.value);
      }
      out.push_back('}');
    }
  };
  std::visit(V{out}, a.value);
}

}  // namespace

std::string to_json_string(const Any& value) {
  std::string out;
  stringify(out, value);
  return out;
}

// Follows JavaScript's String() and not JSON: strings stay unquoted, arrays are joined by commas
// without brackets, and objects lose their content.
std::string to_js_string(const Any& a) {
  struct V {
    std::string operator()(const Undefined&) { return "undefined"; }
    std::string operator()(std::nullptr_t) { return "null"; }
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(int64_t i) { return std::to_string(i); }
    std::string operator()(double d) { return js_number_to_string(d); }
    std::string operator()(const BigInt& b) { return std::to_string(b.value); }
    std::string operator()(const std::string& s) { return s; }
    std::string operator()(const Bytes& b) {
      std::string out;
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(b[i]);
      }
      return out;
    }
    std::string operator()(const AnyArray& arr) {
      std::string out;
      for (size_t i = 0; i < arr.size(); ++i) {
        if (i) out.push_back(',');
        // Null and undefined elements become empty text but keep their comma, so [1, null, 2]
        // gives "1,,2". At the top level the same values are spelled out.
        if (!arr[i].is_undefined() && !arr[i].is_null()) out += to_js_string(arr[i]);
      }
      return out;
    }
    std::string operator()(const AnyObject&) { return "[object Object]"; }
  };
  return std::visit(V{}, a.value);
}

}  // namespace crdt

#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace crdt {

struct Any;
struct AnyEntry;
using AnyArray = std::vector<Any>;
// Object properties in JavaScript's own order: integer-like keys ascending, then insertion order.
using AnyObject = std::vector<AnyEntry>;

struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct BigInt {
  int64_t value = 0;
  bool operator==(const BigInt&) const = default;
};
using Bytes = std::vector<uint8_t>;

// A JSON-like value as lib0's writeAny/readAny carry it. Integers and doubles are both
// JavaScript numbers; the encoder picks the wire form from the value like lib0 does.
struct Any {
  using Value = std::variant<Undefined, std::nullptr_t, bool, int64_t, double, BigInt, std::string, Bytes,
                             AnyArray, AnyObject>;
  Value value;

  Any() = default;
  // Defined after AnyEntry: building the variant needs every alternative complete, and clang
  // instantiates what a constructor uses where the constructor is written (GCC only later).
  Any(Undefined u);
  Any(std::nullptr_t);
  Any(bool b);
  Any(int v);
  Any(int64_t v);
  Any(double v);
  Any(BigInt v);
  Any(std::string s);
  Any(const char* s);
  Any(Bytes b);
  Any(AnyArray a);
  Any(AnyObject o);

  bool is_undefined() const { return std::holds_alternative<Undefined>(value); }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const AnyObject* as_object() const { return std::get_if<AnyObject>(&value); }
  const AnyArray* as_array() const { return std::get_if<AnyArray>(&value); }
  // A number (integer or double) as a double; nullptr-like empty optional otherwise.
  bool is_number() const { return std::holds_alternative<int64_t>(value) || std::holds_alternative<double>(value); }
  double number() const;
  // Property lookup on an object; nullptr when absent or not an object.
  const Any* get(std::string_view key) const;

  bool operator==(const Any& other) const;
};

struct AnyEntry {
  std::string key;
  Any value;
  bool operator==(const AnyEntry&) const = default;
};

inline Any::Any(Undefined u) : value(u) {}
inline Any::Any(std::nullptr_t) : value(nullptr) {}
inline Any::Any(bool b) : value(b) {}
inline Any::Any(int v) : value(int64_t{v}) {}
inline Any::Any(int64_t v) : value(v) {}
inline Any::Any(double v) : value(v) {}
inline Any::Any(BigInt v) : value(v) {}
inline Any::Any(std::string s) : value(std::move(s)) {}
inline Any::Any(const char* s) : value(std::string(s)) {}
inline Any::Any(Bytes b) : value(std::move(b)) {}
inline Any::Any(AnyArray a) : value(std::move(a)) {}
inline Any::Any(AnyObject o) : value(std::move(o)) {}

// Sets obj[key] = value with JavaScript semantics (existing key keeps its place, integer-like keys
// sort first, "__proto__" is not an own property).
void object_set(AnyObject& obj, std::string key, Any value);

// Exactly what JSON.stringify gives for the value (undefined members omitted, in arrays null;
// Uint8Array as an object of indices). A top-level undefined gives "undefined"... see to_json_string.
std::string to_json_string(const Any& value);
// JavaScript's String(value): numbers as JS formats them, arrays joined by ",", objects "[object Object]".
std::string to_js_string(const Any& value);
// JavaScript Number.prototype.toString for a double.
std::string js_number_to_string(double v);

}  // namespace crdt

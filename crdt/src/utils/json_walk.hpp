#pragma once
// One generic value walk over the JSON reader, for the readers that build a whole value of their
// own kind. The builder `B` says what a value is and how faults read:
//   using Value = ...;
//   bool too_deep(int depth); Error nested_too_deeply(); Error reader_error(const json::JsonError&);
//   Value null(); Value boolean(bool); Value string(std::string);
//   std::expected<Value, Error> number(std::string_view checked_text);
//   Value array(); void push(Value& array, Value item);
//   Value object(); void set(Value& object, std::string key, Value value);
#include <expected>
#include <string>
#include <utility>

#include "crdt/error.hpp"
#include "crdt/json_reader.hpp"

namespace crdt::detail {

template <class B>
std::expected<typename B::Value, Error> walk_json(json::JsonReader& r, B& b, int depth) {
  if (b.too_deep(depth)) return std::unexpected(b.nested_too_deeply());
  auto type = r.peek();
  if (!type) return std::unexpected(b.reader_error(type.error()));
  switch (*type) {
    case json::Type::Null:
      if (auto n = r.read_null(); !n) return std::unexpected(b.reader_error(n.error()));
      return b.null();
    case json::Type::Bool: {
      auto v = r.read_bool();
      if (!v) return std::unexpected(b.reader_error(v.error()));
      return b.boolean(*v);
    }
    case json::Type::String: {
      auto text = r.read_string();
      if (!text) return std::unexpected(b.reader_error(text.error()));
      return b.string(std::move(*text));
    }
    case json::Type::Number: {
      auto text = r.read_number_text();
      if (!text) return std::unexpected(b.reader_error(text.error()));
      return b.number(*text);
    }
    case json::Type::Array: {
      if (auto open = r.begin_array(); !open) return std::unexpected(b.reader_error(open.error()));
      auto array = b.array();
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(b.reader_error(more.error()));
        if (!*more) return array;
        auto item = walk_json(r, b, depth + 1);
        if (!item) return item;
        b.push(array, std::move(*item));
      }
    }
    case json::Type::Object: {
      if (auto open = r.begin_object(); !open) return std::unexpected(b.reader_error(open.error()));
      auto object = b.object();
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(b.reader_error(key.error()));
        if (!*key) return object;
        auto value = walk_json(r, b, depth + 1);
        if (!value) return value;
        b.set(object, std::move(**key), std::move(*value));
      }
    }
  }
  return std::unexpected(b.reader_error(json::JsonError{json::ErrorKind::Syntax, "unexpected value"}));
}

}  // namespace crdt::detail

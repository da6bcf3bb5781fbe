/*
 * Read-only views of maps and arrays, computed afresh from the item structure on each call. Map
 * reads walk the type's entries and skip those whose newest item is deleted; array reads walk the
 * linked list from its start and take items that are countable and live. JSON conversion recurses
 * between type_to_json and value_json, with a depth count that stops runaway nesting.
 */
#include "types/read.hpp"

namespace crdt {

using detail::Item;
using detail::Type;

std::optional<Value> MapRef::get(std::string_view key) const {
  // The entry holds the newest item for its key, so if that one is deleted the key counts as
  // absent; older values are not looked up.
  for (auto& e : type_->entries) {
    if (e.key->view() == key) {
      if (e.item->deleted()) return std::nullopt;
      return detail::content_last_value(e.item);
    }
  }
  return std::nullopt;
}

bool MapRef::has(std::string_view key) const { return get(key).has_value(); }

std::vector<std::string> MapRef::keys() const {
  std::vector<std::string> out;
  for (auto& e : type_->entries)
    if (!e.item->deleted()) out.push_back(e.key->str());
  return out;
}

std::vector<std::pair<std::string, Value>> MapRef::entries() const {
  std::vector<std::pair<std::string, Value>> out;
  for (auto& e : type_->entries)
    if (!e.item->deleted()) out.emplace_back(e.key->str(), detail::content_last_value(e.item));
  return out;
}

size_t MapRef::size() const {
  size_t n = 0;
  for (auto& e : type_->entries)
    if (!e.item->deleted()) ++n;
  return n;
}

Any MapRef::to_json() const { return detail::type_to_json(type_, TypeKind::Map, 0); }

size_t ArrayRef::size() const { return type_->length; }

std::vector<Value> ArrayRef::values() const {
  std::vector<Value> out;
  for (const Item* n = type_->start; n; n = n->right) {
    if (n->countable() && !n->deleted()) {
      auto v = detail::content_values(n);
      for (auto& x : v) out.push_back(std::move(x));
    }
  }
  return out;
}

// Walks the list, taking each live item's length off the index until it falls inside one. With
// items of length 3 and 2, index 4 becomes 1 and picks the second item's second value. Past the
// end the result is Undefined.
Value ArrayRef::at(size_t i) const {
  for (const Item* n = type_->start; n; n = n->right) {
    if (n->countable() && !n->deleted()) {
      if (i < n->length) return detail::content_values(n)[i];
      i -= n->length;
    }
  }
  return Value(Any(Undefined{}));
}

Any ArrayRef::to_json() const { return detail::type_to_json(type_, TypeKind::Array, 0); }

namespace detail {

namespace {
Any value_json(const Value& v, int depth) {
  if (auto* a = v.as_any()) return *a;
  if (v.as_sub_doc()) return Any(AnyObject{});
  return std::visit(
      [&](const auto& r) -> Any {
        using R = std::decay_t<decltype(r)>;
        // These two cases returned above, but std::visit needs a branch that compiles for them, as
        // they have no raw().
        if constexpr (std::is_same_v<R, Any> || std::is_same_v<R, SubDocRef>) {
          return Any();
        } else {
          return type_to_json(r.raw(), r.raw()->kind, depth + 1);
        }
      },
      v.variant());
}
}  // namespace

Any type_to_json(const Type* t, TypeKind as, int depth) {
  // Each nesting level adds one to the depth, so the type 401 levels down becomes null instead of
  // deepening the recursion.
  if (depth > kMaxReadDepth) return Any(nullptr);
  switch (as) {
    case TypeKind::Map:
    case TypeKind::XmlHook:
    case TypeKind::Unknown: {
      AnyObject obj;
      for (auto& e : t->entries) {
        if (e.item->deleted()) continue;
        // map[key] = value: "__proto__" would set the prototype, not a property.
        if (e.key->view() == "__proto__") continue;
        object_set(obj, e.key->str(), value_json(content_last_value(e.item), depth));
      }
      return Any(std::move(obj));
    }
    case TypeKind::Array: {
      AnyArray arr;
      for (const Item* n = t->start; n; n = n->right) {
        if (n->countable() && !n->deleted()) {
          for (auto& v : content_values(n)) arr.push_back(value_json(v, depth));
        }
      }
      return Any(std::move(arr));
    }
    default:
      return Any(type_to_string(t, as, depth));
  }
}

}  // namespace detail

}  // namespace crdt

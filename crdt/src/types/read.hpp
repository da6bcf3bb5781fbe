#pragma once
// Shared helpers of the read-only views.
#include <string>
#include <vector>

#include "crdt/types.hpp"
#include "structs/item.hpp"
#include "types/type.hpp"

namespace crdt::detail {

// yjs's content.getContent(): the values an item holds.
std::vector<Value> content_values(const Item* item);
// The last value (what a map entry shows); Undefined when the content holds none.
Value content_last_value(const Item* item);
Value type_value(const Type* t);
// toJSON() of a nested type, by its own kind.
Any type_to_json(const Type* t, TypeKind as, int depth);
// toString() of a type read as `as`.
std::string type_to_string(const Type* t, TypeKind as, int depth);
std::string value_to_js_string(const Value& v, int depth);
std::vector<DeltaOp> text_delta(const Type* t);
// String comparison in UTF-16 code unit order, as JavaScript compares strings.
bool js_less(const std::string& a, const std::string& b);

inline constexpr int kMaxReadDepth = 400;

}  // namespace crdt::detail

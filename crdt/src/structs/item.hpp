#pragma once
// The structs of the store: Item (content in a type's list or map), GC (deleted range whose content is
// gone) and Skip (a gap, only inside encoded updates).
#include <cstdint>
#include <string>

#include "structs/content.hpp"
#include "utils/interner.hpp"
#include "structs/id.hpp"

namespace crdt::detail {

struct Type;

enum class StructKind : uint8_t { Item, GC, Skip };

// How an Item knows its parent before it is integrated.
enum class ParentKind : uint8_t { None, Type, Name, Id };

namespace info {
inline constexpr uint8_t kKeep = 1;
inline constexpr uint8_t kCountable = 2;
inline constexpr uint8_t kDeleted = 4;
inline constexpr uint8_t kIntegrated = 8;  // owned by the store (decoding bookkeeping)
inline constexpr uint8_t kHasOrigin = 16;
inline constexpr uint8_t kHasRightOrigin = 32;
}  // namespace info

struct Item {
  ID id;
  uint64_t length = 0;
  Item* left = nullptr;
  Item* right = nullptr;
  ID origin;  // for ParentKind::Id (no origin then) it holds the parent's id
  ID right_origin;
  union {
    Type* parent;
    const Key* parent_name;  // ParentKind::Name (interned)
  };
  const Key* parent_sub = nullptr;  // interned key, or nullptr
  // The flags below share the content's tail padding.
  [[no_unique_address]] Content content;
  StructKind kind = StructKind::Item;
  ParentKind parent_kind = ParentKind::None;
  uint8_t flags = 0;

  Item() : parent(nullptr) {}

  bool is_item() const { return kind == StructKind::Item; }
  bool is_gc() const { return kind == StructKind::GC; }
  bool is_skip() const { return kind == StructKind::Skip; }
  bool deleted() const { return kind != StructKind::Item || (flags & info::kDeleted) != 0; }
  bool countable() const { return (flags & info::kCountable) != 0; }
  bool keep() const { return (flags & info::kKeep) != 0; }
  bool has_origin() const { return (flags & info::kHasOrigin) != 0; }
  bool has_right_origin() const { return (flags & info::kHasRightOrigin) != 0; }
  void set_origin(ID o) {
    origin = o;
    flags |= info::kHasOrigin;
  }
  void clear_origin() { flags &= static_cast<uint8_t>(~info::kHasOrigin); }
  void set_right_origin(ID o) {
    right_origin = o;
    flags |= info::kHasRightOrigin;
  }
  void mark_deleted() { flags |= info::kDeleted; }
  ID last_id() const { return ID{id.client, id.clock + length - 1}; }
  Type* parent_type() const { return parent_kind == ParentKind::Type ? parent : nullptr; }
};

}  // namespace crdt::detail

#pragma once
// A shared type: a list of items (start …) and a map of keys to their newest item.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/types.hpp"
#include "utils/interner.hpp"

namespace crdt::detail {

struct Item;

struct MapEntry {
  const Key* key;  // interned
  Item* item;              // newest item for the key (its lefts are older values)
};

struct Type {
  TypeKind kind = TypeKind::Unknown;
  bool has_formatting = false;
  Item* item = nullptr;   // the item holding this type; nullptr for a root
  Item* start = nullptr;  // first item of the list
  uint64_t length = 0;    // countable, live list content
  std::string name;       // root name, XmlElement node name or XmlHook name
  // Keys in first-insertion order (a JavaScript Map), with an index once the map grows.
  std::vector<MapEntry> entries;
  std::vector<uint32_t> index;  // open addressing over `entries` (index + 1), once the map grows

  Item* map_get(const Key* key) const;
  void map_set(const Key* key, Item* item);
  void rebuild_index();
  void map_clear() {
    entries.clear();
    index.clear();
  }
  bool is_root() const { return item == nullptr; }
};

// The wire number of each type kind (typeRefs in yjs).
enum class TypeRef : uint8_t { Array = 0, Map = 1, Text = 2, XmlElement = 3, XmlFragment = 4, XmlHook = 5, XmlText = 6 };

}  // namespace crdt::detail

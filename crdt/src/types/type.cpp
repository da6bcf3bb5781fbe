/*
 * Key lookup for a type's map part. Small maps are scanned linearly; from eight entries on, a hash
 * index with linear probing points into `entries`, whose order stays that of first insertion. Keys
 * are interned, so comparing and hashing pointers is enough.
 */
#include "types/type.hpp"

namespace crdt::detail {

namespace {
constexpr size_t kIndexFrom = 8;

size_t slot_of(const Key* k, size_t mask) {
  auto h = reinterpret_cast<uintptr_t>(k);
  h ^= h >> 17;
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 20) & mask;
}
}  // namespace

Item* Type::map_get(const Key* key) const {
  if (!index.empty()) {
    size_t mask = index.size() - 1;
    for (size_t i = slot_of(key, mask); index[i]; i = (i + 1) & mask) {
      const MapEntry& e = entries[index[i] - 1];
      if (e.key == key) return e.item;
    }
    return nullptr;
  }
  for (auto& e : entries)
    if (e.key == key) return e.item;
  return nullptr;
}

void Type::map_set(const Key* key, Item* item) {
  if (!index.empty()) {
    size_t mask = index.size() - 1;
    size_t i = slot_of(key, mask);
    for (; index[i]; i = (i + 1) & mask) {
      MapEntry& e = entries[index[i] - 1];
      if (e.key == key) {
        e.item = item;
        return;
      }
    }
    entries.push_back({key, item});
    // Slots hold the position plus one, because zero marks a free slot and ends a probe.
    index[i] = static_cast<uint32_t>(entries.size());
    // Keeping the table at most half full guarantees free slots, without which probing for an
    // absent key would not end. The 17th entry in 32 slots triggers a rebuild to 64.
    if (entries.size() * 2 > index.size()) rebuild_index();
    return;
  }
  for (auto& e : entries) {
    if (e.key == key) {
      e.item = item;
      return;
    }
  }
  entries.push_back({key, item});
  if (entries.size() >= kIndexFrom) rebuild_index();
}

void Type::rebuild_index() {
  size_t size = 16;
  while (size < entries.size() * 2 + 2) size *= 2;
  index.assign(size, 0);
  size_t mask = size - 1;
  for (uint32_t n = 0; n < entries.size(); ++n) {
    size_t i = slot_of(entries[n].key, mask);
    while (index[i]) i = (i + 1) & mask;
    index[i] = n + 1;
  }
}

}  // namespace crdt::detail

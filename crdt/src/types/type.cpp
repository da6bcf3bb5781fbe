#include "types/type.hpp"

namespace crdt::detail {

namespace {
constexpr size_t kIndexFrom = 8;
}

Item* Type::map_get(const std::string* key) const {
  if (index) {
    auto it = index->find(key);
    return it == index->end() ? nullptr : entries[it->second].item;
  }
  for (auto& e : entries)
    if (e.key == key) return e.item;
  return nullptr;
}

void Type::map_set(const std::string* key, Item* item) {
  if (index) {
    auto [it, inserted] = index->try_emplace(key, static_cast<uint32_t>(entries.size()));
    if (inserted) {
      entries.push_back({key, item});
    } else {
      entries[it->second].item = item;
    }
    return;
  }
  for (auto& e : entries) {
    if (e.key == key) {
      e.item = item;
      return;
    }
  }
  entries.push_back({key, item});
  if (entries.size() >= kIndexFrom) {
    index = std::make_unique<std::unordered_map<const std::string*, uint32_t>>();
    for (uint32_t i = 0; i < entries.size(); ++i) index->emplace(entries[i].key, i);
  }
}

}  // namespace crdt::detail

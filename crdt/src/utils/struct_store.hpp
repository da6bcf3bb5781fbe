#pragma once
// Per client, the structs in clock order without gaps; found by (pivoting) binary search.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "structs/item.hpp"

namespace crdt::detail {

using StructList = std::vector<Item*>;

class StructStore {
 public:
  std::unordered_map<uint64_t, StructList> clients;

  uint64_t get_state(uint64_t client) const {
    auto it = clients.find(client);
    if (it == clients.end() || it->second.empty()) return 0;
    const Item* last = it->second.back();
    return last->id.clock + last->length;
  }
  StructList* list(uint64_t client) {
    auto it = clients.find(client);
    return it == clients.end() ? nullptr : &it->second;
  }
  const StructList* list(uint64_t client) const {
    auto it = clients.find(client);
    return it == clients.end() ? nullptr : &it->second;
  }
  // The struct holding `id`; nullptr when the store does not have it.
  Item* find(ID id) const;
  void add(Item* s) {
    s->flags |= info::kIntegrated;
    clients[s->id.client].push_back(s);
  }
};

// Index of the struct holding `clock`; SIZE_MAX when no struct holds it.
size_t find_index(const StructList& structs, uint64_t clock);

}  // namespace crdt::detail

#pragma once
// Deleted ranges per client; sorted and merged before use.
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <vector>

#include "crdt/encoding.hpp"

namespace crdt::detail {

struct DeleteItem {
  uint64_t clock;
  uint64_t len;
};

struct DeleteSet {
  // Client order of first insertion, kept for deterministic iteration.
  std::vector<uint64_t> order;
  std::unordered_map<uint64_t, std::vector<DeleteItem>> clients;

  bool empty() const { return clients.empty(); }
  void add(uint64_t client, uint64_t clock, uint64_t len) {
    auto [it, inserted] = clients.try_emplace(client);
    if (inserted) order.push_back(client);
    it->second.push_back({clock, len});
  }
  std::vector<DeleteItem>* get(uint64_t client) {
    auto it = clients.find(client);
    return it == clients.end() ? nullptr : &it->second;
  }
  void sort_and_merge();
  bool contains(uint64_t client, uint64_t clock) const;
};

DeleteSet merge_delete_sets(const std::vector<DeleteSet>& sets);
// Clients in descending order, as yjs writes them.
void write_delete_set(Encoder& e, const DeleteSet& ds);
std::expected<DeleteSet, Error> read_delete_set(Decoder& d);

}  // namespace crdt::detail

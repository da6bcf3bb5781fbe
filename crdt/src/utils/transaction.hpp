#pragma once
// One transaction: what changed, for clean-up (gc, merging) and the update it emits.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "crdt/doc.hpp"
#include "doc_state.hpp"
#include "utils/delete_set.hpp"

namespace crdt::detail {

struct Transaction {
  explicit Transaction(DocState& d, Origin o);
  DocState& doc;
  Origin origin;
  bool local = false;
  std::unordered_map<uint64_t, uint64_t> before_state;
  DeleteSet delete_set;
  std::vector<Item*> merge_structs;
  std::vector<Item*> retired;  // structs replaced in the store, freed after clean-up
  std::vector<Type*> changed_texts;  // text types this transaction added to or deleted from

  uint64_t before(uint64_t client) const {
    auto it = before_state.find(client);
    return it == before_state.end() ? 0 : it->second;
  }
};

// gc, struct merging, and the update observers.
void cleanup_transaction(Transaction& tr);

}  // namespace crdt::detail

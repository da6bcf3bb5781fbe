#pragma once
// What a Doc holds: the struct store, its roots, pending updates and observers.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crdt/doc.hpp"
#include "types/type.hpp"
#include "utils/delete_set.hpp"
#include "utils/interner.hpp"
#include "utils/item_pool.hpp"
#include "utils/struct_store.hpp"

namespace crdt::detail {

struct PendingStructs {
  std::map<uint64_t, uint64_t> missing;  // client -> lowest clock we wait for
  std::vector<uint8_t> update;          // v1 update of the structs that could not be applied
};

struct Transaction;

struct DocState {
  uint64_t client_id = 0;
  bool gc = true;
  StructStore store;
  Interner keys;
  ItemPool pool;
  // Roots in first-use order (yjs's doc.share).
  std::vector<std::pair<const Key*, std::unique_ptr<Type>>> roots;
  std::optional<PendingStructs> pending_structs;
  std::optional<std::vector<uint8_t>> pending_ds;  // v1 update with no structs
  uint64_t next_observer = 0;
  std::vector<std::pair<uint64_t, Doc::UpdateObserver>> observers;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  Type* root(std::string_view name) const;
  Type* get_or_create_root(const Key* name);
  ~DocState();
};

}  // namespace crdt::detail

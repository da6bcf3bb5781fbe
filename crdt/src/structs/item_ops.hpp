#pragma once
// Integration, splitting, deletion, gc and merging of structs, as yjs's Item does them.
#include <cstdint>
#include <optional>

#include "crdt/encoding.hpp"
#include "structs/item.hpp"
#include "utils/transaction.hpp"

namespace crdt::detail {

Item* split_item(Transaction& tr, Item* left, uint64_t diff);
// Index of the struct that starts at `clock`, splitting the one that holds it if needed.
size_t find_index_clean_start(Transaction& tr, StructList& structs, uint64_t clock);
Item* get_item_clean_start(Transaction& tr, ID id);
Item* get_item_clean_end(Transaction& tr, ID id);

// The client whose structs are missing before this one can be integrated, or nullopt (and then the
// left/right/parent are resolved).
std::optional<uint64_t> get_missing(Transaction& tr, Item* item);
void integrate(Transaction& tr, Item* item, uint64_t offset);
void delete_item(Transaction& tr, Item* item);
void gc_item(Item* item, bool parent_gcd);
// Appends `right` to `left` when both are the same kind and adjacent; false otherwise.
bool merge_structs(Item* left, Item* right);

// Writes the struct from `offset` on (v1).
void write_struct(Encoder& e, const Item* s, uint64_t offset);
void write_content(Encoder& e, const Item* s, uint64_t offset);

}  // namespace crdt::detail

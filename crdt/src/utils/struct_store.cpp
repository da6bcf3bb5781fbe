/*
 * Finds the struct that covers a clock: StructStore::find picks the client's list and find_index
 * searches it, both relying on sorted clocks.
 */
#include "utils/struct_store.hpp"

#include <cstddef>
#include <limits>

namespace crdt::detail {

size_t find_index(const StructList& structs, uint64_t clock) {
  if (structs.empty()) return std::numeric_limits<size_t>::max();
  size_t left = 0;
  size_t right = structs.size() - 1;
  const Item* mid = structs[right];
  uint64_t midclock = mid->id.clock;
  if (midclock == clock) return right;
  // Pivot on the clock's share of the whole range: clocks are nearly dense.
  uint64_t span = midclock + mid->length - 1;
  // With structs at 0, 5 and 10 of lengths 5, 5 and 10, clock 7 gives 7 / 19 * 2, so index 0; the
  // loop then moves to 1.
  size_t midindex = span == 0 ? 0 : static_cast<size_t>((static_cast<double>(clock) / static_cast<double>(span)) * static_cast<double>(right));
  if (midindex > right) midindex = right;
  while (left <= right) {
    mid = structs[midindex];
    midclock = mid->id.clock;
    if (midclock <= clock) {
      if (clock < midclock + mid->length) return midindex;
      left = midindex + 1;
    } else {
      // right is unsigned, so 0 - 1 would wrap.
      if (midindex == 0) break;
      right = midindex - 1;
    }
    midindex = (left + right) / 2;
  }
  return std::numeric_limits<size_t>::max();
}

Item* StructStore::find(ID id) const {
  auto* l = list(id.client);
  if (!l) return nullptr;
  size_t i = find_index(*l, id.clock);
  return i == std::numeric_limits<size_t>::max() ? nullptr : (*l)[i];
}

}  // namespace crdt::detail

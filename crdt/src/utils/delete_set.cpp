/*
 * Gathers, normalizes, queries and serializes the ranges of clocks deleted for each client. Ranges
 * arrive through add in any order and may overlap; sort_and_merge turns each list into ascending
 * ranges with gaps between them. The binary search in contains relies on that form, which
 * merge_delete_sets produces before returning and read_delete_set leaves to its caller. Merging
 * and writing walk order and look up clients with at, which throws if the two disagree, so both
 * must hold the same clients.
 */
#include "utils/delete_set.hpp"

#include <algorithm>

namespace crdt::detail {

// Compacts each list in place, with j counting the ranges kept so far. For {0,3}, {3,2}, {7,1} the
// second joins the first as {0,5}, the third starts past 5 and moves to index 1, and the list
// shrinks to two.
void DeleteSet::sort_and_merge() {
  for (auto& [client, dels] : clients) {
    std::stable_sort(dels.begin(), dels.end(), [](const DeleteItem& a, const DeleteItem& b) { return a.clock < b.clock; });
    size_t j = 1;
    for (size_t i = 1; i < dels.size(); ++i) {
      DeleteItem& left = dels[j - 1];
      const DeleteItem& right = dels[i];
      if (left.clock + left.len >= right.clock) {
        // The max matters when right lies inside left: {0,10} followed by {2,3} must stay 10 long,
        // not shrink to 5.
        left.len = std::max(left.len, right.clock + right.len - left.clock);
      } else {
        if (j < i) dels[j] = right;
        ++j;
      }
    }
    // j starts at 1, so without this test an empty list would grow a bogus zero range.
    if (!dels.empty()) dels.resize(j);
  }
}

bool DeleteSet::contains(uint64_t client, uint64_t clock) const {
  auto it = clients.find(client);
  if (it == clients.end()) return false;
  auto& dis = it->second;
  size_t lo = 0, hi = dis.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (dis[mid].clock <= clock) {
      if (clock < dis[mid].clock + dis[mid].len) return true;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

DeleteSet merge_delete_sets(const std::vector<DeleteSet>& sets) {
  DeleteSet merged;
  for (size_t s = 0; s < sets.size(); ++s) {
    for (uint64_t client : sets[s].order) {
      // The first set that names a client has already collected its ranges from all later sets.
      if (merged.clients.count(client)) continue;
      std::vector<DeleteItem> dels = sets[s].clients.at(client);
      for (size_t t = s + 1; t < sets.size(); ++t) {
        auto it = sets[t].clients.find(client);
        if (it != sets[t].clients.end()) dels.insert(dels.end(), it->second.begin(), it->second.end());
      }
      merged.order.push_back(client);
      merged.clients.emplace(client, std::move(dels));
    }
  }
  merged.sort_and_merge();
  return merged;
}

void write_delete_set(Encoder& e, const DeleteSet& ds) {
  std::vector<uint64_t> cs = ds.order;
  std::sort(cs.begin(), cs.end(), std::greater<>());
  e.write_var_uint(cs.size());
  for (uint64_t client : cs) {
    auto& items = ds.clients.at(client);
    e.write_var_uint(client);
    e.write_var_uint(items.size());
    for (auto& it : items) {
      e.write_var_uint(it.clock);
      e.write_var_uint(it.len);
    }
  }
}

std::expected<DeleteSet, Error> read_delete_set(Decoder& d) {
  DeleteSet ds;
  auto n = d.read_var_uint();
  if (!n) return std::unexpected(n.error());
  // A client entry takes at least two bytes, its id and its count, so a larger n cannot fit in the
  // input and is refused before the loop.
  if (*n > d.remaining() / 2) return std::unexpected(Error{"unexpected end of update data"});
  for (uint64_t i = 0; i < *n; ++i) {
    auto client = d.read_var_uint();
    if (!client) return std::unexpected(client.error());
    auto count = d.read_var_uint();
    if (!count) return std::unexpected(count.error());
    if (*count > d.remaining() / 2) return std::unexpected(Error{"unexpected end of update data"});
    for (uint64_t k = 0; k < *count; ++k) {
      auto clock = d.read_var_uint();
      if (!clock) return std::unexpected(clock.error());
      auto len = d.read_var_uint();
      if (!len) return std::unexpected(len.error());
      // Each operand passed the range check in read_var_uint, so the sum cannot wrap 64 bits
      // before it is compared.
      if (*clock + *len > kMaxSafeInteger) return std::unexpected(Error{"integer out of range"});
      ds.add(*client, *clock, *len);
    }
  }
  return ds;
}

}  // namespace crdt::detail

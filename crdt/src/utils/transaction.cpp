/*
 * Finishes a transaction: collects deleted content, merges adjacent structs, tells observers what
 * changed and frees what merging replaced. The constructor records the clients' clocks, and
 * cleanup_transaction compares them with the clocks at the end to find new structs and build the
 * update. Replaced structs wait in tr.retired, since later steps may still read them through old
 * pointers. Formatting clean-up runs as a second transaction whose own clean-up comes last.
 */
#include "utils/transaction.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "structs/item_ops.hpp"
#include "types/format_cleanup.hpp"
#include "utils/update_encoder.hpp"

namespace crdt::detail {

namespace {
constexpr size_t npos = std::numeric_limits<size_t>::max();

// Merges structs[pos] into its left neighbours as far as possible; returns how many merged.
size_t try_merge_with_lefts(Transaction& tr, StructList& structs, size_t pos) {
  Item* right = structs[pos];
  // pos must be at least 1, as the left neighbour is read at once.
  Item* left = structs[pos - 1];
  size_t i = pos;
  for (; i > 0; right = left, left = i - 1 > 0 ? structs[i - 2] : nullptr, --i) {
    if (left->deleted() == right->deleted() && left->kind == right->kind) {
      if (merge_structs(left, right)) {
        // The parent's map entry must not keep pointing at a struct that is about to be retired.
        if (right->is_item() && right->parent_sub && right->parent_kind == ParentKind::Type &&
            right->parent->map_get(right->parent_sub) == right)
          right->parent->map_set(right->parent_sub, left);
        tr.retired.push_back(right);
        continue;
      }
    }
    break;
  }
  size_t merged = pos - i;
  if (merged) {
    // Erasing once at the end keeps indices steady during the walk: with pos 5 and two merges,
    // structs 4 and 5 go and 3 holds all three.
    structs.erase(structs.begin() + static_cast<std::ptrdiff_t>(pos + 1 - merged),
                  structs.begin() + static_cast<std::ptrdiff_t>(pos + 1));
  }
  return merged;
}

void try_gc_delete_set(Transaction& tr, const DeleteSet& ds) {
  StructStore& store = tr.doc.store;
  for (uint64_t client : ds.order) {
    auto& items = ds.clients.at(client);
    StructList* structs = store.list(client);
    if (!structs) continue;
    for (size_t di = items.size(); di-- > 0;) {
      const DeleteItem& del = items[di];
      uint64_t end = del.clock + del.len;
      size_t si = find_index(*structs, del.clock);
      if (si == npos) continue;
      for (; si < structs->size() && (*structs)[si]->id.clock < end; ++si) {
        Item* s = (*structs)[si];
        if (s->is_item() && s->deleted() && !s->keep()) gc_item(s, false);
      }
    }
  }
}

void try_merge_delete_set(Transaction& tr, const DeleteSet& ds) {
  StructStore& store = tr.doc.store;
  for (uint64_t client : ds.order) {
    auto& items = ds.clients.at(client);
    StructList* structs = store.list(client);
    if (!structs) continue;
    for (size_t di = items.size(); di-- > 0;) {
      const DeleteItem& del = items[di];
      // An end of 0 would wrap around in the subtraction below.
      if (del.clock + del.len == 0) continue;
      size_t last = find_index(*structs, del.clock + del.len - 1);
      if (last == npos) continue;
      // Start one struct past the range, so that a right neighbour can join it too.
      int64_t si = static_cast<int64_t>(std::min(structs->size() - 1, 1 + last));
      while (si > 0 && (*structs)[static_cast<size_t>(si)]->id.clock >= del.clock) {
        // One call can use up several structs; si is signed because merging down to index 0 takes
        // it to -1.
        si -= 1 + static_cast<int64_t>(try_merge_with_lefts(tr, *structs, static_cast<size_t>(si)));
      }
    }
  }
}

}  // namespace

Transaction::Transaction(DocState& d, Origin o) : doc(d), origin(o) { before_state = get_state_vector(d.store); }

void cleanup_transaction(Transaction& tr) {
  DocState& doc = tr.doc;
  StructStore& store = doc.store;
  DeleteSet& ds = tr.delete_set;
  ds.sort_and_merge();
  StateVector after = get_state_vector(store);
  // Redundant formatting marks are deleted in a transaction of their own, cleaned up after this one.
  std::unique_ptr<Transaction> formatting;
  if (needs_format_cleanup(tr)) {
    formatting = std::make_unique<Transaction>(doc, nullptr);
    formatting->local = true;
    cleanup_formatting(tr, *formatting);
  }
  if (doc.gc) try_gc_delete_set(tr, ds);
  try_merge_delete_set(tr, ds);
  for (auto& [client, clock] : after) {
    uint64_t before = tr.before(client);
    if (before == clock) continue;
    StructList& structs = *store.list(client);
    size_t first = find_index(structs, before);
    // A new client starts at index 0, which has no left neighbour to merge into.
    if (first == npos || first < 1) first = 1;
    for (int64_t i = static_cast<int64_t>(structs.size()) - 1; i >= static_cast<int64_t>(first);) {
      i -= 1 + static_cast<int64_t>(try_merge_with_lefts(tr, structs, static_cast<size_t>(i)));
    }
  }
  for (size_t k = tr.merge_structs.size(); k-- > 0;) {
    // This struct may already be retired, but its id still leads to whichever struct now covers
    // that clock.
    ID id = tr.merge_structs[k]->id;
    StructList* structs = store.list(id.client);
    if (!structs) continue;
    size_t pos = find_index(*structs, id.clock);
    if (pos == npos) continue;
    if (pos + 1 < structs->size()) {
      // More than one merge means the struct at pos has itself gone into its left neighbour.
      if (try_merge_with_lefts(tr, *structs, pos + 1) > 1) continue;
    }
    if (pos > 0) try_merge_with_lefts(tr, *structs, pos);
  }
  if (!tr.local && after.count(doc.client_id) && after[doc.client_id] != tr.before(doc.client_id)) {
    // Someone else writes with our client id: pick another one, as yjs does.
    doc.client_id = random_client_id();
  }
  // Deletions do not advance any clock, so they are checked apart.
  bool changed = !ds.empty();
  if (!changed) {
    for (auto& [client, clock] : after) {
      if (tr.before(client) != clock) {
        changed = true;
        break;
      }
    }
  }
  auto alive = doc.alive;
  if (changed && !doc.observers.empty()) {
    Encoder e;
    write_clients_structs(e, store, tr.before_state);
    write_delete_set(e, ds);
    std::vector<uint8_t> update = e.take();
    // Observers may unsubscribe while being called: iterate over a copy of the ids.
    std::vector<uint64_t> ids;
    for (auto& [id, f] : doc.observers) ids.push_back(id);
    for (uint64_t id : ids) {
      if (!*alive) break;
      for (auto& [oid, f] : doc.observers) {
        if (oid == id) {
          // Call a copy: the callback may remove its own entry. The break then leaves the changed
          // list untouched.
          auto fn = f;
          fn(update, tr.origin);
          break;
        }
      }
    }
  }
  // An observer may have destroyed the document: then there is nothing left to tidy.
  if (!*alive) return;
  for (Item* s : tr.retired) doc.pool.release(s);
  tr.retired.clear();
  // Last, so that observers get this transaction's update before the one for formatting.
  if (formatting) cleanup_transaction(*formatting);
}

}  // namespace crdt::detail

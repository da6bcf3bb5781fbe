/*
 * Applies a decoded update to the store and keeps what cannot be applied yet. integrate_structs
 * adds structs whose dependencies are present and encodes the others; apply_delete_set then
 * deletes the ranges the store knows and encodes the rest. apply_decoded_update keeps both
 * leftovers in the document as pending updates, and runs another round when the store has reached
 * a clock that the pending structs were waiting for. Structs go before deletions in a round,
 * because a deletion can target a struct that has just arrived.
 */
#include "utils/update_apply.hpp"

#include <algorithm>
#include <limits>

#include "structs/item_ops.hpp"
#include "utils/update_encoder.hpp"
#include "utils/updates.hpp"

namespace crdt::detail {

namespace {

constexpr size_t npos = std::numeric_limits<size_t>::max();

struct RestStructs {
  // Client to the lowest clock waited for; a retry is worthwhile once the store's state is above
  // it.
  std::map<uint64_t, uint64_t> missing;
  std::vector<uint8_t> update;
};

// integrateStructs: a stack-based walk that integrates each struct once its dependencies are in.
std::optional<RestStructs> integrate_structs(Transaction& tr, DecodedUpdate& u) {
  StructStore& store = tr.doc.store;
  std::vector<uint64_t> ids;
  std::unordered_map<uint64_t, ClientRefs*> refs_of;
  for (auto& cr : u.clients) {
    ids.push_back(cr.client);
    refs_of[cr.client] = &cr;
  }
  // Targets are taken from the back, so the highest client id goes first.
  std::sort(ids.begin(), ids.end());
  if (ids.empty()) return std::nullopt;
  auto next_target = [&]() -> ClientRefs* {
    while (!ids.empty()) {
      auto it = refs_of.find(ids.back());
      ClientRefs* t = it == refs_of.end() ? nullptr : it->second;
      if (t && t->i < t->refs.size()) return t;
      ids.pop_back();
    }
    return nullptr;
  };
  ClientRefs* cur = next_target();
  if (!cur) return std::nullopt;
  // A large update (a snapshot being loaded) would otherwise grow each client's list by doubling.
  for (auto& cr : u.clients) {
    if (cr.refs.size() < 64) continue;
    // This can leave an empty list for a client with nothing integrated; get_state reports 0 for
    // it.
    StructList& l = store.clients[cr.client];
    l.reserve(l.size() + cr.refs.size());
  }
  std::vector<std::pair<uint64_t, std::vector<Item*>>> rest;
  auto rest_set = [&](uint64_t client, std::vector<Item*> v) {
    for (auto& r : rest) {
      if (r.first == client) {
        r.second = std::move(v);
        return;
      }
    }
    rest.emplace_back(client, std::move(v));
  };
  std::map<uint64_t, uint64_t> missing_sv;
  auto update_missing = [&](uint64_t client, uint64_t clock) {
    auto it = missing_sv.find(client);
    if (it == missing_sv.end() || it->second > clock) missing_sv[client] = clock;
  };
  std::vector<Item*> stack;
  Item* head = cur->refs[cur->i++];
  auto add_stack_to_rest = [&]() {
    for (Item* item : stack) {
      uint64_t client = item->id.client;
      auto it = refs_of.find(client);
      if (it != refs_of.end()) {
        ClientRefs* inapplicable = it->second;
        // The stacked struct was taken with i++, so step back to include it: if ref 4 failed, i is
        // 5 and the rest starts at 4.
        inapplicable->i--;
        rest_set(client, std::vector<Item*>(inapplicable->refs.begin() + static_cast<std::ptrdiff_t>(inapplicable->i),
                                            inapplicable->refs.end()));
        refs_of.erase(it);
        inapplicable->i = 0;
        // Empty refs make the main loop and next_target pass over this client from now on.
        inapplicable->refs.clear();
      } else {
        rest_set(client, {item});
      }
      ids.erase(std::remove(ids.begin(), ids.end(), client), ids.end());
    }
    stack.clear();
  };
  while (true) {
    if (!head->is_skip()) {
      uint64_t local_clock = store.get_state(head->id.client);
      if (local_clock < head->id.clock) {
        stack.push_back(head);
        // With state 10 and a head at clock 12, 11 is recorded: the head fits once the state
        // reaches 12.
        update_missing(head->id.client, head->id.clock - 1);
        add_stack_to_rest();
      } else {
        // The part of head that the store already has: with state 12, a head at 10 of length 5
        // gives 2, and three clocks are new. At state 15 the head is ignored.
        uint64_t offset = local_clock - head->id.clock;
        std::optional<uint64_t> missing;
        if (head->is_item()) missing = get_missing(tr, head);
        if (missing) {
          stack.push_back(head);
          auto it = refs_of.find(*missing);
          ClientRefs* sr = it == refs_of.end() ? nullptr : it->second;
          if (!sr || sr->refs.size() == sr->i) {
            update_missing(*missing, store.get_state(*missing));
            add_stack_to_rest();
          } else {
            // Take the next struct of the client depended on; the old head waits on the stack and
            // is checked again afterwards.
            head = sr->refs[sr->i++];
            continue;
          }
        } else if (offset == 0 || offset < head->length) {
          integrate(tr, head, offset);
        }
      }
    }
    if (!stack.empty()) {
      head = stack.back();
      stack.pop_back();
    } else if (cur && cur->i < cur->refs.size()) {
      head = cur->refs[cur->i++];
    } else {
      cur = next_target();
      if (!cur) break;
      head = cur->refs[cur->i++];
    }
  }
  if (rest.empty()) return std::nullopt;
  Encoder e;
  write_struct_lists(e, rest);
  e.write_var_uint(0);
  return RestStructs{std::move(missing_sv), e.take()};
}

// readAndApplyDeleteSet: deletes what the store has, returns the rest as an update.
std::optional<std::vector<uint8_t>> apply_delete_set(Transaction& tr, const DeleteSet& ds) {
  StructStore& store = tr.doc.store;
  DeleteSet unapplied;
  for (uint64_t client : ds.order) {
    const auto& dels = ds.clients.at(client);
    uint64_t state = store.get_state(client);
    for (const DeleteItem& del : dels) {
      uint64_t clock = del.clock;
      uint64_t clock_end = clock + del.len;
      if (clock < state) {
        // With state 10, a deletion of 8 to 12 sets aside 10 to 12 and goes on with 8 and 9.
        if (state < clock_end) unapplied.add(client, state, clock_end - state);
        // clock is below state, so the client has a non-empty list.
        StructList& structs = *store.list(client);
        size_t index = find_index(structs, clock);
        if (index == npos) continue;
        Item* s = structs[index];
        if (!s->deleted() && s->id.clock < clock) {
          // Split off the part before the deletion so that it survives; index then moves to the
          // right half.
          structs.insert(structs.begin() + static_cast<std::ptrdiff_t>(index) + 1, split_item(tr, s, clock - s->id.clock));
          ++index;
        }
        while (index < structs.size()) {
          s = structs[index++];
          if (s->id.clock < clock_end) {
            if (!s->deleted()) {
              if (clock_end < s->id.clock + s->length) {
                // index is already past s, so the surviving tail lands directly behind it.
                structs.insert(structs.begin() + static_cast<std::ptrdiff_t>(index),
                               split_item(tr, s, clock_end - s->id.clock));
              }
              delete_item(tr, s);
            }
          } else {
            break;
          }
        }
      } else {
        unapplied.add(client, clock, clock_end - clock);
      }
    }
  }
  if (unapplied.empty()) return std::nullopt;
  Encoder e;
  e.write_var_uint(0);
  write_delete_set(e, unapplied);
  return e.take();
}

std::vector<uint8_t> merge_two(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::span<const uint8_t> parts[] = {a, b};
  auto m = merge_updates_v1(parts);
  return m ? std::move(*m) : a;
}

}  // namespace

void apply_decoded_update(Transaction& tr, DecodedUpdate& first) {
  DocState& doc = tr.doc;
  DecodedUpdate current = std::move(first);
  // Retries run in the same transaction, like the nested applyUpdate of yjs.
  for (int round = 0;; ++round) {
    tr.local = false;
    bool retry = false;
    auto rest = integrate_structs(tr, current);
    if (doc.pending_structs) {
      for (auto& [client, clock] : doc.pending_structs->missing) {
        if (clock < doc.store.get_state(client)) {
          retry = true;
          break;
        }
      }
      if (rest) {
        for (auto& [client, clock] : rest->missing) {
          auto it = doc.pending_structs->missing.find(client);
          if (it == doc.pending_structs->missing.end() || it->second > clock) doc.pending_structs->missing[client] = clock;
        }
        doc.pending_structs->update = merge_two(doc.pending_structs->update, rest->update);
      }
    } else if (rest) {
      doc.pending_structs = PendingStructs{std::move(rest->missing), std::move(rest->update)};
    }
    auto ds_rest = apply_delete_set(tr, current.ds);
    // The leftovers are bytes by now, so the structs that were not integrated can go.
    release_unintegrated(current, doc.pool);
    if (doc.pending_ds) {
      std::optional<std::vector<uint8_t>> ds_rest2;
      Decoder d(*doc.pending_ds);
      // Step over the struct count that was written ahead of the delete set.
      if (d.read_var_uint()) {
        if (auto pds = read_delete_set(d)) ds_rest2 = apply_delete_set(tr, *pds);
      }
      if (ds_rest && ds_rest2) {
        doc.pending_ds = merge_two(*ds_rest, *ds_rest2);
      } else if (ds_rest) {
        doc.pending_ds = std::move(ds_rest);
      } else {
        // Empty when the pending deletions left nothing over, which clears the field.
        doc.pending_ds = std::move(ds_rest2);
      }
    } else {
      doc.pending_ds = std::move(ds_rest);
    }
    // The cap ends the loop after round 65 at the latest; pending_structs then stays stored for a
    // later update.
    if (!retry || round > 64) break;
    std::vector<uint8_t> update = std::move(doc.pending_structs->update);
    // Reset first, so the next round stores its own leftovers instead of merging them into the old
    // ones.
    doc.pending_structs.reset();
    auto next = decode_update(update, doc.pool, doc.keys);
    if (!next) break;  // our own encoding: cannot happen
    current = std::move(*next);
  }
}

}  // namespace crdt::detail

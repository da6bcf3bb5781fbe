/*
 * Writes the contents of a struct store as v1 bytes: state vectors, the structs a target state
 * lacks, and the deletions. encode_state_as_update ties these together and folds in whatever the
 * document still holds as pending. State vectors and struct sections are sorted by descending
 * client id, so their order does not depend on hash map iteration.
 */
#include "utils/update_encoder.hpp"

#include <algorithm>

#include "structs/item_ops.hpp"
#include "utils/updates.hpp"

namespace crdt::detail {

StateVector get_state_vector(const StructStore& store) {
  StateVector sv;
  for (auto& [client, structs] : store.clients) {
    if (structs.empty()) continue;
    // The state is the next free clock: a last struct at 7 with length 3 gives 10.
    sv[client] = structs.back()->id.clock + structs.back()->length;
  }
  return sv;
}

void write_state_vector(Encoder& e, const StateVector& sv) {
  std::vector<std::pair<uint64_t, uint64_t>> entries(sv.begin(), sv.end());
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first > b.first; });
  e.write_var_uint(entries.size());
  for (auto& [client, clock] : entries) {
    e.write_var_uint(client);
    e.write_var_uint(clock);
  }
}

std::expected<StateVector, Error> read_state_vector(std::span<const uint8_t> bytes) {
  Decoder d(bytes);
  StateVector sv;
  auto n = d.read_var_uint();
  if (!n) return std::unexpected(n.error());
  // An entry is two numbers of at least one byte each, which bounds the count before the loop
  // starts.
  if (*n > d.remaining() / 2) return std::unexpected(Error{"unexpected end of state vector"});
  for (uint64_t i = 0; i < *n; ++i) {
    auto client = d.read_var_uint();
    if (!client) return std::unexpected(client.error());
    auto clock = d.read_var_uint();
    if (!clock) return std::unexpected(clock.error());
    sv[*client] = *clock;
  }
  return sv;
}

namespace {

// Needs a non-empty list and a clock below the client's state. With a first struct at 0 of length
// 10 and clock 4, the header says 4 and that struct is written from offset 4; the others are
// written whole.
void write_structs(Encoder& e, const std::vector<Item*>& structs, uint64_t client, uint64_t clock) {
  clock = std::max(clock, structs[0]->id.clock);
  size_t start = find_index(structs, clock);
  e.write_var_uint(structs.size() - start);
  e.write_var_uint(client);
  e.write_var_uint(clock);
  const Item* first = structs[start];
  write_struct(e, first, clock - first->id.clock);
  for (size_t i = start + 1; i < structs.size(); ++i) write_struct(e, structs[i], 0);
}

}  // namespace

void write_clients_structs(Encoder& e, const StructStore& store, const StateVector& target) {
  std::vector<std::pair<uint64_t, uint64_t>> sm;
  // Clients known to the target are included only if the store is ahead. The second loop adds
  // those the target has never seen, from clock 0.
  for (auto& [client, clock] : target) {
    if (store.get_state(client) > clock) sm.emplace_back(client, clock);
  }
  for (auto& [client, structs] : store.clients) {
    if (!structs.empty() && !target.count(client)) sm.emplace_back(client, 0);
  }
  std::sort(sm.begin(), sm.end(), [](auto& a, auto& b) { return a.first > b.first; });
  e.write_var_uint(sm.size());
  for (auto& [client, clock] : sm) write_structs(e, *store.list(client), client, clock);
}

void write_struct_lists(Encoder& e, const std::vector<std::pair<uint64_t, std::vector<Item*>>>& lists) {
  // Sorting pointers leaves the caller's lists uncopied and in their order.
  std::vector<const std::pair<uint64_t, std::vector<Item*>>*> sorted;
  for (auto& l : lists)
    if (!l.second.empty()) sorted.push_back(&l);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first > b->first; });
  e.write_var_uint(sorted.size());
  for (auto* l : sorted) {
    // The structs of one client are contiguous, so writing starts at the first one.
    e.write_var_uint(l->second.size());
    e.write_var_uint(l->first);
    e.write_var_uint(l->second[0]->id.clock);
    for (const Item* s : l->second) write_struct(e, s, 0);
  }
}

// Deletions are derived from the structs themselves. Neighbouring deleted structs join into one
// range: 3 with length 2 and 5 with length 4 become {3, 6}. Clocks are not compared, so the list
// must have no gaps.
DeleteSet delete_set_from_store(const StructStore& store) {
  DeleteSet ds;
  for (auto& [client, structs] : store.clients) {
    std::vector<DeleteItem> items;
    for (size_t i = 0; i < structs.size(); ++i) {
      const Item* s = structs[i];
      if (s->deleted()) {
        uint64_t clock = s->id.clock;
        uint64_t len = s->length;
        while (i + 1 < structs.size() && structs[i + 1]->deleted()) {
          len += structs[i + 1]->length;
          // Moves the outer index too, so a joined struct does not start a range of its own.
          ++i;
        }
        items.push_back({clock, len});
      }
    }
    if (!items.empty()) {
      ds.order.push_back(client);
      ds.clients.emplace(client, std::move(items));
    }
  }
  return ds;
}

// sv_bytes and sv must describe the same state: the store is cut by sv, the pending structs by
// sv_bytes.
std::vector<uint8_t> encode_state_as_update(const DocState& doc, std::span<const uint8_t> sv_bytes,
                                            const StateVector& sv) {
  Encoder e;
  write_clients_structs(e, doc.store, sv);
  write_delete_set(e, delete_set_from_store(doc.store));
  std::vector<std::vector<uint8_t>> updates;
  updates.push_back(e.take());
  if (doc.pending_ds) updates.push_back(*doc.pending_ds);
  if (doc.pending_structs) {
    // A lone zero is a state vector with no entries. It stands in for empty input, which
    // read_state_vector could not parse.
    static const uint8_t empty_sv[] = {0};
    auto diff = diff_update_v1(doc.pending_structs->update,
                               sv_bytes.empty() ? std::span<const uint8_t>(empty_sv) : sv_bytes);
    if (diff) updates.push_back(std::move(*diff));
  }
  if (updates.size() > 1) {
    std::vector<std::span<const uint8_t>> spans(updates.begin(), updates.end());
    auto merged = merge_updates_v1(spans);
    if (merged) return std::move(*merged);
  }
  // Reached when nothing is pending or the merge failed; the result is then the store's own update
  // alone.
  return std::move(updates[0]);
}

}  // namespace crdt::detail

#pragma once
// Writing structs, state vectors and whole states as v1 updates.
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "crdt/encoding.hpp"
#include "doc_state.hpp"

namespace crdt::detail {

using StateVector = std::unordered_map<uint64_t, uint64_t>;

StateVector get_state_vector(const StructStore& store);
void write_state_vector(Encoder& e, const StateVector& sv);
std::expected<StateVector, Error> read_state_vector(std::span<const uint8_t> sv);

// writeClientsStructs: every client whose state is past `sm` (clients missing from sm from 0).
void write_clients_structs(Encoder& e, const StructStore& store, const StateVector& sm);
// Same for structs that are not in a store (the rest of an update that could not be applied).
void write_struct_lists(Encoder& e, const std::vector<std::pair<uint64_t, std::vector<Item*>>>& lists);
DeleteSet delete_set_from_store(const StructStore& store);
// writeStateAsUpdate followed by the pending structs and deletes, merged like yjs does.
std::vector<uint8_t> encode_state_as_update(const DocState& doc, std::span<const uint8_t> sv_bytes, const StateVector& sv);

}  // namespace crdt::detail

#pragma once
// Working on encoded updates without a document: merge, diff, state vector (yjs's updates.js).
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/error.hpp"

namespace crdt::detail {

std::expected<std::vector<uint8_t>, Error> merge_updates_v1(std::span<const std::span<const uint8_t>> updates);
std::expected<std::vector<uint8_t>, Error> diff_update_v1(std::span<const uint8_t> update, std::span<const uint8_t> sv);
std::expected<std::vector<uint8_t>, Error> state_vector_from_update_v1(std::span<const uint8_t> update);

}  // namespace crdt::detail

#pragma once
// Reading v1 updates into structs that are not yet integrated.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/encoding.hpp"
#include "structs/item.hpp"
#include "utils/delete_set.hpp"
#include "utils/interner.hpp"
#include "utils/item_pool.hpp"

namespace crdt::detail {

struct ClientRefs {
  uint64_t client = 0;
  std::vector<Item*> refs;
  size_t i = 0;
};

struct DecodedUpdate {
  std::vector<ClientRefs> clients;  // one entry per client (a repeated client replaces the earlier)
  DeleteSet ds;                     // as read: not sorted or merged
  std::vector<Item*> all;           // every struct read, for releasing those never integrated
};

enum class ReadMode {
  Apply,  // as readClientsStructRefs: info & 31 == 10 is a Skip; own-client references checked
  Lazy,   // as the lazy struct reader of mergeUpdates/diffUpdate
};

// Reads one struct (GC, Skip or Item) at `clock`.
std::expected<Item*, Error> read_struct(Decoder& d, uint64_t client, uint64_t clock, ItemPool& pool, Interner& keys,
                                        ReadMode mode);
// Reads the whole update; on error everything read is released again.
std::expected<DecodedUpdate, Error> decode_update(std::span<const uint8_t> update, ItemPool& pool, Interner& keys);
void release_unintegrated(DecodedUpdate& u, ItemPool& pool);

}  // namespace crdt::detail

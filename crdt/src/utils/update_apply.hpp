#pragma once
#include <span>

#include "utils/transaction.hpp"
#include "utils/update_decoder.hpp"

namespace crdt::detail {

// readUpdate: integrates what it can, keeps the rest pending, applies deletes, retries pending
// structs whose dependencies arrived. Cannot fail: the update was fully decoded and checked.
void apply_decoded_update(Transaction& tr, DecodedUpdate& update);

}  // namespace crdt::detail

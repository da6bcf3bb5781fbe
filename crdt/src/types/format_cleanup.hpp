#pragma once
// After a remote transaction touched formatted text, yjs deletes formatting marks that became
// redundant, in a transaction of its own. The same here, so documents and updates stay identical.
#include "utils/transaction.hpp"

namespace crdt::detail {

// Whether `tr` calls for the clean-up (a remote change to formatted text that existed before).
bool needs_format_cleanup(const Transaction& tr);
// Runs the clean-up: looks at what `tr` changed, deletes marks within `cleanup`.
void cleanup_formatting(Transaction& tr, Transaction& cleanup);

}  // namespace crdt::detail

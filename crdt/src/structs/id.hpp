#pragma once
#include <cstdint>

namespace crdt::detail {

// A struct's identity: the client that made it and its clock (UTF-16 units, entries …) on that client.
struct ID {
  uint64_t client = 0;
  uint64_t clock = 0;
  bool operator==(const ID&) const = default;
};

}  // namespace crdt::detail

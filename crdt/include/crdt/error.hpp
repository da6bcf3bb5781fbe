#pragma once
#include <string>

namespace crdt {

// Every fallible call returns std::expected<T, Error>; nothing throws out of the library.
struct Error {
  std::string message;
};

}  // namespace crdt

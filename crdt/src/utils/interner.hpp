#pragma once
// Map keys and root names are shared by many items: each distinct string is stored once.
#include <string>
#include <string_view>
#include <unordered_set>

namespace crdt::detail {

class Interner {
 public:
  const std::string* intern(std::string s) { return &*set_.insert(std::move(s)).first; }
  const std::string* find(std::string_view s) const {
    auto it = set_.find(std::string(s));
    return it == set_.end() ? nullptr : &*it;
  }

 private:
  std::unordered_set<std::string> set_;  // node-based: pointers stay valid
};

}  // namespace crdt::detail

#pragma once
// Items are allocated in chunks and recycled, so a document of many small items stays compact.
#include <memory>
#include <vector>

#include "structs/item.hpp"

namespace crdt::detail {

class ItemPool {
 public:
  Item* make() {
    if (free_.empty()) grow();
    Item* it = free_.back();
    free_.pop_back();
    new (it) Item();
    return it;
  }
  // Frees the item and the content it owns.
  void release(Item* it) {
    content_free(it->content, it->length);
    it->~Item();
    free_.push_back(it);
  }

 private:
  static constexpr size_t kChunk = 512;
  struct Chunk {
    alignas(Item) unsigned char raw[sizeof(Item) * kChunk];
  };
  void grow() {
    chunks_.push_back(std::make_unique<Chunk>());
    Item* base = reinterpret_cast<Item*>(chunks_.back()->raw);
    free_.reserve(free_.size() + kChunk);
    for (size_t i = kChunk; i-- > 0;) free_.push_back(base + i);
  }
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<Item*> free_;
};

}  // namespace crdt::detail

/*
 * Returns the same Key pointer for equal strings, so keys from one interner can be compared by
 * address. intern hashes the text and probes the table; on a miss, store finds room and place
 * writes the Key there. The table holds only pointers, so growing it rehashes them while the
 * stored text stays put. Keys are not removed singly and stay valid until the interner's storage
 * is destroyed.
 */
#pragma once
// Map keys and root names are shared by many items: each distinct string is stored once, packed
// into chunks (a length and the bytes), and found through an open-addressing table.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace crdt::detail {

// A header whose characters follow it directly in memory. view() computes their address from this,
// so a Key copied elsewhere would lose its text; pass it by pointer.
struct Key {
  uint32_t size;
  std::string_view view() const { return {reinterpret_cast<const char*>(this) + sizeof(Key), size}; }
  std::string str() const { return std::string(view()); }
};

class Interner {
 public:
  const Key* intern(std::string_view s) {
    if (table_.empty()) table_.assign(16, nullptr);
    // The table size is 16 doubled some number of times, so a mask can replace the modulo.
    size_t mask = table_.size() - 1;
    size_t i = hash(s) & mask;
    // The probe must meet an empty slot to end, which holds because at least half the slots are
    // free.
    while (table_[i]) {
      if (table_[i]->view() == s) return table_[i];
      i = (i + 1) & mask;
    }
    const Key* k = store(s);
    table_[i] = k;
    // Keeps the table at most half full: the ninth string in 16 slots makes 18 > 16 and doubles it
    // to 32.
    if (++count_ * 2 > table_.size()) grow();
    return k;
  }

 private:
  static size_t hash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // The mask uses only low bits, so higher bits are folded down into them.
    return static_cast<size_t>(h ^ (h >> 29));
  }
  const Key* store(std::string_view s) {
    // Rounds up so that the next Key in the chunk is aligned: with a 4-byte header and alignment,
    // 5 characters need 9 bytes and take 12.
    size_t need = (sizeof(Key) + s.size() + alignof(Key) - 1) & ~(alignof(Key) - 1);
    // An oversized string gets its own block, and the current chunk stays open for later small
    // ones.
    if (need > kChunk) {
      big_.push_back(std::make_unique<char[]>(need));
      return place(big_.back().get(), s);
    }
    if (chunks_.empty() || used_ + need > chunk_size_) {
      // Chunks grow from small, so a table for a single update stays cheap.
      chunk_size_ = chunks_.empty() ? std::max<size_t>(256, need) : std::min(kChunk, chunk_size_ * 2);
      // Doubling may still fall short: after a 256-byte chunk, a need of 5000 exceeds 512, so the
      // full chunk size is used.
      if (chunk_size_ < need) chunk_size_ = kChunk;
      chunks_.push_back(std::make_unique<char[]>(chunk_size_));
      used_ = 0;
    }
    char* at = chunks_.back().get() + used_;
    used_ += need;
    return place(at, s);
  }
  static const Key* place(char* at, std::string_view s) {
    Key* k = new (at) Key{static_cast<uint32_t>(s.size())};
    std::memcpy(at + sizeof(Key), s.data(), s.size());
    return k;
  }
  void grow() {
    std::vector<const Key*> old = std::move(table_);
    table_.assign(old.size() * 2, nullptr);
    size_t mask = table_.size() - 1;
    for (const Key* k : old) {
      if (!k) continue;
      // The old keys are all distinct, so only a free slot is sought and no text is compared.
      size_t i = hash(k->view()) & mask;
      while (table_[i]) i = (i + 1) & mask;
      table_[i] = k;
    }
  }
  static constexpr size_t kChunk = 16384;
  std::vector<const Key*> table_;
  size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::unique_ptr<char[]>> big_;
  size_t used_ = 0;
  size_t chunk_size_ = 0;
};

}  // namespace crdt::detail

/*
 * Merges, trims and summarises encoded updates without building a document. A LazyReader yields
 * structs one by one, and a LazyWriter regroups them into client sections. Reader and delete set
 * share one Decoder, so the structs must be read to the end before read_delete_set is called. The
 * structs live in a pool local to each call, which is why results leave as bytes.
 */
#include "utils/updates.hpp"

#include <algorithm>
#include <functional>

#include "crdt/doc.hpp"
#include "crdt/encoding.hpp"
#include "structs/item_ops.hpp"
#include "utils/delete_set.hpp"
#include "utils/update_decoder.hpp"
#include "utils/update_encoder.hpp"

namespace crdt::detail {

namespace {

// Reads the structs of an update one at a time.
class LazyReader {
 public:
  // Reads the client count and the first struct at once, so curr is usable straight after
  // construction. The Decoder is held by reference and must stay in place as long as the reader.
  LazyReader(Decoder& d, ItemPool& pool, Interner& keys, bool filter_skips)
      : d_(d), pool_(pool), keys_(keys), filter_skips_(filter_skips) {
    auto n = d_.read_var_uint();
    if (!n) {
      error_ = n.error();
    } else {
      clients_left_ = *n;
    }
    next();
  }
  Item* curr = nullptr;
  const std::optional<Error>& error() const { return error_; }

  // A null result means either the end or a failure; only error() tells which.
  Item* next() {
    do {
      curr = read_one();
    } while (filter_skips_ && curr && curr->is_skip());
    return curr;
  }

 private:
  Item* read_one() {
    if (error_) return nullptr;
    // A loop, because a section may announce zero structs.
    while (structs_left_ == 0) {
      if (clients_left_ == 0) return nullptr;
      --clients_left_;
      auto count = d_.read_var_uint();
      // An error in one read is passed along to the next, so the single test of clock covers all
      // three.
      auto client = count ? d_.read_var_uint() : std::expected<uint64_t, Error>(std::unexpected(count.error()));
      auto clock = client ? d_.read_var_uint() : std::expected<uint64_t, Error>(std::unexpected(client.error()));
      if (!clock) {
        error_ = clock.error();
        return nullptr;
      }
      if (*count > d_.remaining()) {
        error_ = Error{"unexpected end of update data"};
        return nullptr;
      }
      structs_left_ = *count;
      client_ = *client;
      clock_ = *clock;
    }
    --structs_left_;
    auto s = read_struct(d_, client_, clock_, pool_, keys_, ReadMode::Lazy);
    if (!s) {
      error_ = s.error();
      return nullptr;
    }
    clock_ += (*s)->length;
    if (clock_ > kMaxSafeInteger) {
      error_ = Error{"integer out of range"};
      return nullptr;
    }
    return *s;
  }

  Decoder& d_;
  ItemPool& pool_;
  Interner& keys_;
  bool filter_skips_;
  std::optional<Error> error_;
  uint64_t clients_left_ = 0;
  uint64_t structs_left_ = 0;
  uint64_t client_ = 0;
  uint64_t clock_ = 0;
};

// A section starts with its struct count, which is known only once the client changes. Structs are
// therefore buffered in rest_, and flush stores the bytes with their count. Callers must pass one
// client's structs in a row and without clock gaps, since only the first clock is written.
class LazyWriter {
 public:
  void write(const Item* s, uint64_t offset) {
    if (written_ > 0 && curr_client_ != s->id.client) flush();
    if (written_ == 0) {
      curr_client_ = s->id.client;
      rest_.write_var_uint(s->id.client);
      // A struct at 5 written with offset 3 opens its section at clock 8.
      rest_.write_var_uint(s->id.clock + offset);
    }
    write_struct(rest_, s, offset);
    ++written_;
  }
  // The Encoder is returned still open so that the caller can append the delete set.
  Encoder finish() {
    flush();
    Encoder out;
    out.write_var_uint(parts_.size());
    for (auto& [n, bytes] : parts_) {
      out.write_var_uint(n);
      out.write_raw(bytes);
    }
    return out;
  }

 private:
  void flush() {
    if (written_ > 0) {
      parts_.emplace_back(written_, rest_.take());
      rest_ = Encoder();
      written_ = 0;
    }
  }
  uint64_t curr_client_ = 0;
  uint64_t written_ = 0;
  Encoder rest_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> parts_;
};

// Cuts off the part of left from diff onwards; diff must lie inside the struct. An item at 10 with
// length 5 and diff 2 gives a new one at 12 with length 3, while left keeps length 2.
Item* slice_struct(ItemPool& pool, Item* left, uint64_t diff) {
  Item* s = pool.make();
  s->kind = left->kind;
  s->id = ID{left->id.client, left->id.clock + diff};
  s->length = left->length - diff;
  if (left->is_item()) {
    // The right part originates from the unit just before it, which is the last one left keeps: 11
    // in the example above.
    s->set_origin(ID{left->id.client, left->id.clock + diff - 1});
    if (left->has_right_origin()) s->set_right_origin(left->right_origin);
    s->parent_kind = left->parent_kind;
    s->parent = left->parent;
    if (left->parent_kind == ParentKind::Id) {
      // The parent id lived in `origin`; a slice always has an origin, so the parent is not written.
      s->parent_kind = ParentKind::None;
      s->parent = nullptr;
    }
    s->parent_sub = left->parent_sub;
    s->content = content_splice(left->content, left->length, diff);
    s->flags |= left->flags & info::kCountable;
    left->length = diff;  // what its content now holds (it is released later)
  }
  return s;
}

// Skips and GCs append; items never merge here (they have no `right` yet).
bool lazy_merge(Item* left, const Item* right) {
  if (left->kind != right->kind || left->is_item()) return false;
  // The caller must ensure that right directly follows left. GCs of length 3 and 2 leave as one of
  // length 5.
  left->length += right->length;
  return true;
}

// Array.prototype.sort as V8 runs it on short arrays (a run, then binary insertion), so that even
// ties the comparator cannot order come out as in yjs.
template <class T, class Cmp>
void js_sort(std::vector<T>& a, Cmp cmp) {
  size_t n = a.size();
  if (n < 2) return;
  // Longer input takes a stable sort instead, which also keeps ties in their order.
  if (n >= 64) {
    std::stable_sort(a.begin(), a.end(), [&](const T& x, const T& y) { return cmp(x, y) < 0; });
    return;
  }
  size_t run = 2;
  bool descending = cmp(a[1], a[0]) < 0;
  for (size_t i = 2; i < n; ++i) {
    int order = cmp(a[i], a[i - 1]);
    // A descending run must be strict, so reversing it never swaps equal elements. For 5, 3, 1, 4
    // the run is the first three; reversed it is 1, 3, 5, and 4 is then inserted before 5.
    if (descending ? order >= 0 : order < 0) break;
    ++run;
  }
  if (descending) std::reverse(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(run));
  for (size_t start = run; start < n; ++start) {
    T pivot = a[start];
    size_t left = 0, right = start;
    while (left < right) {
      size_t mid = left + ((right - left) >> 1);
      // Equal elements send the search to the right, so the pivot lands behind them.
      if (cmp(pivot, a[mid]) < 0) {
        right = mid;
      } else {
        left = mid + 1;
      }
    }
    for (size_t p = start; p > left; --p) a[p] = a[p - 1];
    a[left] = pivot;
  }
}

}  // namespace

std::expected<std::vector<uint8_t>, Error> merge_updates_v1(std::span<const std::span<const uint8_t>> updates) {
  // A single update is copied without being decoded, so malformed bytes are not noticed here.
  if (updates.size() == 1) return std::vector<uint8_t>(updates[0].begin(), updates[0].end());
  ItemPool pool;
  Interner keys;
  std::vector<Item*> owned;
  // Releases the structs on every return path. Declared after pool and owned, it is destroyed
  // before them.
  struct Cleanup {
    ItemPool& pool;
    std::vector<Item*>& owned;
    ~Cleanup() {
      for (Item* s : owned) pool.release(s);
    }
  } cleanup{pool, owned};

  std::vector<Decoder> decoders;
  decoders.reserve(updates.size());
  for (auto u : updates) decoders.emplace_back(u);
  std::vector<std::unique_ptr<LazyReader>> readers_storage;
  // Skips in the inputs are dropped. Gaps are found again from the clocks, because another update
  // may fill them.
  for (auto& d : decoders) readers_storage.push_back(std::make_unique<LazyReader>(d, pool, keys, true));
  std::vector<LazyReader*> readers;
  for (auto& r : readers_storage) readers.push_back(r.get());

  // Every struct read is released at the end; remember them as they come.
  auto track = [&](Item* s) {
    if (s) owned.push_back(s);
    return s;
  };
  // Tracking comes before the error check so that an early return still releases the first
  // structs.
  for (auto* r : readers) track(r->curr);
  for (auto* r : readers)
    if (r->error()) return std::unexpected(*r->error());
  auto advance = [&](LazyReader* r) {
    Item* s = r->next();
    track(s);
    return s;
  };

  struct Write {
    Item* s;
    uint64_t offset;
  };
  // The struct chosen last but not yet written. It is held back because it may still grow or be
  // shortened by what follows.
  std::optional<Write> cw;
  LazyWriter writer;
  while (true) {
    for (auto* r : readers)
      if (r->error()) return std::unexpected(*r->error());
    // Readers move on at different speeds, so finished ones are removed and the rest sorted again
    // in each round. The front one then has the highest client and, within it, the lowest clock.
    readers.erase(std::remove_if(readers.begin(), readers.end(), [](LazyReader* r) { return r->curr == nullptr; }),
                  readers.end());
    js_sort(readers, [](LazyReader* a, LazyReader* b) -> int {
      const Item* x = a->curr;
      const Item* y = b->curr;
      if (x->id.client == y->id.client) {
        if (x->id.clock == y->id.clock) {
          if (x->kind == y->kind) return 0;
          return x->is_skip() ? 1 : -1;
        }
        return x->id.clock < y->id.clock ? -1 : 1;
      }
      return y->id.client < x->id.client ? -1 : 1;
    });
    if (readers.empty()) break;
    LazyReader* cd = readers[0];
    uint64_t first_client = cd->curr->id.client;
    if (cw) {
      Item* curr = cd->curr;
      bool iterated = false;
      // Passes over structs that cw already covers: with cw spanning 0 to 10, one at 4 with length
      // 6 adds nothing.
      while (curr && curr->id.clock + curr->length <= cw->s->id.clock + cw->s->length &&
             curr->id.client >= cw->s->id.client) {
        curr = advance(cd);
        iterated = true;
      }
      if (cd->error()) return std::unexpected(*cd->error());
      // This reader ended, changed client or jumped past a gap, so another may now hold the
      // earlier struct. Sort again before choosing.
      if (!curr || curr->id.client != first_client ||
          (iterated && curr->id.clock > cw->s->id.clock + cw->s->length))
        continue;
      if (first_client != cw->s->id.client) {
        writer.write(cw->s, cw->offset);
        cw = Write{curr, 0};
        advance(cd);
      } else if (cw->s->id.clock + cw->s->length < curr->id.clock) {
        if (cw->s->is_skip()) {
          cw->s->length = curr->id.clock + curr->length - cw->s->id.clock;
        } else {
          writer.write(cw->s, cw->offset);
          // With cw at 0 of length 3 and curr at 5, the gap becomes a Skip at 3 of length 2. curr
          // is not consumed here: the loop below finds it right behind the Skip and takes it.
          uint64_t diff = curr->id.clock - cw->s->id.clock - cw->s->length;
          Item* skip = track(pool.make());
          skip->kind = StructKind::Skip;
          skip->id = ID{first_client, cw->s->id.clock + cw->s->length};
          skip->length = diff;
          cw = Write{skip, 0};
        }
      } else {
        uint64_t diff = cw->s->id.clock + cw->s->length - curr->id.clock;
        if (diff > 0) {
          // On overlap a Skip gives way to real data and is shortened; otherwise curr loses its
          // known front. If cw ends at 10 and curr is at 8 with length 5, diff is 2 and the slice
          // starts at 10 with length 3.
          if (cw->s->is_skip()) {
            cw->s->length -= diff;
          } else {
            curr = track(slice_struct(pool, curr, diff));
          }
        }
        // After a merge the reader stays where it is. Its struct now ends where cw ends, so the
        // next round passes over it as covered.
        if (!lazy_merge(cw->s, curr)) {
          writer.write(cw->s, cw->offset);
          cw = Write{curr, 0};
          advance(cd);
        }
      }
    } else {
      cw = Write{cd->curr, 0};
      advance(cd);
    }
    // While the same reader continues without a gap, its structs can be written without sorting
    // again. Duplicates in other readers are passed over later.
    for (Item* next = cd->curr; next && next->id.client == first_client &&
                                next->id.clock == cw->s->id.clock + cw->s->length && !next->is_skip();
         next = advance(cd)) {
      writer.write(cw->s, cw->offset);
      cw = Write{next, 0};
    }
  }
  for (auto& r : readers_storage)
    if (r->error()) return std::unexpected(*r->error());
  if (cw) writer.write(cw->s, cw->offset);
  Encoder out = writer.finish();
  std::vector<DeleteSet> dss;
  // All readers have run to their end by now, so each decoder stands at the start of its delete
  // set.
  for (auto& d : decoders) {
    auto ds = read_delete_set(d);
    if (!ds) return std::unexpected(ds.error());
    dss.push_back(std::move(*ds));
  }
  write_delete_set(out, merge_delete_sets(dss));
  return out.take();
}

std::expected<std::vector<uint8_t>, Error> diff_update_v1(std::span<const uint8_t> update, std::span<const uint8_t> sv) {
  auto state = read_state_vector(sv);
  if (!state) return std::unexpected(state.error());
  ItemPool pool;
  Interner keys;
  Decoder d(update);
  LazyReader reader(d, pool, keys, false);
  LazyWriter writer;
  // Releases the current struct after moving on, so pointers to it are dead once step returns.
  auto step = [&]() {
    Item* old = reader.curr;
    reader.next();
    pool.release(old);
  };
  while (reader.curr) {
    Item* curr = reader.curr;
    uint64_t client = curr->id.client;
    auto it = state->find(client);
    uint64_t sv_clock = it == state->end() ? 0 : it->second;
    if (curr->is_skip()) {
      step();
      continue;
    }
    if (curr->id.clock + curr->length > sv_clock) {
      // For a known clock of 7 and a struct at 5 with length 4, writing starts at offset 2. A
      // client missing from the state vector counts as 0 and is written whole.
      writer.write(curr, sv_clock > curr->id.clock ? sv_clock - curr->id.clock : 0);
      step();
      // Everything after the first written struct is copied, Skips included, since the section
      // relies on unbroken clocks.
      while (reader.curr && reader.curr->id.client == client) {
        writer.write(reader.curr, 0);
        step();
      }
    } else {
      while (reader.curr && reader.curr->id.client == client &&
             reader.curr->id.clock + reader.curr->length <= sv_clock)
        step();
    }
  }
  if (reader.error()) return std::unexpected(*reader.error());
  Encoder out = writer.finish();
  // The delete set is passed on in full; the state vector says nothing about deletions.
  auto ds = read_delete_set(d);
  if (!ds) return std::unexpected(ds.error());
  write_delete_set(out, *ds);
  return out.take();
}

std::expected<std::vector<uint8_t>, Error> state_vector_from_update_v1(std::span<const uint8_t> update) {
  ItemPool pool;
  Interner keys;
  Decoder d(update);
  LazyReader reader(d, pool, keys, false);
  Encoder body;
  uint64_t size = 0;
  Item* curr = reader.curr;
  if (curr) {
    uint64_t cur_client = curr->id.client;
    // A state vector promises everything below its clock, so a client whose section starts above 0
    // gets no entry.
    bool stop = curr->id.clock != 0;
    uint64_t cur_clock = stop ? 0 : curr->id.clock + curr->length;
    for (; curr; curr = reader.next()) {
      if (cur_client != curr->id.client) {
        if (cur_clock != 0) {
          ++size;
          body.write_var_uint(cur_client);
          body.write_var_uint(cur_clock);
        }
        cur_client = curr->id.client;
        cur_clock = 0;
        stop = curr->id.clock != 0;
      }
      // Structs behind a Skip no longer move the clock: 0 to 2, a Skip, then more structs gives 3.
      if (curr->is_skip()) stop = true;
      if (!stop) cur_clock = curr->id.clock + curr->length;
      pool.release(curr);
      // The struct has been released, so the reader must not keep pointing at it.
      reader.curr = nullptr;
    }
    if (reader.error()) return std::unexpected(*reader.error());
    if (cur_clock != 0) {
      ++size;
      body.write_var_uint(cur_client);
      body.write_var_uint(cur_clock);
    }
  }
  if (reader.error()) return std::unexpected(*reader.error());
  // The entry count comes first but is known only now, hence the separate body.
  Encoder out;
  out.write_var_uint(size);
  out.write_raw(body.bytes());
  return out.take();
}

}  // namespace crdt::detail

/*
 * Deletes rich-text format markers that have become redundant after a transaction.
 * cleanup_formatting goes through the structs tr added and the ranges it deleted: a text whose
 * markers were touched is queued for a pass over its list, while other deletions get a look at the
 * gap around them. Splits are made under tr and deletions under cleanup, which must be a different
 * transaction because tr's delete set is being walked.
 */
#include "types/format_cleanup.hpp"

#include <algorithm>
#include <limits>

#include "structs/item_ops.hpp"
#include "types/type.hpp"

namespace crdt::detail {

namespace {

constexpr size_t npos = std::numeric_limits<size_t>::max();

// Attribute values as JavaScript compares them with ===: objects by identity.
bool strict_equal(const Any* a, const Any* b) {
  // A missing attribute and an explicit null count as the same value.
  bool an = !a || a->is_null(), bn = !b || b->is_null();
  if (an || bn) return an && bn;
  if (a == b) return true;
  // Two separate objects with equal members are different here; the pointer test above has already
  // accepted the same one.
  auto by_identity = [](const Any* v) {
    return v->as_object() || v->as_array() || std::holds_alternative<Bytes>(v->value);
  };
  if (by_identity(a) || by_identity(b)) return false;
  if (a->is_number() && b->is_number()) return a->number() == b->number();
  return a->value == b->value;
}

// A JavaScript Map from format key to value.
class Attrs {
 public:
  const Any* get(const std::string& k) const {
    for (auto& [key, v] : m_)
      if (key == k) return v;
    return nullptr;
  }
  void set(const std::string& k, const Any* v) {
    for (auto& [key, val] : m_) {
      if (key == k) {
        val = v;
        return;
      }
    }
    m_.emplace_back(k, v);
  }
  void erase(const std::string& k) {
    m_.erase(std::remove_if(m_.begin(), m_.end(), [&](auto& e) { return e.first == k; }), m_.end());
  }
  void update(const FormatContent& f) {
    // A null value ends a format, so the key is removed rather than stored. Other values are kept
    // as pointers into the marker's content, which delete_item leaves in place.
    if (f.value.is_null()) {
      erase(f.key);
    } else {
      set(f.key, &f.value);
    }
  }

 private:
  std::vector<std::pair<std::string, const Any*>> m_;
};

bool is_format(const Item* i) { return i->is_item() && i->content.kind == ContentKind::Format; }

// start_attrs holds the formats in force at start, curr_attrs those at curr. Returns the number of
// markers deleted.
int cleanup_formatting_gap(Transaction& t, Item* start, Item* curr, const Attrs& start_attrs, Attrs& curr_attrs) {
  Item* end = start;
  std::vector<std::pair<std::string, const FormatContent*>> end_formats;
  auto end_get = [&](const std::string& k) -> const FormatContent* {
    for (auto& [key, f] : end_formats)
      if (key == k) return f;
    return nullptr;
  };
  // The gap runs to the first live countable item. For each key, end_formats ends up with the last
  // live marker in it.
  while (end && (!end->countable() || end->deleted())) {
    if (!end->deleted() && is_format(end)) {
      const FormatContent* f = end->content.format;
      bool found = false;
      for (auto& [key, val] : end_formats) {
        if (key == f->key) {
          val = f;
          found = true;
        }
      }
      if (!found) end_formats.emplace_back(f->key, f);
    }
    end = end->right;
  }
  int cleanups = 0;
  bool reached_curr = false;
  while (start != end) {
    if (curr == start) reached_curr = true;
    if (!start->deleted() && is_format(start)) {
      const FormatContent& f = *start->content.format;
      const Any* start_value = start_attrs.get(f.key);
      // A marker goes if a later one in the gap overrides it or if it repeats the value at start.
      // With bold true at start and a gap of bold null, bold true, the first is overridden and the
      // second changes nothing, so both go.
      if (end_get(f.key) != &f || strict_equal(start_value, &f.value)) {
        delete_item(t, start);
        ++cleanups;
        // curr_attrs may still hold the value of the marker just deleted, so the value from start
        // is put back. Markers from curr onwards do not affect it.
        if (!reached_curr && strict_equal(curr_attrs.get(f.key), &f.value) && !strict_equal(start_value, &f.value)) {
          if (!start_value || start_value->is_null()) {
            curr_attrs.erase(f.key);
          } else {
            curr_attrs.set(f.key, start_value);
          }
        }
      }
      if (!reached_curr && !start->deleted()) curr_attrs.update(f);
    }
    start = start->right;
  }
  return cleanups;
}

// Works without knowing the attributes in force: it moves to the right end of the gap, then walks
// left. The first marker met for a key is the last in the text and stays; earlier ones for that
// key are deleted.
void cleanup_contextless_gap(Transaction& t, Item* item) {
  while (item && item->right && (item->right->deleted() || !item->right->countable())) item = item->right;
  std::vector<std::string> seen;
  while (item && (item->deleted() || !item->countable())) {
    if (!item->deleted() && is_format(item)) {
      const std::string& key = item->content.format->key;
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        delete_item(t, item);
      } else {
        seen.push_back(key);
      }
    }
    item = item->left;
  }
}

void cleanup_text_formatting(Transaction& t, Type* type) {
  Item* start = type->start;
  Item* end = type->start;
  Attrs start_attrs;
  Attrs current = start_attrs;
  while (end) {
    if (!end->deleted()) {
      if (is_format(end)) {
        current.update(*end->content.format);
      } else {
        cleanup_formatting_gap(t, start, end, start_attrs, current);
        // The attributes at this item become the starting point for the next call.
        start_attrs = current;
        start = end;
      }
    }
    end = end->right;
  }
}

// iterateStructs: every struct in [clock, clock + len), split at both ends.
template <class F>
void iterate_structs(Transaction& tr, StructList& structs, uint64_t clock, uint64_t len, F&& f) {
  if (len == 0) return;
  uint64_t end = clock + len;
  size_t index = find_index_clean_start(tr, structs, clock);
  if (index == npos) return;
  do {
    Item* s = structs[index++];
    // Splits s so that f sees only the part before end. The list may reallocate, but s points at
    // the item itself and stays valid.
    if (end < s->id.clock + s->length) find_index_clean_start(tr, structs, end);
    f(s);
  } while (index < structs.size() && structs[index]->id.clock < end);
}

}  // namespace

bool needs_format_cleanup(const Transaction& tr) {
  if (tr.local) return false;
  for (const Type* t : tr.changed_texts) {
    const Item* it = t->item;
    // A text created within this transaction, or already deleted, does not call for a cleanup.
    if (t->has_formatting && it && it->id.clock < tr.before(it->id.client) && !it->deleted()) return true;
  }
  return false;
}

void cleanup_formatting(Transaction& tr, Transaction& cleanup) {
  StructStore& store = tr.doc.store;
  std::vector<Type*> full;
  auto has = [&](Type* t) { return std::find(full.begin(), full.end(), t) != full.end(); };
  for (auto& [client, structs] : store.clients) {
    uint64_t before = tr.before(client);
    uint64_t after = structs.empty() ? 0 : structs.back()->id.clock + structs.back()->length;
    // Equal clocks mean that this client added nothing in the transaction.
    if (before == after) continue;
    // yjs passes the after-clock as the length: everything from `before` on.
    iterate_structs(tr, structs, before, after, [&](Item* s) {
      if (!s->deleted() && is_format(s) && s->parent_type() && !has(s->parent)) full.push_back(s->parent);
    });
  }
  for (uint64_t client : tr.delete_set.order) {
    StructList* structs = store.list(client);
    if (!structs || structs->empty()) continue;
    uint64_t state = structs->back()->id.clock + structs->back()->length;
    for (const DeleteItem& del : tr.delete_set.clients.at(client)) {
      // Stopping here relies on the ranges being in clock order.
      if (del.clock >= state) break;
      iterate_structs(tr, *structs, del.clock, del.len, [&](Item* s) {
        if (!s->is_item()) return;
        Type* parent = s->parent_type();
        if (!parent || !parent->has_formatting || has(parent)) return;
        if (is_format(s)) {
          full.push_back(parent);
        } else {
          cleanup_contextless_gap(cleanup, s);
        }
      });
    }
  }
  // Run last, so each queued text is passed over once, after all its changes have been seen.
  for (Type* t : full) cleanup_text_formatting(cleanup, t);
}

}  // namespace crdt::detail

/*
 * Keeps the store's struct lists and the linked lists of each type in step. A decoded item first
 * goes to get_missing, which either names a client to wait for or resolves left, right and parent;
 * integrate then settles its place among concurrent items, links it and stores it. Splitting lets
 * id references land on struct edges, and merge_structs joins neighbours again where the content
 * allows. delete_item only marks items and records their ranges, while gc_item frees content. The
 * writers turn a struct, or its tail, into encoded bytes.
 */
#include "structs/item_ops.hpp"

#include <limits>
#include <unordered_set>
#include <vector>

#include "types/type.hpp"
#include "utils/utf16.hpp"

namespace crdt::detail {

namespace {
constexpr size_t npos = std::numeric_limits<size_t>::max();

bool same_opt_id(bool ha, ID a, bool hb, ID b) { return ha == hb && (!ha || a == b); }
}  // namespace

// diff must lie strictly inside the item. With clock 10, length 5 and diff 2, left keeps 10 and
// 11, and right gets clock 12, length 3 and origin 11. Right is linked into the type's list here
// but not into the store's struct list, so the caller has to insert it just after left.
Item* split_item(Transaction& tr, Item* left, uint64_t diff) {
  Item* right = tr.doc.pool.make();
  right->id = ID{left->id.client, left->id.clock + diff};
  right->length = left->length - diff;
  right->left = left;
  right->set_origin(ID{left->id.client, left->id.clock + diff - 1});
  right->right = left->right;
  if (left->has_right_origin()) right->set_right_origin(left->right_origin);
  right->parent = left->parent;
  right->parent_kind = left->parent_kind;
  right->parent_sub = left->parent_sub;
  // Must run before left->length is cut, because the content is split by its old length.
  right->content = content_splice(left->content, left->length, diff);
  right->flags |= left->flags & (info::kCountable | info::kDeleted | info::kKeep);
  left->right = right;
  if (right->right) right->right->left = right;
  tr.merge_structs.push_back(right);
  // A key's entry points at the last item of its chain, so it has to follow when that item is
  // split.
  if (right->parent_sub && !right->right && right->parent_kind == ParentKind::Type)
    right->parent->map_set(right->parent_sub, right);
  left->length = diff;
  return right;
}

size_t find_index_clean_start(Transaction& tr, StructList& structs, uint64_t clock) {
  size_t index = find_index(structs, clock);
  if (index == npos) return npos;
  Item* s = structs[index];
  // A GC that begins before clock is not split, so the struct at the returned index can start
  // earlier than asked.
  if (s->id.clock < clock && s->is_item()) {
    structs.insert(structs.begin() + static_cast<std::ptrdiff_t>(index) + 1, split_item(tr, s, clock - s->id.clock));
    return index + 1;
  }
  return index;
}

Item* get_item_clean_start(Transaction& tr, ID id) {
  StructList* structs = tr.doc.store.list(id.client);
  if (!structs) return nullptr;
  size_t i = find_index_clean_start(tr, *structs, id.clock);
  return i == npos ? nullptr : (*structs)[i];
}

// Returns the struct whose last unit is id. For a struct at clock 10 with length 5 and an id clock
// of 11, the split is at 11 - 10 + 1 = 2, so s keeps 10 and 11. A GC is returned whole.
Item* get_item_clean_end(Transaction& tr, ID id) {
  StructList* structs = tr.doc.store.list(id.client);
  if (!structs) return nullptr;
  size_t index = find_index(*structs, id.clock);
  if (index == npos) return nullptr;
  Item* s = (*structs)[index];
  if (id.clock != s->id.clock + s->length - 1 && !s->is_gc()) {
    structs->insert(structs->begin() + static_cast<std::ptrdiff_t>(index) + 1,
                    split_item(tr, s, id.clock - s->id.clock + 1));
  }
  return s;
}

std::optional<uint64_t> get_missing(Transaction& tr, Item* item) {
  StructStore& store = tr.doc.store;
  // These three checks come before any change to the item or the store, so a call that returns a
  // client can be repeated once more structs have arrived.
  if (item->has_origin() && item->origin.client != item->id.client &&
      item->origin.clock >= store.get_state(item->origin.client))
    return item->origin.client;
  if (item->has_right_origin() && item->right_origin.client != item->id.client &&
      item->right_origin.clock >= store.get_state(item->right_origin.client))
    return item->right_origin.client;
  if (item->parent_kind == ParentKind::Id && item->origin.client != item->id.client &&
      item->origin.clock >= store.get_state(item->origin.client))
    return item->origin.client;

  if (item->has_origin()) {
    item->left = get_item_clean_end(tr, item->origin);
    // The own-client references were checked while decoding, so the struct exists.
    if (item->left && item->left->is_item()) item->origin = item->left->last_id();
  }
  if (item->has_right_origin()) {
    item->right = get_item_clean_start(tr, item->right_origin);
    // The struct found may be a GC that starts before the wanted clock, so the reference moves to
    // its real start.
    if (item->right) item->right_origin = item->right->id;
  }
  // A collected neighbour no longer knows its parent, so the item gets none either and integrate
  // turns it into a GC.
  if ((item->left && item->left->is_gc()) || (item->right && item->right->is_gc())) {
    item->parent_kind = ParentKind::None;
    item->parent = nullptr;
  } else if (item->parent_kind == ParentKind::None) {
    // Parent and key are encoded only for items with neither origin; the others take them from a
    // neighbour, the left one first.
    if (item->left && item->left->is_item()) {
      item->parent = item->left->parent;
      item->parent_kind = item->left->parent_kind;
      item->parent_sub = item->left->parent_sub;
    } else if (item->right && item->right->is_item()) {
      item->parent = item->right->parent;
      item->parent_kind = item->right->parent_kind;
      item->parent_sub = item->right->parent_sub;
    }
  } else if (item->parent_kind == ParentKind::Id) {
    Item* p = store.find(item->origin);
    // gc_item can leave a parent as an Item with Deleted content, which the kind test catches.
    if (!p || p->is_gc() || p->content.kind != ContentKind::Type) {
      // A parent that is gone, or is no type at all, leaves nothing to integrate into.
      item->parent_kind = ParentKind::None;
      item->parent = nullptr;
    } else {
      item->parent_kind = ParentKind::Type;
      item->parent = p->content.type;
    }
  } else if (item->parent_kind == ParentKind::Name) {
    item->parent = tr.doc.get_or_create_root(item->parent_name);
    item->parent_kind = ParentKind::Type;
  }
  return std::nullopt;
}

namespace {

// The store keeps pointing at the struct, so it changes kind in place.
void turn_into_gc(Item* item) {
  // Id and length survive, so the clock range stays covered. The neighbours' links are not
  // repaired, so this suits only items that are not linked yet or whose whole list is going away.
  content_free(item->content, item->length);
  item->kind = StructKind::GC;
  item->left = item->right = nullptr;
  item->parent = nullptr;
  item->parent_kind = ParentKind::None;
  item->parent_sub = nullptr;
  item->flags &= info::kIntegrated;
}

// A set of items: a short vector, a hash set once it grows.
class ItemSet {
 public:
  void add(Item* x) {
    if (big_) {
      set_.insert(x);
      return;
    }
    vec_.push_back(x);
    // The 17th item moves all of them to the hash set; up to 16 are searched one by one.
    if (vec_.size() > 16) {
      big_ = true;
      set_.insert(vec_.begin(), vec_.end());
      vec_.clear();
    }
  }
  bool has(Item* x) const {
    if (big_) return set_.count(x) != 0;
    for (auto* e : vec_)
      if (e == x) return true;
    return false;
  }
  void clear() {
    vec_.clear();
    set_.clear();
    big_ = false;
  }

 private:
  bool big_ = false;
  std::vector<Item*> vec_;
  std::unordered_set<Item*> set_;
};

void note_changed(Transaction& tr, Type* t) {
  // Only the last entry is compared, so a run of edits to one text adds it once, while edits to A,
  // B and A add A twice.
  if ((t->kind == TypeKind::Text || t->kind == TypeKind::XmlText) &&
      (tr.changed_texts.empty() || tr.changed_texts.back() != t))
    tr.changed_texts.push_back(t);
}

// The entry holds the last item of the key's chain, so the head is found by walking left. Returns
// null when the key has no entry.
Item* first_of_key(const Type* parent, const Key* key) {
  Item* o = parent->map_get(key);
  while (o && o->left) o = o->left;
  return o;
}

}  // namespace

// Expects that get_missing returned nullopt for this item. offset counts the leading units that
// the store already has.
void integrate(Transaction& tr, Item* item, uint64_t offset) {
  if (item->kind == StructKind::GC) {
    if (offset > 0) {
      item->id.clock += offset;
      item->length -= offset;
    }
    tr.doc.store.add(item);
    return;
  }
  if (offset > 0) {
    // With clock 10, length 5 and offset 2, the item becomes clock 12 with length 3, and its
    // origin is clock 11, the last unit already stored.
    item->id.clock += offset;
    item->left = get_item_clean_end(tr, ID{item->id.client, item->id.clock - 1});
    if (item->left && item->left->is_item()) item->set_origin(item->left->last_id());
    Content rest = content_splice(item->content, item->length, offset);
    // The head must be freed before rest overwrites it, or its allocation would be lost. The plain
    // copy then hands over what rest owns.
    content_free(item->content, offset);
    item->content = rest;
    item->length -= offset;
  }
  if (item->parent_kind != ParentKind::Type || item->parent == nullptr) {
    // No parent: the struct is kept as a deleted range.
    turn_into_gc(item);
    tr.doc.store.add(item);
    return;
  }
  Type* parent = item->parent;
  // The scan is skipped when the place is undisputed: left and right are still adjacent, or there
  // is no left and right is the head. Otherwise concurrent items may sit in between.
  if ((!item->left && (!item->right || item->right->left != nullptr)) || (item->left && item->left->right != item->right)) {
    Item* left = item->left;
    Item* o;
    if (left) {
      o = left->right;
    } else if (item->parent_sub) {
      o = first_of_key(parent, item->parent_sub);
    } else {
      o = parent->start;
    }
    // Items between origin and this that conflict with it, and all items seen before origin.
    ItemSet conflicting;
    ItemSet before_origin;
    auto has = [](const ItemSet& v, Item* x) { return v.has(x); };
    while (o && o != item->right) {
      before_origin.add(o);
      conflicting.add(o);
      // Items with the same origin are ordered by client, lower first. If clients 1 and 2 both
      // insert after X with the same right origin, either order of arrival gives X, 1, 2: item 2
      // moves past item 1, while item 1 stops before item 2.
      if (same_opt_id(item->has_origin(), item->origin, o->has_origin(), o->origin)) {
        if (o->id.client < item->id.client) {
          left = o;
          conflicting.clear();
        } else if (same_opt_id(item->has_right_origin(), item->right_origin, o->has_right_origin(), o->right_origin)) {
          break;
        }
      } else if (o->has_origin()) {
        Item* oo = tr.doc.store.find(o->origin);
        // When o's origin was passed in this scan, o belongs to that item's group. If that item no
        // longer conflicts, the position moves behind o; if it still does, the scan goes on
        // without moving. An origin from before the scanned range ends the scan.
        if (oo && has(before_origin, oo)) {
          if (!has(conflicting, oo)) {
            left = o;
            conflicting.clear();
          }
        } else {
          break;
        }
      } else {
        break;
      }
      o = o->right;
    }
    item->left = left;
  }
  if (item->left) {
    // Right is read again from the list, since the scan may have moved left.
    item->right = item->left->right;
    item->left->right = item;
  } else {
    Item* r;
    if (item->parent_sub) {
      r = first_of_key(parent, item->parent_sub);
    } else {
      r = parent->start;
      parent->start = item;
    }
    item->right = r;
  }
  if (item->right) {
    item->right->left = item;
  } else if (item->parent_sub) {
    // With nothing to its right, the item is the key's current value, so the entry moves to it and
    // the value before it is deleted.
    parent->map_set(item->parent_sub, item);
    if (item->left) delete_item(tr, item->left);
  }
  // Keyed items do not count towards the length. delete_item subtracts under matching conditions,
  // so the two tests must change together.
  if (!item->parent_sub && item->countable() && !item->deleted()) parent->length += item->length;
  note_changed(tr, parent);
  tr.doc.store.add(item);
  // Content-specific integration.
  switch (item->content.kind) {
    case ContentKind::Deleted:
      tr.delete_set.add(item->id.client, item->id.clock, item->length);
      item->mark_deleted();
      break;
    case ContentKind::Type:
      // Through this back link write_struct finds a nested parent's id, and the test at the end
      // sees whether the parent is deleted.
      item->content.type->item = item;
      break;
    case ContentKind::Format:
      parent->has_formatting = true;
      break;
    default:
      break;
  }
  // Must come after the length was added, because delete_item takes it off again. A keyed item
  // with something to its right is not the current value and is deleted at once.
  if ((parent->item && parent->item->deleted()) || (item->parent_sub && item->right)) delete_item(tr, item);
}

// Content, links and key entries all stay in place, so pointers into the content remain usable
// after the call.
void delete_item(Transaction& tr, Item* item) {
  if (item->deleted()) return;
  // Deleting a type deletes what it holds; done with an explicit stack so deep nesting is safe.
  struct Frame {
    Type* type;
    Item* next;      // next list item to visit
    size_t map_pos;  // next map entry to visit
  };
  std::vector<Frame> stack;
  auto delete_one = [&](Item* it) -> Type* {
    Type* parent = it->parent_type();
    if (parent) note_changed(tr, parent);
    // The length is taken off once per item, because both calls of this lambda are guarded by a
    // deleted() test.
    if (it->countable() && !it->parent_sub && parent) parent->length -= it->length;
    it->mark_deleted();
    tr.delete_set.add(it->id.client, it->id.clock, it->length);
    return it->content.kind == ContentKind::Type ? it->content.type : nullptr;
  };
  if (Type* t = delete_one(item)) stack.push_back({t, t->start, 0});
  while (!stack.empty()) {
    // A push_back below can move the frames, so f is advanced before the child is handled and not
    // used after the push.
    Frame& f = stack.back();
    Item* child = nullptr;
    if (f.next) {
      child = f.next;
      f.next = child->right;
    } else if (f.map_pos < f.type->entries.size()) {
      // Only the current value of a key is visited, since integrate deletes a value when another
      // takes its place.
      child = f.type->entries[f.map_pos++].item;
    } else {
      stack.pop_back();
      continue;
    }
    if (!child->deleted()) {
      if (Type* t = delete_one(child)) stack.push_back({t, t->start, 0});
    } else if (child->id.clock < tr.before(child->id.client)) {
      // An already deleted child is not recorded again; one older than the transaction is only
      // queued in merge_structs.
      tr.merge_structs.push_back(child);
    }
  }
}

void gc_item(Item* item, bool parent_gcd) {
  // Collect the subtree first (a type's list items and every value of its keys), then free it.
  if (item->content.kind == ContentKind::Type) {
    std::vector<Type*> types{item->content.type};
    // Goes by index because push_back may reallocate the vector during the walk.
    for (size_t ti = 0; ti < types.size(); ++ti) {
      Type* t = types[ti];
      for (Item* c = t->start; c; c = c->right) {
        if (c->is_item() && c->content.kind == ContentKind::Type) types.push_back(c->content.type);
      }
      for (auto& e : t->entries) {
        for (Item* c = e.item; c; c = c->left) {
          if (c->is_item() && c->content.kind == ContentKind::Type) types.push_back(c->content.type);
        }
      }
    }
    // Children become GC structs (in place: the store keeps pointing at them).
    for (size_t ti = types.size(); ti-- > 0;) {
      // A nested type is appended after the type that holds it, so going backwards empties it
      // before its holder's pass frees the content that refers to it.
      Type* t = types[ti];
      // Collected first, because turn_into_gc clears the links that these walks follow.
      std::vector<Item*> children;
      for (Item* c = t->start; c; c = c->right) children.push_back(c);
      for (auto& e : t->entries)
        for (Item* c = e.item; c; c = c->left) children.push_back(c);
      t->start = nullptr;
      t->map_clear();
      for (Item* c : children) {
        if (c->is_item()) turn_into_gc(c);
      }
    }
  }
  // If the parent goes too, the item becomes a GC. Otherwise it stays an Item with Deleted content
  // and keeps its links, so the parent's list remains whole.
  if (parent_gcd) {
    turn_into_gc(item);
  } else {
    content_free(item->content, item->length);
    item->content.kind = ContentKind::Deleted;
  }
}

bool merge_structs(Item* left, Item* right) {
  if (left->kind != right->kind) return false;
  // For GC and Skip only the lengths are added. Client and clock are not compared, so the caller
  // must pass direct neighbours.
  if (left->kind != StructKind::Item) {
    left->length += right->length;
    return true;
  }
  // Right must continue left in both clock and list: left at clock 10 with length 2 needs right at
  // 12 with origin 11. content_merge comes last because it moves content out of right, which must
  // not happen if another test fails.
  if (right->has_origin() && right->origin == left->last_id() && left->right == right &&
      same_opt_id(left->has_right_origin(), left->right_origin, right->has_right_origin(), right->right_origin) &&
      left->id.client == right->id.client && left->id.clock + left->length == right->id.clock &&
      left->deleted() == right->deleted() && left->content.kind == right->content.kind &&
      content_merge(left->content, left->length, right->content, right->length)) {
    if (right->keep()) left->flags |= info::kKeep;
    // Right is unlinked from the type's list only; its slot in the struct list and a key entry
    // that points at it are not touched here.
    left->right = right->right;
    if (left->right) left->right->left = left;
    left->length += right->length;
    return true;
  }
  return false;
}

// offset applies to the kinds that can be cut: Deleted, Json, String and Any. The others are
// written whole.
void write_content(Encoder& e, const Item* s, uint64_t offset) {
  const Content& c = s->content;
  switch (c.kind) {
    case ContentKind::Deleted:
      e.write_var_uint(s->length - offset);
      break;
    case ContentKind::Json:
      e.write_var_uint(s->length - offset);
      for (size_t i = offset; i < s->length; ++i) {
        const Any& v = any_values(c, s->length)[i];
        // undefined has no JSON form, so the bare word is written instead.
        e.write_var_string(v.is_undefined() ? std::string("undefined") : to_json_string(v));
      }
      break;
    case ContentKind::Binary:
      e.write_var_uint8_array(*c.bytes);
      break;
    case ContentKind::String: {
      // Cut before the conversion, because offset counts UTF-16 units and not UTF-8 bytes.
      std::u16string_view sv = string_view(c, s->length).substr(offset);
      e.write_var_string(utf16_to_utf8(sv));
      break;
    }
    case ContentKind::Embed:
      e.write_var_string(to_json_string(*c.embed));
      break;
    case ContentKind::Format:
      e.write_var_string(c.format->key);
      e.write_var_string(to_json_string(c.format->value));
      break;
    case ContentKind::Type: {
      const Type* t = c.type;
      switch (t->kind) {
        case TypeKind::Array: e.write_var_uint(0); break;
        case TypeKind::Map: e.write_var_uint(1); break;
        case TypeKind::Text: e.write_var_uint(2); break;
        case TypeKind::XmlElement:
          e.write_var_uint(3);
          e.write_var_string(t->name);
          break;
        case TypeKind::XmlFragment: e.write_var_uint(4); break;
        case TypeKind::XmlHook:
          e.write_var_uint(5);
          e.write_var_string(t->name);
          break;
        case TypeKind::XmlText: e.write_var_uint(6); break;
        case TypeKind::Unknown: break;
      }
      break;
    }
    case ContentKind::Any:
      e.write_var_uint(s->length - offset);
      for (size_t i = offset; i < s->length; ++i) e.write_any(any_values(c, s->length)[i]);
      break;
    case ContentKind::Doc:
      e.write_var_string(c.doc->guid);
      e.write_any(c.doc->options);
      break;
  }
}

void write_struct(Encoder& e, const Item* s, uint64_t offset) {
  if (s->kind == StructKind::GC) {
    e.write_uint8(0);
    e.write_var_uint(s->length - offset);
    return;
  }
  if (s->kind == StructKind::Skip) {
    e.write_uint8(10);
    e.write_var_uint(s->length - offset);
    return;
  }
  // When writing starts inside an item, the unit before it serves as origin: clock 10 with offset
  // 2 gives origin 11, as a real split would.
  bool has_origin = offset > 0 || s->has_origin();
  ID origin = offset > 0 ? ID{s->id.client, s->id.clock + offset - 1} : s->origin;
  // The low five bits hold the content kind and the top three are flags. A String with only an
  // origin gives 4 | 0x80 = 0x84. Kinds run from 1 to 9, so they cannot be mistaken for the 0 of
  // GC or the 10 of Skip.
  uint8_t inf = static_cast<uint8_t>(static_cast<uint8_t>(s->content.kind) & 31);
  if (has_origin) inf |= 0x80;
  if (s->has_right_origin()) inf |= 0x40;
  // The bit is set whenever there is a key, but the key itself is written only when both origins
  // are absent.
  if (s->parent_sub) inf |= 0x20;
  e.write_uint8(inf);
  if (has_origin) {
    e.write_var_uint(origin.client);
    e.write_var_uint(origin.clock);
  }
  if (s->has_right_origin()) {
    e.write_var_uint(s->right_origin.client);
    e.write_var_uint(s->right_origin.clock);
  }
  if (!has_origin && !s->has_right_origin()) {
    switch (s->parent_kind) {
      case ParentKind::Type:
        // A type without an item is a root and is written by name; a nested one is written by the
        // id of its item.
        if (s->parent->item == nullptr) {
          e.write_var_uint(1);
          e.write_var_string(s->parent->name);
        } else {
          e.write_var_uint(0);
          e.write_var_uint(s->parent->item->id.client);
          e.write_var_uint(s->parent->item->id.clock);
        }
        break;
      case ParentKind::Name:
        e.write_var_uint(1);
        e.write_var_string(s->parent_name->view());
        break;
      case ParentKind::Id:
        e.write_var_uint(0);
        e.write_var_uint(s->origin.client);
        e.write_var_uint(s->origin.clock);
        break;
      case ParentKind::None:
        break;
    }
    if (s->parent_sub) e.write_var_string(s->parent_sub->view());
  }
  write_content(e, s, offset);
}

}  // namespace crdt::detail

/*
 * Turns the bytes of a v1 update into pool-allocated structs, without touching any document store.
 * decode_update walks the client sections, read_struct builds one struct from its info byte, and
 * read_content fills in its payload. A section stores only its first clock and every struct moves
 * the clock on by its length, so a wrong length would shift the ids of all that follow. The first
 * failed read abandons the whole update. The delete set comes after the structs in the same
 * stream, so it can be read only once they are consumed.
 */
#include "utils/update_decoder.hpp"

// GCC 12 reports std::variant members of Any as maybe-uninitialized when moved: a known false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "types/type.hpp"
#include "utils/json.hpp"
#include "utils/utf16.hpp"

namespace crdt::detail {

namespace {

std::unexpected<Error> truncated() { return std::unexpected(Error{"unexpected end of update data"}); }

// Follows JavaScript truthiness: an empty string is false, while empty arrays, objects and byte
// arrays are true.
bool truthy(const Any& a) {
  struct V {
    bool operator()(const Undefined&) { return false; }
    bool operator()(std::nullptr_t) { return false; }
    bool operator()(bool b) { return b; }
    bool operator()(int64_t i) { return i != 0; }
    // d == d fails only for NaN, so NaN counts as false just like 0 and -0.
    bool operator()(double d) { return d == d && d != 0; }
    bool operator()(const BigInt& b) { return b.value != 0; }
    bool operator()(const std::string& s) { return !s.empty(); }
    bool operator()(const Bytes&) { return true; }
    bool operator()(const AnyArray&) { return true; }
    bool operator()(const AnyObject&) { return true; }
  };
  return std::visit(V{}, a.value);
}

// The options a sub-document is written back with, given what was read.
Any normalize_doc_options(const Any& opts) {
  AnyObject out;
  if (opts.as_object()) {
    // Only settings that differ from the default survive: {gc: true, autoLoad: 1} becomes
    // {autoLoad: true}. A gc of null or 0 is written as false, but an undefined one is left out.
    // Options that are not an object give an empty object.
    const Any* gc = opts.get("gc");
    if (gc && !gc->is_undefined() && !truthy(*gc)) out.push_back({"gc", Any(false)});
    const Any* auto_load = opts.get("autoLoad");
    if (auto_load && truthy(*auto_load)) out.push_back({"autoLoad", Any(true)});
    const Any* meta = opts.get("meta");
    if (meta && !meta->is_undefined() && !meta->is_null()) out.push_back({"meta", *meta});
  }
  return Any(std::move(out));
}

// Sets the content and the length in clock units. On an error the item may be half filled, and the
// caller has to release it. Payload pointers are stored only after all reads of their case
// succeeded.
std::expected<void, Error> read_content(Decoder& d, Item* it, uint8_t ref) {
  Content& c = it->content;
  switch (ref) {
    case 1: {
      auto len = d.read_var_uint();
      if (!len) return std::unexpected(len.error());
      c.kind = ContentKind::Deleted;
      // Deleted content is nothing but a length. Zero passes here and is refused by read_struct
      // afterwards.
      it->length = *len;
      return {};
    }
    case 2:
    case 8: {
      auto len = d.read_var_uint();
      if (!len) return std::unexpected(len.error());
      // Each element takes at least one byte, so a larger count cannot be genuine. The test must
      // come before reserve, or a few bytes of input could ask for a huge allocation.
      if (*len > d.remaining()) return truncated();
      auto list = std::make_unique<std::vector<Any>>();
      list->reserve(*len);
      for (uint64_t i = 0; i < *len; ++i) {
        if (ref == 8) {
          auto v = d.read_any();
          if (!v) return std::unexpected(v.error());
          list->push_back(std::move(*v));
        } else {
          auto s = d.read_var_string();
          if (!s) return std::unexpected(s.error());
          // JSON cannot express undefined, so the bare word has to be caught before parse_json
          // sees it.
          if (*s == "undefined") {
            list->push_back(Any(Undefined{}));
          } else {
            auto v = parse_json(*s);
            if (!v) return std::unexpected(v.error());
            list->push_back(std::move(*v));
          }
        }
      }
      // One clock unit per element, taken before the list is moved away below.
      it->length = list->size();
      if (it->length == 0) return std::unexpected(Error{"empty struct in update"});
      any_assign(c, std::move(*list));
      c.kind = ref == 8 ? ContentKind::Any : ContentKind::Json;
      return {};
    }
    case 3: {
      auto b = d.read_var_uint8_array();
      if (!b) return std::unexpected(b.error());
      c.kind = ContentKind::Binary;
      c.bytes = new Bytes(b->begin(), b->end());
      it->length = 1;
      return {};
    }
    case 4: {
      auto s = d.read_var_string();
      if (!s) return std::unexpected(s.error());
      std::u16string u = utf8_to_utf16(*s);
      string_assign(c, u);
      // Length counts UTF-16 units, not bytes: a character of four UTF-8 bytes adds 2.
      it->length = u.size();
      return {};
    }
    case 5: {
      auto s = d.read_var_string();
      if (!s) return std::unexpected(s.error());
      auto v = parse_json(*s);
      if (!v) return std::unexpected(v.error());
      c.kind = ContentKind::Embed;
      c.embed = new Any(std::move(*v));
      it->length = 1;
      return {};
    }
    case 6: {
      auto k = d.read_var_string();
      if (!k) return std::unexpected(k.error());
      auto s = d.read_var_string();
      if (!s) return std::unexpected(s.error());
      auto v = parse_json(*s);
      if (!v) return std::unexpected(v.error());
      c.kind = ContentKind::Format;
      c.format = new FormatContent{std::move(*k), std::move(*v)};
      it->length = 1;
      return {};
    }
    case 7: {
      auto ref_no = d.read_var_uint();
      if (!ref_no) return std::unexpected(ref_no.error());
      // Held by a unique_ptr so that the error returns below free it; release() hands it to the
      // content at the end.
      auto t = std::make_unique<Type>();
      switch (*ref_no) {
        case 0: t->kind = TypeKind::Array; break;
        case 1: t->kind = TypeKind::Map; break;
        case 2: t->kind = TypeKind::Text; break;
        case 3: t->kind = TypeKind::XmlElement; break;
        case 4: t->kind = TypeKind::XmlFragment; break;
        case 5: t->kind = TypeKind::XmlHook; break;
        case 6: t->kind = TypeKind::XmlText; break;
        default: return std::unexpected(Error{"unknown type reference " + std::to_string(*ref_no)});
      }
      // Only these two kinds are followed by a name in the stream. Reading one for another kind
      // would consume the next struct's bytes.
      if (*ref_no == 3 || *ref_no == 5) {
        auto name = d.read_var_string();
        if (!name) return std::unexpected(name.error());
        t->name = std::move(*name);
      }
      c.kind = ContentKind::Type;
      c.type = t.release();
      it->length = 1;
      return {};
    }
    case 9: {
      auto guid = d.read_var_string();
      if (!guid) return std::unexpected(guid.error());
      auto opts = d.read_any();
      if (!opts) return std::unexpected(opts.error());
      c.kind = ContentKind::Doc;
      c.doc = new DocContent{std::move(*guid), normalize_doc_options(*opts)};
      it->length = 1;
      return {};
    }
    default:
      return std::unexpected(Error{"unknown content type " + std::to_string(ref)});
  }
}

std::expected<ID, Error> read_id(Decoder& d) {
  auto client = d.read_var_uint();
  if (!client) return std::unexpected(client.error());
  auto clock = d.read_var_uint();
  if (!clock) return std::unexpected(clock.error());
  return ID{*client, *clock};
}

}  // namespace

// The low five bits of the info byte pick the content; 0x80 announces an origin, 0x40 a right
// origin, 0x20 a parent_sub. For example 0x84 is string content (4) with an origin. On success the
// caller owns the struct and must return it to the pool.
std::expected<Item*, Error> read_struct(Decoder& d, uint64_t client, uint64_t clock, ItemPool& pool, Interner& keys,
                                        ReadMode mode) {
  auto inf = d.read_uint8();
  if (!inf) return std::unexpected(inf.error());
  uint8_t ref = *inf & 31;
  // The modes differ when high bits are set: 0x8a is a Skip under Apply, but under Lazy it goes on
  // as an item and ends as unknown content type 10.
  bool skip = mode == ReadMode::Apply ? ref == 10 : *inf == 10;
  if (skip || ref == 0) {
    auto len = d.read_var_uint();
    if (!len) return std::unexpected(len.error());
    if (!skip && *len == 0) return std::unexpected(Error{"empty struct in update"});
    Item* s = pool.make();
    s->kind = skip ? StructKind::Skip : StructKind::GC;
    s->id = ID{client, clock};
    s->length = *len;
    return s;
  }
  Item* it = pool.make();
  it->id = ID{client, clock};
  // Every error after this point must go through fail, which gives the item back to the pool.
  auto fail = [&](Error e) -> std::expected<Item*, Error> {
    pool.release(it);
    return std::unexpected(std::move(e));
  };
  if (*inf & 0x80) {
    auto id = read_id(d);
    if (!id) return fail(id.error());
    it->set_origin(*id);
  }
  if (*inf & 0x40) {
    auto id = read_id(d);
    if (!id) return fail(id.error());
    it->set_right_origin(*id);
  }
  // The parent is encoded only when both origins are absent. Otherwise no parent bytes exist, and
  // the 0x20 bit is not followed by a key either.
  if ((*inf & 0xc0) == 0) {
    auto is_key = d.read_var_uint();
    if (!is_key) return fail(is_key.error());
    if (*is_key == 1) {
      auto name = d.read_var_string();
      if (!name) return fail(name.error());
      it->parent_kind = ParentKind::Name;
      it->parent_name = keys.intern(*name);
    } else {
      auto id = read_id(d);
      if (!id) return fail(id.error());
      it->parent_kind = ParentKind::Id;
      // The parent id borrows the origin field, which is free because this item has no origin.
      // parent_kind tells the two uses apart.
      it->origin = *id;
    }
    if (*inf & 0x20) {
      auto sub = d.read_var_string();
      if (!sub) return fail(sub.error());
      it->parent_sub = keys.intern(*sub);
    }
  }
  if (auto r = read_content(d, it, ref); !r) return fail(r.error());
  if (it->length == 0) return fail(Error{"empty struct in update"});
  if (content_countable(it->content.kind)) it->flags |= info::kCountable;
  if (mode == ReadMode::Apply) {
    // A reference to a later struct of the same client can never be satisfied.
    auto bad = [&](bool has, ID ref_id) { return has && ref_id.client == client && ref_id.clock >= clock; };
    // A struct at clock 5 may refer to its own client's clock 4, but not to 5 or above.
    if (bad(it->has_origin(), it->origin) || bad(it->has_right_origin(), it->right_origin) ||
        bad(it->parent_kind == ParentKind::Id, it->origin))
      return fail(Error{"struct refers to a later struct of its own client"});
  }
  return it;
}

std::expected<DecodedUpdate, Error> decode_update(std::span<const uint8_t> update, ItemPool& pool, Interner& keys) {
  Decoder d(update);
  DecodedUpdate u;
  auto fail = [&](Error e) -> std::expected<DecodedUpdate, Error> {
    for (Item* s : u.all) pool.release(s);
    return std::unexpected(std::move(e));
  };
  auto n = d.read_var_uint();
  if (!n) return fail(n.error());
  // A section needs at least three bytes, for count, client and clock, so 10 remaining bytes allow
  // at most 3 sections.
  if (*n > d.remaining() / 3) return fail(Error{"unexpected end of update data"});
  for (uint64_t k = 0; k < *n; ++k) {
    auto count = d.read_var_uint();
    if (!count) return fail(count.error());
    auto client = d.read_var_uint();
    if (!client) return fail(client.error());
    auto clock = d.read_var_uint();
    if (!clock) return fail(clock.error());
    if (*count > d.remaining()) return fail(Error{"unexpected end of update data"});
    ClientRefs cr;
    cr.client = *client;
    cr.refs.reserve(*count);
    // Running clock: a section starting at 10 with lengths 3 and 2 yields ids 10 and 13 and ends
    // at 15.
    uint64_t c = *clock;
    for (uint64_t i = 0; i < *count; ++i) {
      auto s = read_struct(d, *client, c, pool, keys, ReadMode::Apply);
      if (!s) return fail(s.error());
      // Recorded before the range check below, so that fail releases this struct as well.
      u.all.push_back(*s);
      cr.refs.push_back(*s);
      c += (*s)->length;
      if (c > kMaxSafeInteger) return fail(Error{"integer out of range"});
    }
    bool replaced = false;
    for (auto& existing : u.clients) {
      if (existing.client == *client) {
        // The replaced structs drop out of clients but remain in all, which is how they still get
        // released.
        existing = std::move(cr);
        replaced = true;
        break;
      }
    }
    if (!replaced) u.clients.push_back(std::move(cr));
  }
  auto ds = read_delete_set(d);
  if (!ds) return fail(ds.error());
  u.ds = std::move(*ds);
  return u;
}

// Integrated structs are left alone and the rest go back to the pool, so anything still needed
// from those must be encoded first. Clearing both lists removes the stale pointers and makes a
// second call harmless.
void release_unintegrated(DecodedUpdate& u, ItemPool& pool) {
  for (Item* s : u.all) {
    if (!(s->flags & info::kIntegrated)) pool.release(s);
  }
  u.all.clear();
  u.clients.clear();
}

}  // namespace crdt::detail

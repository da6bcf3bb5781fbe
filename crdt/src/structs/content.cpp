// Splitting, merging and freeing item contents, as the yjs content classes do.
#include "structs/content.hpp"

#include "types/type.hpp"

namespace crdt::detail {

// Kinds that return false take up clock values but add nothing to the visible length.
bool content_countable(ContentKind k) { return k != ContentKind::Deleted && k != ContentKind::Format; }

// The length alone decides between inline and heap storage and is not recorded here, so every
// later call must pass the exact length. Old content is overwritten without being freed.
void string_assign(Content& c, std::u16string_view s) {
  c.kind = ContentKind::String;
  if (s.size() <= kInlineUnits) {
    std::memset(c.inline_str, 0, sizeof c.inline_str);
    std::memcpy(c.inline_str, s.data(), s.size() * sizeof(char16_t));
  } else {
    c.str = new std::u16string(s);
  }
}

// The view points into `c` and ends with it or with its next change.
std::u16string_view string_view(const Content& c, uint64_t len) {
  if (len <= kInlineUnits) return std::u16string_view(c.inline_str, len);
  return std::u16string_view(*c.str);
}

void content_free(Content& c, uint64_t len) {
  switch (c.kind) {
    case ContentKind::String:
      if (len > kInlineUnits) delete c.str;
      break;
    case ContentKind::Any:
    case ContentKind::Json:
      // One value is stored on its own and any other count as a list, so a wrong length would
      // delete the wrong pointer.
      if (len == 1) {
        delete c.single;
      } else {
        delete c.list;
      }
      break;
    case ContentKind::Binary:
      delete c.bytes;
      break;
    case ContentKind::Embed:
      delete c.embed;
      break;
    case ContentKind::Format:
      delete c.format;
      break;
    case ContentKind::Type:
      delete c.type;
      break;
    case ContentKind::Doc:
      delete c.doc;
      break;
    case ContentKind::Deleted:
      break;
  }
  // Leaves an empty content, so a second call has nothing to delete.
  c.kind = ContentKind::Deleted;
  c.str = nullptr;
}

void any_assign(Content& c, std::vector<Any> values) {
  c.kind = ContentKind::Any;
  if (values.size() == 1) {
    c.single = new Any(std::move(values[0]));
  } else {
    c.list = new std::vector<Any>(std::move(values));
  }
}

// `c` keeps the units before `offset` and the result gets the rest: length 5 at offset 2 gives 2
// and 3. The caller must adjust the item lengths.
Content content_splice(Content& c, uint64_t len, uint64_t offset) {
  Content right;
  right.kind = c.kind;
  switch (c.kind) {
    case ContentKind::String: {
      std::u16string_view all = string_view(c, len);
      // Both halves are copied because `all` points into `c`, which is freed below.
      std::u16string l(all.substr(0, offset));
      std::u16string r(all.substr(offset));
      // A surrogate pair cut in two becomes U+FFFD on both sides.
      if (!l.empty() && l.back() >= 0xD800 && l.back() <= 0xDBFF) {
        // One unit replaces one unit, so both halves keep the lengths their clocks depend on.
        l.back() = u'\uFFFD';
        if (!r.empty()) r[0] = u'\uFFFD';
      }
      content_free(c, len);
      string_assign(c, l);
      string_assign(right, r);
      break;
    }
    case ContentKind::Any:
    case ContentKind::Json: {
      // A split needs at least two values, so the list form is certain here.
      std::vector<Any> all = std::move(*c.list);
      delete c.list;
      std::vector<Any> r(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(offset)),
                         std::make_move_iterator(all.end()));
      all.resize(offset);
      ContentKind k = c.kind;
      any_assign(c, std::move(all));
      any_assign(right, std::move(r));
      // any_assign sets the kind to Any, so Json has to be restored.
      c.kind = right.kind = k;
      break;
    }
    case ContentKind::Deleted:
      break;
    default:
      // Length-1 contents are never split.
      right.kind = ContentKind::Deleted;
      break;
  }
  return right;
}

// On true, `left` holds everything and `right` has been emptied; the caller still has to add the
// lengths. On false both are unchanged.
bool content_merge(Content& left, uint64_t left_len, Content& right, uint64_t right_len) {
  if (left.kind != right.kind) return false;
  switch (left.kind) {
    case ContentKind::String: {
      std::u16string_view r = string_view(right, right_len);
      uint64_t total = left_len + right_len;
      if (total <= kInlineUnits) {
        std::memcpy(left.inline_str + left_len, r.data(), r.size() * sizeof(char16_t));
      } else if (left_len > kInlineUnits) {
        left.str->append(r);
      } else {
        // The inline text is copied before left.str is set, as the heap string becomes the storage
        // from then on.
        auto* s = new std::u16string(string_view(left, left_len));
        s->append(r);
        left.str = s;
      }
      content_free(right, right_len);
      return true;
    }
    case ContentKind::Any:
    case ContentKind::Json:
    {
      std::vector<Any> all;
      all.reserve(left_len + right_len);
      auto take = [&](Content& c, uint64_t len) {
        if (len == 1) {
          all.push_back(std::move(*c.single));
        } else {
          for (auto& v : *c.list) all.push_back(std::move(v));
        }
        content_free(c, len);
      };
      ContentKind k = left.kind;
      // Left before right keeps the values in order; each side is freed once its values have been
      // moved out.
      take(left, left_len);
      take(right, right_len);
      any_assign(left, std::move(all));
      left.kind = k;
      return true;
    }
    // There is no data to join; the lengths say it all.
    case ContentKind::Deleted:
      return true;
    default:
      return false;
  }
}

}  // namespace crdt::detail

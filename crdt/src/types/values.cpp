/*
 * Converts between stored item content and the values a reader sees. content_values and
 * content_last_value unpack an item, and type_value wraps a nested type in the view that fits its
 * kind. value_to_js_string and Value::to_json go the other way, from a value to text or JSON, and
 * recurse through type_to_string and type_to_json. The as_ methods only test which view a Value
 * holds.
 */
#include <algorithm>

#include "types/read.hpp"
#include "utils/utf16.hpp"

namespace crdt {

namespace detail {

// Hooks and types of unknown kind are shown as maps.
Value type_value(const Type* t) {
  switch (t->kind) {
    case TypeKind::Array: return Value(ArrayRef(t));
    case TypeKind::Text: return Value(TextRef(t));
    case TypeKind::XmlElement: return Value(XmlElementRef(t));
    case TypeKind::XmlFragment: return Value(XmlFragmentRef(t));
    case TypeKind::XmlText: return Value(XmlTextRef(t));
    case TypeKind::Map:
    case TypeKind::XmlHook:
    case TypeKind::Unknown: return Value(MapRef(t));
  }
  return Value(MapRef(t));
}

// Gives one value per unit of length for JSON-like and string content, which is what lets
// ArrayRef::at index the result by offset. Marks and deleted content give none.
std::vector<Value> content_values(const Item* item) {
  std::vector<Value> out;
  const Content& c = item->content;
  switch (c.kind) {
    case ContentKind::Any:
    case ContentKind::Json:
      for (size_t i = 0; i < item->length; ++i) out.emplace_back(any_values(c, item->length)[i]);
      break;
    case ContentKind::Binary: out.emplace_back(Any(*c.bytes)); break;
    case ContentKind::String: {
      // str.split(''): one string per UTF-16 unit.
      for (char16_t u : string_view(c, item->length)) out.emplace_back(Any(utf16_to_utf8(std::u16string_view(&u, 1))));
      break;
    }
    case ContentKind::Embed: out.emplace_back(*c.embed); break;
    case ContentKind::Type: out.push_back(type_value(c.type)); break;
    case ContentKind::Doc: out.emplace_back(SubDocRef{c.doc->guid, c.doc->options}); break;
    case ContentKind::Format:
    case ContentKind::Deleted: break;
  }
  return out;
}

Value content_last_value(const Item* item) {
  const Content& c = item->content;
  switch (c.kind) {
    case ContentKind::Any:
    case ContentKind::Json:
      // Reads the last element directly, without building the whole list. The item must have a
      // length of at least one, or the subtraction would wrap.
      return Value(any_values(c, item->length)[item->length - 1]);
      break;
    case ContentKind::String: {
      auto sv = string_view(c, item->length);
      // The last value of a string is its last UTF-16 unit, matching how content_values splits it.
      if (!sv.empty()) return Value(Any(utf16_to_utf8(sv.substr(sv.size() - 1))));
      break;
    }
    case ContentKind::Format:
    case ContentKind::Deleted: break;
    default: {
      auto v = content_values(item);
      if (!v.empty()) return v.back();
    }
  }
  return Value(Any(Undefined{}));
}

bool js_less(const std::string& a, const std::string& b) {
  // Short strings without four-byte UTF-8 sequences are compared as bytes, which saves the
  // conversion. Longer ones go straight to UTF-16.
  if (a.size() < 64 && b.size() < 64) {
    // Byte order equals code point order; it differs from UTF-16 order only above U+FFFF.
    bool astral = false;
    // Lead bytes from 0xF0 mark characters above U+FFFF. U+1F600 starts with the unit 0xD83D in
    // UTF-16 and so sorts before U+FF5E, while its UTF-8 bytes would sort after it.
    for (unsigned char ch : a) astral |= ch >= 0xf0;
    for (unsigned char ch : b) astral |= ch >= 0xf0;
    if (!astral) return a < b;
  }
  return utf8_to_utf16(a) < utf8_to_utf16(b);
}

std::string value_to_js_string(const Value& v, int depth) {
  if (auto* a = v.as_any()) return to_js_string(*a);
  if (v.as_sub_doc()) return "[object Object]";
  // Checked after plain values, so those are still written at any depth; only nested types are cut
  // off, as an empty string.
  if (depth > kMaxReadDepth) return "";
  return std::visit(
      [&](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Any> || std::is_same_v<R, SubDocRef>) {
          return "";
        } else {
          const Type* t = r.raw();
          // Text and XML types have a string form of their own; arrays, maps and hooks read as a
          // generic object.
          switch (t->kind) {
            case TypeKind::Text:
            case TypeKind::XmlText:
            case TypeKind::XmlElement:
            case TypeKind::XmlFragment: return type_to_string(t, t->kind, depth + 1);
            default: return "[object Object]";
          }
        }
      },
      v.variant());
}

}  // namespace detail

using detail::Type;

std::optional<MapRef> Value::as_map() const {
  if (auto* m = std::get_if<MapRef>(&v_)) return *m;
  return std::nullopt;
}
std::optional<ArrayRef> Value::as_array() const {
  if (auto* m = std::get_if<ArrayRef>(&v_)) return *m;
  return std::nullopt;
}
std::optional<TextRef> Value::as_text() const {
  if (auto* m = std::get_if<TextRef>(&v_)) return *m;
  return std::nullopt;
}
std::optional<XmlFragmentRef> Value::as_xml_fragment() const {
  if (auto* m = std::get_if<XmlFragmentRef>(&v_)) return *m;
  // An element can be read as a fragment too, since both keep their children in the same list. The
  // reverse does not hold: as_xml_element rejects a plain fragment.
  if (auto* e = std::get_if<XmlElementRef>(&v_)) return XmlFragmentRef(e->raw());
  return std::nullopt;
}
std::optional<XmlElementRef> Value::as_xml_element() const {
  if (auto* m = std::get_if<XmlElementRef>(&v_)) return *m;
  return std::nullopt;
}
std::optional<XmlTextRef> Value::as_xml_text() const {
  if (auto* m = std::get_if<XmlTextRef>(&v_)) return *m;
  return std::nullopt;
}

Any Value::to_json() const {
  if (auto* a = as_any()) return *a;
  if (as_sub_doc()) return Any(AnyObject{});  // Doc.toJSON() of a sub-document not loaded here
  return std::visit(
      [](const auto& r) -> Any {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Any> || std::is_same_v<R, SubDocRef>) {
          return Any();
        } else {
          // The nested type is read by its own kind, and the depth count starts again at zero from
          // here.
          return detail::type_to_json(r.raw(), r.raw()->kind, 0);
        }
      },
      v_);
}

std::string Value::to_js_string() const { return detail::value_to_js_string(*this, 0); }

}  // namespace crdt

/*
 * Turns text and XML types into strings and deltas by walking their item lists. text_delta is the
 * core for formatted text: it keeps the attributes in force and emits an op whenever they change,
 * and the XML text form wraps those ops in tags. type_to_string chooses the form by the kind asked
 * for, and elements and fragments recurse into their children through value_to_js_string. The Ref
 * methods at the end are thin entry points that start at depth zero.
 */
#include <algorithm>
#include "types/read.hpp"
#include "utils/utf16.hpp"

namespace crdt {

using detail::ContentKind;
using detail::Item;
using detail::Type;

namespace detail {

// Formatting marks are items of the list that switch an attribute from their position on. The
// items "ab", bold=true, "cd", bold=null, "e" give three ops: "ab" without attributes, "cd" with
// bold, "e" without attributes again.
std::vector<DeltaOp> text_delta(const Type* t) {
  std::vector<DeltaOp> ops;
  std::vector<std::pair<std::string, Any>> current;  // a JavaScript Map: insertion order
  // Text is gathered in UTF-16 and converted only when a run ends, so a surrogate pair split
  // between two adjacent string items is joined before it becomes UTF-8.
  std::u16string str;
  auto attrs_object = [&]() {
    AnyObject o;
    for (auto& [k, v] : current) {
      if (k == "__proto__") continue;
      object_set(o, k, v);
    }
    return Any(std::move(o));
  };
  // Ends the current run of text with the attributes in force now. It must run before `current`
  // changes or a non-text op is added; otherwise text would get later attributes or land after the
  // embed. An empty run adds no op.
  auto pack = [&]() {
    if (!str.empty()) {
      DeltaOp op;
      op.insert = utf16_to_utf8(str);
      op.attributes = current.empty() ? Any(Undefined{}) : attrs_object();
      ops.push_back(std::move(op));
      str.clear();
    }
  };
  auto find = [&](const std::string& k) {
    for (auto it = current.begin(); it != current.end(); ++it)
      if (it->first == k) return it;
    return current.end();
  };
  for (const Item* n = t->start; n; n = n->right) {
    if (n->deleted()) continue;
    switch (n->content.kind) {
      case ContentKind::String: {
        // A "ychange" attribute is not carried onto following text: the run before it is closed,
        // then the attribute is dropped before this text is added.
        auto it = find("ychange");
        if (it != current.end()) {
          pack();
          current.erase(find("ychange"));
        }
        str.append(string_view(n->content, n->length));
        break;
      }
      case ContentKind::Type:
      case ContentKind::Embed: {
        pack();
        // An embed or nested type is an op of its own and also takes the attributes in force.
        DeltaOp op;
        if (n->content.kind == ContentKind::Embed) {
          op.insert = *n->content.embed;
        } else {
          op.insert = std::make_shared<Value>(type_value(n->content.type));
        }
        op.attributes = current.empty() ? Any(Undefined{}) : attrs_object();
        ops.push_back(std::move(op));
        break;
      }
      case ContentKind::Format: {
        pack();
        const auto& f = *n->content.format;
        auto it = find(f.key);
        // A null value ends the attribute. A changed value is replaced in place, so the key keeps
        // its position in the insertion order.
        if (f.value.is_null()) {
          if (it != current.end()) current.erase(it);
        } else if (it != current.end()) {
          it->second = f.value;
        } else {
          current.emplace_back(f.key, f.value);
        }
        break;
      }
      default:
        break;
    }
  }
  // The last run has no mark after it to close it.
  pack();
  return ops;
}

namespace {

// Only live string items count here; embeds, nested types and marks leave no trace in the plain
// text.
std::string plain_text(const Type* t) {
  std::u16string s;
  for (const Item* n = t->start; n; n = n->right) {
    if (!n->deleted() && n->countable() && n->content.kind == ContentKind::String)
      s.append(string_view(n->content, n->length));
  }
  return utf16_to_utf8(s);
}

// for (key in value): own enumerable keys of an object, indices of a string or array.
std::vector<std::pair<std::string, std::string>> for_in(const Any& v) {
  // Numbers, booleans and null have no keys to enumerate, so they give an empty list, while the
  // string "hi" gives 0="h" and 1="i".
  std::vector<std::pair<std::string, std::string>> out;
  if (auto* o = v.as_object()) {
    for (auto& e : *o) out.emplace_back(e.key, to_js_string(e.value));
  } else if (auto* s = v.as_string()) {
    std::u16string u = utf8_to_utf16(*s);
    for (size_t i = 0; i < u.size(); ++i) out.emplace_back(std::to_string(i), utf16_to_utf8(u.substr(i, 1)));
  } else if (auto* a = v.as_array()) {
    for (size_t i = 0; i < a->size(); ++i) out.emplace_back(std::to_string(i), to_js_string((*a)[i]));
  } else if (auto* b = std::get_if<Bytes>(&v.value)) {
    for (size_t i = 0; i < b->size(); ++i) out.emplace_back(std::to_string(i), std::to_string((*b)[i]));
  }
  return out;
}

// Each attribute of an op becomes a tag around its insert, and the keys of the attribute's value
// become the tag's own attributes. "hi" with link={href:"x"} and bold=true gives <bold><link
// href="x">hi</link></bold>.
std::string xml_text_string(const Type* t, int depth) {
  std::string out;
  for (auto& op : text_delta(t)) {
    struct Node {
      std::string name;
      std::vector<std::pair<std::string, std::string>> attrs;
    };
    std::vector<Node> nodes;
    if (auto* o = op.attributes.as_object()) {
      for (auto& e : *o) {
        Node n{e.key, for_in(e.value)};
        std::stable_sort(n.attrs.begin(), n.attrs.end(), [](auto& a, auto& b) { return js_less(a.first, b.first); });
        nodes.push_back(std::move(n));
      }
    }
    // Tags are ordered by name, so the nesting does not depend on the order in which the marks
    // were set.
    std::stable_sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return js_less(a.name, b.name); });
    for (auto& n : nodes) {
      out += "<" + n.name;
      for (auto& [k, v] : n.attrs) out += " " + k + "=\"" + v + "\"";
      out += ">";
    }
    if (auto* s = std::get_if<std::string>(&op.insert)) {
      out += *s;
    } else if (auto* a = std::get_if<Any>(&op.insert)) {
      out += to_js_string(*a);
    } else if (auto* v = std::get_if<std::shared_ptr<Value>>(&op.insert)) {
      out += value_to_js_string(**v, depth + 1);
    }
    // Closes in reverse order so that the tags nest properly; the test-then-decrement form lets
    // the unsigned index stop at zero.
    for (size_t i = nodes.size(); i-- > 0;) out += "</" + nodes[i].name + ">";
  }
  return out;
}

// toLocaleLowerCase for the scripts element names are written in: Latin, Greek, Cyrillic.
char32_t lower_cp(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // Capitals in these blocks lie 32 below their small letters. 0xD7 is the multiplication sign and
  // 0x3A2 is unassigned, so both are left out.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
    return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c == 0x178) return 0xFF;
  // In these ranges capital and small letters alternate with the capital on the even code point,
  // so 0x100 becomes 0x101 and 0x101 stays.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177) ||
      (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF))
    return (c % 2 == 0) ? c + 1 : c;
  // Here the capitals sit on odd code points instead, so 0x139 becomes 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  return c;
}

// Works on single UTF-16 units; surrogates are passed through, so characters above U+FFFF keep
// both halves unchanged.
std::string lower(const std::string& s) {
  std::u16string u = utf8_to_utf16(s);
  for (char16_t& c : u)
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(lower_cp(c));
  return utf16_to_utf8(u);
}

std::string children_string(const Type* t, int depth) {
  std::string out;
  for (const Item* n = t->start; n; n = n->right) {
    if (n->countable() && !n->deleted()) {
      for (auto& v : content_values(n)) out += value_to_js_string(v, depth + 1);
    }
  }
  return out;
}

}  // namespace

// The caller's `as` decides the form, not t->kind, so the same XML text can be read with or
// without its tags. Nesting passes through value_to_js_string, which adds to the depth as well, so
// each child level costs two: a grandchild of the root is read at depth 4.
std::string type_to_string(const Type* t, TypeKind as, int depth) {
  if (depth > kMaxReadDepth) return "";
  switch (as) {
    case TypeKind::Text: return plain_text(t);
    case TypeKind::XmlText: return xml_text_string(t, depth);
    case TypeKind::XmlFragment: return children_string(t, depth);
    case TypeKind::XmlElement: {
      std::vector<std::pair<std::string, std::string>> attrs;
      AnyObject seen;  // res[key] = value, with JavaScript's key rules
      std::vector<std::pair<std::string, Value>> vals;
      for (auto& e : t->entries) {
        if (e.item->deleted() || e.key->view() == "__proto__") continue;
        vals.emplace_back(e.key->str(), content_last_value(e.item));
      }
      for (auto& [k, v] : vals) attrs.emplace_back(k, value_to_js_string(v, depth + 1));
      // Sorting makes the output independent of the order in which the attributes were first set.
      std::stable_sort(attrs.begin(), attrs.end(), [](auto& a, auto& b) { return js_less(a.first, b.first); });
      std::string name = lower(t->name);
      std::string out = "<" + name;
      for (auto& [k, v] : attrs) out += " " + k + "=\"" + v + "\"";
      out += ">";
      out += children_string(t, depth);
      out += "</" + name + ">";
      return out;
    }
    default: return "[object Object]";
  }
}

}  // namespace detail

std::string TextRef::to_string() const { return detail::type_to_string(type_, TypeKind::Text, 0); }
size_t TextRef::length() const { return type_->length; }
std::vector<DeltaOp> TextRef::delta() const { return detail::text_delta(type_); }

std::string XmlTextRef::to_string() const { return detail::type_to_string(type_, TypeKind::XmlText, 0); }
std::string XmlTextRef::text() const { return detail::type_to_string(type_, TypeKind::Text, 0); }
std::vector<DeltaOp> XmlTextRef::delta() const { return detail::text_delta(type_); }
std::vector<std::pair<std::string, Any>> XmlTextRef::attributes() const {
  std::vector<std::pair<std::string, Any>> out;
  for (auto& e : type_->entries) {
    if (e.item->deleted()) continue;
    Value v = detail::content_last_value(e.item);
    // An attribute that holds a shared type or sub-document has no plain value; it is still
    // listed, as Undefined.
    out.emplace_back(e.key->str(), v.as_any() ? *v.as_any() : Any(Undefined{}));
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return detail::js_less(a.first, b.first); });
  return out;
}

std::vector<XmlNode> XmlFragmentRef::children() const {
  std::vector<XmlNode> out;
  for (const Item* n = type_->start; n; n = n->right) {
    // Only nested elements and XML texts are returned. Other live content is skipped here but does
    // appear in values().
    if (n->countable() && !n->deleted() && n->content.kind == ContentKind::Type) {
      const Type* c = n->content.type;
      if (c->kind == TypeKind::XmlElement) out.emplace_back(XmlElementRef(c));
      else if (c->kind == TypeKind::XmlText) out.emplace_back(XmlTextRef(c));
    }
  }
  return out;
}

std::vector<Value> XmlFragmentRef::values() const { return ArrayRef(type_).values(); }

std::string XmlFragmentRef::to_string() const { return detail::type_to_string(type_, TypeKind::XmlFragment, 0); }

std::string XmlElementRef::node_name() const { return type_->name; }

// Reading attributes uses only the type's entries, so the XML text view can serve an element too.
std::vector<std::pair<std::string, Any>> XmlElementRef::attributes() const { return XmlTextRef(type_).attributes(); }

// Tells two cases apart: nullopt when the key is missing or deleted, Undefined when it is set to
// something that is not a plain value.
std::optional<Any> XmlElementRef::attribute(std::string_view key) const {
  auto v = MapRef(type_).get(key);
  if (!v) return std::nullopt;
  if (auto* a = v->as_any()) return *a;
  return Any(Undefined{});
}

std::string XmlElementRef::to_string() const { return detail::type_to_string(type_, TypeKind::XmlElement, 0); }

}  // namespace crdt

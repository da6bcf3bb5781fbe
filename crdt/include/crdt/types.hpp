#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/any.hpp"

namespace crdt {

namespace detail {
struct Type;
}

class MapRef;
class ArrayRef;
class TextRef;
class XmlFragmentRef;
class XmlElementRef;
class XmlTextRef;

// A sub-document embedded in a shared type; only its guid and options are known here.
struct SubDocRef {
  std::string guid;
  Any options;
};

class Value;

// One run of a text's delta: a string, or an embed (Any) or embedded type, with its formats.
struct DeltaOp;

// Read-only views: valid while the Doc lives and is not mutated.
class TypeRefBase {
 public:
  explicit TypeRefBase(const detail::Type* t) : type_(t) {}
  const detail::Type* raw() const { return type_; }
  bool operator==(const TypeRefBase& o) const { return type_ == o.type_; }

 protected:
  const detail::Type* type_;
};

class MapRef : public TypeRefBase {
 public:
  using TypeRefBase::TypeRefBase;
  std::optional<Value> get(std::string_view key) const;
  bool has(std::string_view key) const;
  std::vector<std::string> keys() const;  // live keys, in yjs's map order
  std::vector<std::pair<std::string, Value>> entries() const;
  template <class F>
  void for_each(F&& f) const;
  size_t size() const;
  Any to_json() const;
};

class ArrayRef : public TypeRefBase {
 public:
  using TypeRefBase::TypeRefBase;
  size_t size() const;
  Value at(size_t i) const;  // i < size()
  std::vector<Value> values() const;
  Any to_json() const;
};

struct DeltaOp {
  std::variant<std::string, Any, std::shared_ptr<Value>> insert;  // string, embed, or embedded type
  Any attributes;  // object, or undefined when unformatted
};

class TextRef : public TypeRefBase {
 public:
  using TypeRefBase::TypeRefBase;
  std::string to_string() const;  // UTF-8
  size_t length() const;          // UTF-16 code units, like yjs
  std::vector<DeltaOp> delta() const;
};

class XmlTextRef : public TypeRefBase {
 public:
  using TypeRefBase::TypeRefBase;
  std::string to_string() const;  // yjs's YXmlText.toString (formats as tags)
  std::string text() const;       // the plain characters
  std::vector<DeltaOp> delta() const;
  std::vector<std::pair<std::string, Any>> attributes() const;
};

using XmlNode = std::variant<XmlElementRef, XmlTextRef>;

class XmlFragmentRef : public TypeRefBase {
 public:
  using TypeRefBase::TypeRefBase;
  std::vector<XmlNode> children() const;
  std::vector<Value> values() const;  // every live child, also non-XML content
  std::string to_string() const;
};

class XmlElementRef : public XmlFragmentRef {
 public:
  using XmlFragmentRef::XmlFragmentRef;
  std::string node_name() const;
  std::vector<std::pair<std::string, Any>> attributes() const;  // sorted by key; nested types as undefined
  std::optional<Any> attribute(std::string_view key) const;
  std::string to_string() const;
};

// Kinds a shared type can have. `Unknown` is a root nobody has typed yet (created by an update).
enum class TypeKind : uint8_t { Unknown, Array, Map, Text, XmlElement, XmlFragment, XmlHook, XmlText };

// The content of a map entry, an array element, an XML child …
class Value {
 public:
  using Variant = std::variant<Any, MapRef, ArrayRef, TextRef, XmlFragmentRef, XmlElementRef, XmlTextRef, SubDocRef>;
  Value(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  const Any* as_any() const { return std::get_if<Any>(&v_); }
  std::optional<MapRef> as_map() const;
  std::optional<ArrayRef> as_array() const;
  std::optional<TextRef> as_text() const;
  std::optional<XmlFragmentRef> as_xml_fragment() const;
  std::optional<XmlElementRef> as_xml_element() const;
  std::optional<XmlTextRef> as_xml_text() const;
  const SubDocRef* as_sub_doc() const { return std::get_if<SubDocRef>(&v_); }
  // What yjs's toJSON() gives for this value inside a map or array.
  Any to_json() const;
  // JavaScript's String(value) (used for XML strings).
  std::string to_js_string() const;

 private:
  Variant v_;
};

template <class F>
void MapRef::for_each(F&& f) const {
  for (auto& [k, v] : entries()) f(k, v);
}

}  // namespace crdt

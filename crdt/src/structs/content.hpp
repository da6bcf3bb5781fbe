#pragma once
// Item contents, one kind per yjs content class. Kept to 16 bytes inside the Item.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crdt/any.hpp"

namespace crdt::detail {

struct Type;

enum class ContentKind : uint8_t {
  Deleted = 1,
  Json = 2,
  Binary = 3,
  String = 4,
  Embed = 5,
  Format = 6,
  Type = 7,
  Any = 8,
  Doc = 9,
};

struct FormatContent {
  std::string key;
  Any value;
};

struct DocContent {
  std::string guid;
  Any options;  // normalized as yjs re-creates them: gc:false, autoLoad:true, meta
};

// A string of up to kInlineUnits UTF-16 code units lives inside the item; longer ones on the heap.
inline constexpr size_t kInlineUnits = 4;

struct Content {
  union {
    char16_t inline_str[kInlineUnits];
    std::u16string* str;
    std::vector<Any>* list;  // Any and Json of two or more values
    Any* single;             // Any and Json of one value
    Bytes* bytes;
    Any* embed;
    FormatContent* format;
    Type* type;
    DocContent* doc;
  };
  ContentKind kind = ContentKind::Deleted;
  Content() : str(nullptr) {}
};

bool content_countable(ContentKind k);

// String helpers: `len` is the item length (UTF-16 units).
void string_assign(Content& c, std::u16string_view s);
std::u16string_view string_view(const Content& c, uint64_t len);

// The values of Any/Json content (length `len`).
inline const Any* any_values(const Content& c, uint64_t len) { return len == 1 ? c.single : c.list->data(); }
void any_assign(Content& c, std::vector<Any> values);

// Releases what the content owns (not nested types' items: those belong to the store).
void content_free(Content& c, uint64_t len);
// Splits off everything from `offset` on into a new content; `len` is the current length.
Content content_splice(Content& c, uint64_t len, uint64_t offset);
// Appends `right` (moved from) to `left` when the kinds can merge; false otherwise.
bool content_merge(Content& left, uint64_t left_len, Content& right, uint64_t right_len);

}  // namespace crdt::detail

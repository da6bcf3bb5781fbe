/*
 * Converts text between UTF-8 and UTF-16 code units, in both directions. The decoder takes each
 * sequence's length from its lead byte alone, so it relies on complete, valid input. The encoder
 * pairs surrogates itself and hands whole code points on.
 */
#include "utils/utf16.hpp"

#include "crdt/encoding.hpp"

namespace crdt::detail {

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // One reservation is enough: no sequence yields more units than bytes, and four bytes give two.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    uint32_t cp;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if (c < 0xe0) {
      cp = ((c & 0x1fu) << 6) | (p[i + 1] & 0x3fu);
      i += 2;
    } else if (c < 0xf0) {
      cp = ((c & 0x0fu) << 12) | ((p[i + 1] & 0x3fu) << 6) | (p[i + 2] & 0x3fu);
      i += 3;
    } else {
      cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3fu) << 12) | ((p[i + 2] & 0x3fu) << 6) | (p[i + 3] & 0x3fu);
      i += 4;
    }
    // U+1F600 leaves 0xf600, which gives 0xd83d and 0xde00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void append_utf8(std::string& out, std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    // The bounds test comes before s[i + 1] is read, so a high surrogate at the end counts as
    // lone.
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (cp >= 0xd800 && cp <= 0xdfff) {
      cp = 0xfffd;
    }
    crdt::append_utf8(out, static_cast<char32_t>(cp));
  }
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  append_utf8(out, s);
  return out;
}

}  // namespace crdt::detail

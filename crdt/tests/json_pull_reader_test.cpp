/*
 * Drives the pull reader over small JSON objects and compares the outcome under three option sets.
 * A helper walks one object key by key and turns either the last string read or the first error
 * into a plain string, so success and failure can stand side by side in one table. The calls
 * follow the reader's order: open the object, alternate key and value until the keys end, then
 * finish.
 */
#include <crdt/json_reader.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using crdt::json::JsonReader;
using crdt::json::LoneSurrogate;
using crdt::json::ReaderOptions;

// Reads {"k": <string>, ...} and gives the last value of "k", or the error text.
std::string read_k(std::string_view text, ReaderOptions options) {
  JsonReader r(text, options);
  std::string out;
  if (auto b = r.begin_object(); !b) return "error: " + b.error().message;
  for (;;) {
    auto key = r.next_key();
    if (!key) return "error: " + key.error().message;
    // A successful but empty key marks the end of the object; a failed read was already handled
    // above.
    if (!*key) break;
    auto v = r.read_string();
    if (!v) return "error: " + v.error().message;
    // Overwriting makes the last value win: with repeated keys allowed, "a" then "b" leaves "b".
    out = *v;
  }
  if (auto f = r.finish(); !f) return "error: " + f.error().message;
  return out;
}

TEST(JsonReader, OptionsDecideRepeatedKeysAndLoneSurrogates) {
  const ReaderOptions strict{};
  const ReaderOptions replace{.repeated_keys = true, .lone_surrogate = LoneSurrogate::Replace};
  const ReaderOptions keep{.repeated_keys = true, .lone_surrogate = LoneSurrogate::Keep};
  const struct {
    const char* text;
    std::string strict, replace, keep;
  } cases[] = {
      {R"({"k":"a","k":"b"})", "error: duplicate field `k`", "b", "b"},
      {R"({"k":"\ud83d\ude00"})", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {R"({"k":"\ud83d"})", "error: lone leading surrogate in hex escape", "\xef\xbf\xbd", "\xed\xa0\xbd"},
      {R"({"k":"\ude00x"})", "error: lone trailing surrogate in hex escape", "\xef\xbf\xbdx", "\xed\xb8\x80x"},
      // The escape after a lone leading surrogate stands on its own.
      {R"({"k":"\ud83d\u0041"})", "error: lone leading surrogate in hex escape", "\xef\xbf\xbd" "A", "\xed\xa0\xbd" "A"},
      {R"({"k":"\ud83d\uzzzz"})", "error: invalid escape", "error: invalid escape", "error: invalid escape"},
      {"{\"k\":\"\x01\"}", "error: control character (\\u0000-\\u001F) found while parsing a string",
       "error: control character (\\u0000-\\u001F) found while parsing a string",
       "error: control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"k\":\"\xff\"}", "error: invalid unicode code point", "error: invalid unicode code point",
       "error: invalid unicode code point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_k(c.text, strict), c.strict);
    EXPECT_EQ(read_k(c.text, replace), c.replace);
    EXPECT_EQ(read_k(c.text, keep), c.keep);
  }
}

}  // namespace

/*
 * Exercises two ways of reading JSON, and the writing side. read_strict_json turns a whole text
 * into a value or an error with kind, message, line and column. JsonReader is a cursor that the
 * caller drives: open an object, take a key, then read or skip its value before asking for the
 * next key, and call finish at the end. read_record builds on that cursor to fill a fixed set of
 * fields from an object or an array. The last tests cover escaping and UTF-8 repair. Error texts
 * are compared exactly, so any rewording in the reader shows up here.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace vantry_host::json;

TEST(ReadStrictJson, AcceptsJson) {
    struct Case {
        std::string text;
        nlohmann::ordered_json want;
    };
    for (const auto& c : std::vector<Case>{
             {" \t\r\n[] \n", nlohmann::ordered_json::array()},
             {"{\"b\":1,\"a\":[true,false,null]}", nlohmann::ordered_json{{"b", 1}, {"a", {true, false, nullptr}}}},
             {"18446744073709551615", nlohmann::ordered_json(UINT64_MAX)},
             {"-9223372036854775808", nlohmann::ordered_json(INT64_MIN)},
             {"1.5e3", nlohmann::ordered_json(1500.0)},
             {"-0", nlohmann::ordered_json(0)},
             {"\"a\\u00e9\\ud83d\\ude00\\n\\\"\\/\"", nlohmann::ordered_json("a\xC3\xA9\xF0\x9F\x98\x80\n\"/")},
             {"\"caf\xC3\xA9\"", nlohmann::ordered_json("caf\xC3\xA9")},
         }) {
        auto r = read_strict_json(c.text);
        // Fatal, since the value is dereferenced next.
        ASSERT_TRUE(r) << c.text << ": " << r.error().text();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(ReadStrictJson, RefusesWithKindAndPosition) {
    struct Case {
        std::string text;
        ErrorKind kind;
        std::string message;
        std::size_t line, column;
    };
    // Eof means the text stopped where more bytes could have completed it, Syntax that a byte
    // can't stand where it does, and Data that the JSON is well formed but refused. Lines and
    // columns count from 1. At the end of input the column is one past the last byte, so "[1,"
    // gives 4. A duplicate key is reported at its opening quote: the second "a" in {"a":1,"a":2}
    // starts at column 8. A bad surrogate escape is reported just after its four digits.
    for (const auto& c : std::vector<Case>{
             {"", ErrorKind::Eof, "EOF while parsing a value", 1, 1},
             {"   \n  ", ErrorKind::Eof, "EOF while parsing a value", 2, 3},
             {"[1,", ErrorKind::Eof, "EOF while parsing a value", 1, 4},
             {"{\"a\":1", ErrorKind::Eof, "EOF while parsing an object", 1, 7},
             {"\"abc", ErrorKind::Eof, "EOF while parsing a string", 1, 5},
             {"[1 2]", ErrorKind::Syntax, "expected `,` or `]`", 1, 4},
             {"[1,]", ErrorKind::Syntax, "trailing comma", 1, 4},
             {"{\"a\":1,}", ErrorKind::Syntax, "trailing comma", 1, 8},
             {"{a:1}", ErrorKind::Syntax, "key must be a string", 1, 2},
             {"{\"a\" 1}", ErrorKind::Syntax, "expected `:`", 1, 6},
             {"[1]x", ErrorKind::Syntax, "trailing characters", 1, 4},
             {"{}\n{}", ErrorKind::Syntax, "trailing characters", 2, 1},
             {"nul", ErrorKind::Eof, "EOF while parsing a value", 1, 4},
             {"nulx", ErrorKind::Syntax, "expected ident", 1, 4},
             {"01", ErrorKind::Syntax, "trailing characters", 1, 2},
             {"1.", ErrorKind::Eof, "EOF while parsing a value", 1, 3},
             {"1.x", ErrorKind::Syntax, "invalid number", 1, 3},
             {"+1", ErrorKind::Syntax, "expected value", 1, 1},
             {"\"a\tb\"", ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
             {"\"\\x\"", ErrorKind::Syntax, "invalid escape", 1, 3},
             {"\"\\ud800\"", ErrorKind::Syntax, "lone leading surrogate in hex escape", 1, 8},
             {"\"\\udc00\"", ErrorKind::Syntax, "lone trailing surrogate in hex escape", 1, 8},
             {"\"\xFF\"", ErrorKind::Syntax, "invalid unicode code point", 1, 2},
             {"\"\xED\xA0\x80\"", ErrorKind::Syntax, "invalid unicode code point", 1, 2},  // encoded surrogate
             {"\"\xC3", ErrorKind::Eof, "EOF while parsing a string", 1, 3},
             {"{\"a\":1,\"a\":2}", ErrorKind::Data, "duplicate field `a`", 1, 8},
             {"[{\"k\":{\"x\":1,\"x\":1}}]", ErrorKind::Data, "duplicate field `x`", 1, 14},
             {"1e999", ErrorKind::Data, "number out of range", 1, 6},
         }) {
        auto r = read_strict_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        EXPECT_EQ(r.error().line, c.line) << c.text;
        EXPECT_EQ(r.error().column, c.column) << c.text;
    }
}

TEST(ReadStrictJson, ErrorTextNamesLineAndColumn) {
    auto r = read_strict_json("[\n  1,\n  x]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "expected value at line 3 column 3");
}

TEST(ReadStrictJson, DeepNestingIsRefusedNotACrash) {
    // The brackets are never closed, yet the error is the depth limit and not the end of input, so
    // reading stops long before the end. The 100 levels below must still pass, which puts the
    // limit somewhere above 100.
    std::string deep(1000000, '[');
    auto r = read_strict_json(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Data);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(read_strict_json(ok));
}

TEST(JsonReader, SkipsHostileNestingWithoutRecursion) {
    // A million levels inside a skipped value: walked, not recursed.
    std::string nested = std::string(1000000, '[') + std::string(1000000, ']');
    std::string text = "{\"unknown\":" + nested + ",\"x\":{\"y\":[{\"z\":null}]},\"k\":7}";
    JsonReader r(text);
    ASSERT_TRUE(r.begin_object());
    std::uint64_t k = 0;
    for (;;) {
        // Three outcomes: an error, an empty optional once the object is closed, or a key whose
        // value must be consumed before the next call.
        auto key = r.next_key();
        ASSERT_TRUE(key) << key.error().text();
        if (!*key) break;
        if (**key == "k") {
            k = *r.read_u64();
        } else {
            // Skipping must leave the cursor exactly behind the value; otherwise "k", which comes
            // after the deep one, would not be found.
            ASSERT_TRUE(r.skip_value());
        }
    }
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(k, 7u);

    std::string unterminated = "{\"unknown\":" + std::string(1000000, '{') ;
    JsonReader bad(unterminated);
    ASSERT_TRUE(bad.begin_object());
    ASSERT_TRUE(bad.next_key());
    // The second brace stands where a key is needed, so the error comes from a wrong byte near the
    // start and not from the missing end.
    auto skipped = bad.skip_value();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().kind, ErrorKind::Syntax);  // "{{" has no key
}

TEST(JsonReader, TypedReadsCheckWidthAndType) {
    struct Case {
        std::string text;
        int width;  // 16, 32 or 64
        bool ok;
        std::string message;
    };
    // A number that fits 64 bits but not the asked width is quoted in the message, as 65536 is for
    // u16. One beyond 64 bits is only "out of range". The form counts, not the value: 1.0 and 1e2
    // are refused although both are whole numbers, and "5" in quotes is a string.
    for (const auto& c : std::vector<Case>{
             {"65535", 16, true, ""},
             {"65536", 16, false, "invalid value: integer `65536`, expected u16"},
             {"4294967295", 32, true, ""},
             {"4294967296", 32, false, "invalid value: integer `4294967296`, expected u32"},
             {"18446744073709551615", 64, true, ""},
             {"18446744073709551616", 64, false, "number out of range"},
             {"-1", 64, false, "invalid value: integer `-1`, expected u64"},
             {"1.0", 64, false, "invalid type: floating point `1.0`, expected u64"},
             {"1e2", 64, false, "invalid type: floating point `1e2`, expected u64"},
             {"\"5\"", 64, false, "invalid type: string, expected u64"},
             {"null", 32, false, "invalid type: null, expected u32"},
             {"true", 16, false, "invalid type: boolean `true`, expected u16"},
         }) {
        JsonReader r(c.text);
        // The three reads return different result types, so only their error is kept and the
        // checks below are shared.
        std::optional<JsonError> err;
        if (c.width == 16) {
            if (auto v = r.read_u16(); !v) err = v.error();
        } else if (c.width == 32) {
            if (auto v = r.read_u32(); !v) err = v.error();
        } else if (auto v = r.read_u64(); !v) {
            err = v.error();
        }
        EXPECT_EQ(!err, c.ok) << c.text;
        if (err) {
            EXPECT_EQ(err->message, c.message) << c.text;
            EXPECT_EQ(err->kind, ErrorKind::Data) << c.text;
        }
    }
}

TEST(ReadRecord, ObjectAndArrayForms) {
    static constexpr std::array<std::string_view, 3> kFields = {"a", "b", "c"};
    auto read = [](std::string_view text) -> JsonResult<std::array<std::uint64_t, 3>> {
        JsonReader r(text);
        std::array<std::uint64_t, 3> out{};
        // In the mask 0b011, bits 0 and 1 make "a" and "b" required and leave "c" optional; 2 is
        // the least length of the array form. The callback gets the field's index and must consume
        // its value from r. An error it returns ends the record.
        auto seen = read_record(r, "struct Abc", kFields, 0b011, 2, [&](std::size_t i) -> JsonResult<void> {
            auto v = r.read_u64();
            if (!v) return std::unexpected(v.error());
            out[i] = *v;
            return {};
        });
        if (!seen) return std::unexpected(seen.error());
        if (auto f = r.finish(); !f) return std::unexpected(f.error());
        return out;
    };
    // "zzz" is unknown and skipped without a callback, and keys may come in any order. "c" is
    // absent, so its slot keeps the initial 0.
    EXPECT_EQ(*read("{\"b\":2,\"zzz\":{\"q\":[1]},\"a\":1}"), (std::array<std::uint64_t, 3>{1, 2, 0}));
    // In an array the position picks the field: the first element is "a", the second "b".
    EXPECT_EQ(*read("[1,2]"), (std::array<std::uint64_t, 3>{1, 2, 0}));
    EXPECT_EQ(*read("[1,2,3]"), (std::array<std::uint64_t, 3>{1, 2, 3}));

    struct Bad {
        std::string text;
        std::string message;
    };
    // The first required field that is absent is the one named, so {"c":1} reports "a" and not
    // "b". Arrays must have 2 or 3 elements, and the message differs for too short and too long.
    for (const auto& c : std::vector<Bad>{
             {"{\"a\":1}", "missing field `b`"},
             {"{\"c\":1}", "missing field `a`"},
             {"[1]", "invalid length 1, expected struct Abc with 2 elements"},
             {"[1,2,3,4]", "invalid length 4, expected struct Abc with at most 3 elements"},
             {"\"abc\"", "invalid type: string, expected struct Abc"},
             {"null", "invalid type: null, expected struct Abc"},
             {"{\"a\":1,\"b\":2,\"a\":3}", "duplicate field `a`"},
         }) {
        auto r = read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        EXPECT_EQ(r.error().kind, ErrorKind::Data) << c.text;
    }
}

TEST(JsonWriting, EscapesOnlyWhatJsonNeeds) {
    std::string out;
    append_json_string(out, std::string("q\"b\\s/\x01\x1f\b\t\n\f\r\x7f caf\xC3\xA9 \xFF", 22));
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\\u0001\\u001f\\b\\t\\n\\f\\r\x7f caf\xC3\xA9 \xEF\xBF\xBD\"");

    nlohmann::ordered_json j{{"name", std::string("line\nquote\"caf\xC3\xA9\x01")}};
    EXPECT_EQ(dump_json(j), "{\"name\":\"line\\nquote\\\"caf\xC3\xA9\\u0001\"}");
    // Invalid UTF-8 never throws.
    EXPECT_NO_THROW(dump_json(nlohmann::ordered_json(std::string("\xFF\xFE"))));
}

TEST(Utf8, SanitizeAndValidate) {
    EXPECT_TRUE(is_valid_utf8("plain caf\xC3\xA9 \xF0\x9F\x98\x80"));
    // In order: a byte that never occurs in UTF-8, a sequence cut short, an overlong form, an
    // encoded surrogate, a value above U+10FFFF, and an overlong slash.
    for (std::string bad : {"\xFF", "\xC3", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF"}) {
        EXPECT_FALSE(is_valid_utf8(bad));
    }
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(sanitize_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // one truncated sequence, one replacement
}

}  // namespace

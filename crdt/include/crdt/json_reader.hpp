// A strict pull reader of JSON text, the one reader of the library and of its users.
//
// Callers walk the value the way they expect it, skip what they do not know, and every fault
// comes back as a `JsonError` with the line and column where it was found. It refuses control
// characters in strings, invalid UTF-8 and anything but whitespace after the value; by default
// also a key given twice in one object it walks and lone surrogates (`ReaderOptions` relaxes
// both for readers with JSON.parse's rules). Skipped values are checked for syntax only and
// walked without recursion, so hostile nesting cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace crdt::json {

enum class ErrorKind {
    Eof,     // the text ended where more was needed
    Syntax,  // not JSON
    Data,    // JSON, but not the expected shape (type, missing field, range, repeat)
};

struct JsonError {
    ErrorKind kind = ErrorKind::Syntax;
    std::string message;  // without position
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in bytes

    // "<message> at line L column C"
    std::string text() const;
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;

enum class Type { Null, Bool, Number, String, Array, Object };

// What the reader does with a \u escape of a lone surrogate, which UTF-8 cannot hold.
enum class LoneSurrogate {
    Refuse,   // a Syntax error
    Replace,  // U+FFFD
    Keep,     // the surrogate's three-byte form (WTF-8), so it can be written back as its escape
};

struct ReaderOptions {
    bool repeated_keys = false;  // false: a key given twice in one object is a Data error; true: allowed
    LoneSurrogate lone_surrogate = LoneSurrogate::Refuse;
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text, ReaderOptions options = {});

    // Skips whitespace and tells what the next value is, without consuming it.
    JsonResult<Type> peek();

    JsonResult<void> read_null();
    JsonResult<bool> read_bool();
    JsonResult<std::string> read_string();
    // Non-negative integers without fraction or exponent, within the width.
    JsonResult<std::uint64_t> read_u64();
    JsonResult<std::uint32_t> read_u32();
    JsonResult<std::uint16_t> read_u16();
    // Any number as text, validated (for generic readers).
    JsonResult<std::string_view> read_number_text();

    // Skips one whole value of any kind.
    JsonResult<void> skip_value();

    // Objects: begin_object, then next_key until it yields no key (the closing
    // brace is consumed); after each key read or skip its value. A key seen
    // twice in the object is a Data error.
    JsonResult<void> begin_object();
    JsonResult<std::optional<std::string>> next_key();

    // Arrays: begin_array, then next_element until false (the closing bracket
    // is consumed); after each true read or skip one value.
    JsonResult<void> begin_array();
    JsonResult<bool> next_element();

    // Only whitespace may follow the value.
    JsonResult<void> finish();

    // Errors at the current position.
    JsonError error(ErrorKind kind, std::string message) const;
    // "invalid type: <what comes next>, expected <expected>"
    JsonError invalid_type(std::string_view expected);
    // "missing field `<name>`"
    JsonError missing_field(std::string_view name) const;
    // "invalid length <n>, expected <expected>"
    JsonError invalid_length(std::size_t n, std::string_view expected) const;

    std::size_t offset() const { return pos_; }

private:
    struct Frame {
        bool object = false;
        bool first = true;
        std::unordered_set<std::string> keys;
    };

    void skip_ws();
    bool at_end() const { return pos_ >= text_.size(); }
    JsonResult<void> expect_literal(std::string_view word);
    JsonResult<std::string> scan_string();  // at the opening quote
    JsonResult<std::string_view> scan_number();
    JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
    JsonError error_at(std::size_t at, ErrorKind kind, std::string message) const;

    std::string_view text_;
    ReaderOptions options_;
    std::size_t pos_ = 0;
    std::vector<Frame> frames_;
};

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `bad` set to the
// length of the maximal invalid prefix (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad);

}  // namespace crdt::json

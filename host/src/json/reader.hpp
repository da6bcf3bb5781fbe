// Strict JSON reading for files and bodies that come from outside.
//
// `JsonReader` is a pull reader over UTF-8 text: callers walk the value the
// way they expect it, skip what they do not know, and every fault comes back
// as a `JsonError` with the line and column where it was found. It refuses a
// key given twice in one object it walks, control characters in strings,
// invalid UTF-8, lone surrogates and anything but whitespace after the value.
// Skipped values are checked for syntax only and walked without recursion, so
// hostile nesting cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantry_host::json {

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

class JsonReader {
public:
    explicit JsonReader(std::string_view text);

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
    std::size_t pos_ = 0;
    std::vector<Frame> frames_;
};

// Reads one record written either as an object or as an array of its values
// in field order. `read_field(index)` reads the value of field `index` from
// the reader. In the object form unknown keys are skipped and the first
// missing field of `required` (a bit per field index) is reported; in the
// array form at least `min_array` and at most `fields.size()` values are
// accepted. Anything else is "invalid type: ..., expected <record>".
template <typename ReadField>
JsonResult<std::vector<bool>> read_record(JsonReader& reader, std::string_view record,
                                          std::span<const std::string_view> fields, std::uint64_t required,
                                          std::size_t min_array, ReadField&& read_field) {
    std::vector<bool> seen(fields.size(), false);
    auto type = reader.peek();
    if (!type) return std::unexpected(type.error());
    if (*type == Type::Object) {
        if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
        for (;;) {
            auto key = reader.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            std::size_t index = fields.size();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i] == **key) {
                    index = i;
                    break;
                }
            }
            if (index == fields.size()) {
                if (auto r = reader.skip_value(); !r) return std::unexpected(r.error());
                continue;
            }
            if (auto r = read_field(index); !r) return std::unexpected(r.error());
            seen[index] = true;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (((required >> i) & 1U) && !seen[i]) return std::unexpected(reader.missing_field(fields[i]));
        }
        return seen;
    }
    if (*type == Type::Array) {
        if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
        std::size_t n = 0;
        for (; n < fields.size(); ++n) {
            auto more = reader.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            if (auto r = read_field(n); !r) return std::unexpected(r.error());
            seen[n] = true;
        }
        if (n < min_array) {
            return std::unexpected(reader.invalid_length(n, std::string(record) + " with " +
                                                                std::to_string(min_array) + " elements"));
        }
        if (n == fields.size()) {
            auto more = reader.next_element();
            if (!more) return std::unexpected(more.error());
            if (*more) {
                return std::unexpected(reader.invalid_length(n + 1, std::string(record) + " with at most " +
                                                                        std::to_string(fields.size()) + " elements"));
            }
        }
        return seen;
    }
    return std::unexpected(reader.invalid_type(record));
}

// Reads a whole text as one JSON value with the strict rules above (a key
// repeated anywhere is refused). Nesting deeper than `max_depth` is a Data
// error. Numbers: non-negative integers become unsigned, negative integers
// signed, everything else floating point.
JsonResult<nlohmann::ordered_json> read_strict_json(std::string_view text, std::size_t max_depth = 128);

// Appends `text` as a JSON string: only the quotation mark, the backslash and
// control characters are escaped (\b \t \n \f \r, else \u00xx); invalid UTF-8
// becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Dumps with the escaping above; indent < 0 is compact.
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

// Replaces invalid UTF-8 sequences by U+FFFD.
// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace vantry_host::json

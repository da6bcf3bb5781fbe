// Strict JSON reading for files and bodies that come from outside, and the
// JSON writing helpers.
//
// `JsonReader` (crdt/json_reader.hpp) is a pull reader over UTF-8 text: callers
// walk the value the way they expect it and every fault comes back as a
// `JsonError` with its line and column. Here it refuses a key given twice in
// one object it walks, control characters in strings, invalid UTF-8, lone
// surrogates and anything but whitespace after the value.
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

#include <crdt/json_reader.hpp>

#include <nlohmann/json.hpp>

namespace vantry_host::json {

// The pull reader is the CRDT library's, with the strict defaults.
using crdt::json::ErrorKind;
using crdt::json::JsonError;
using crdt::json::JsonReader;
using crdt::json::JsonResult;
using crdt::json::Type;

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

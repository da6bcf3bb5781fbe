// JSON request bodies, read before the handler runs: a body without a JSON
// content type is refused with 415, one that is not JSON with 400, JSON that
// does not fit the record (missing or repeated key, wrong type, short array)
// with 422, each as plain text. Unknown keys are ignored; an optional key
// sent as null is absent. A JSON array listing every field in order reads
// like the object.
#pragma once

#include "http/router.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantry_host::http_server {

enum class JsonFieldType { Text, Bool };

struct JsonField {
    std::string_view name;
    JsonFieldType type;
    bool required;
};

// std::monostate for an absent optional field.
using JsonFieldValue = std::variant<std::monostate, std::string, bool>;

// application/json, or an application type with the +json suffix.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The fields of the record in the order given, or the rejection to send.
std::expected<std::vector<JsonFieldValue>, Response> read_json_record(const Request& request,
                                                                      std::span<const JsonField> fields);

}  // namespace vantry_host::http_server

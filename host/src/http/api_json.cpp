/*
 * Reads a flat JSON record straight from the request text in one pass, guided by the caller's
 * field list. read_json_record checks the content type, lets read_record and read_field walk the
 * text, and has reject turn the first reader error into a response. Value i of the result belongs
 * to fields[i], whatever order the keys arrived in. The text must already be in request.text, so
 * the route has to buffer its body.
 */
#include "http/api_json.hpp"

#include "json/reader.hpp"

namespace vantry_host::http_server {
namespace {

Response reject(const json::JsonError& e) {
    if (e.kind == json::ErrorKind::Data) {
        return text_response(http::status::unprocessable_entity,
                             "The JSON body does not fit the request: " + e.text());
    }
    return text_response(http::status::bad_request, "The body is not valid JSON: " + e.text());
}

json::JsonResult<JsonFieldValue> read_field(json::JsonReader& r, const JsonField& f) {
    auto type = r.peek();
    if (!type) return std::unexpected(type.error());
    // A null for a required field is not caught here; it falls through to the type checks below
    // and fails as a wrong type.
    if (*type == json::Type::Null && !f.required) {
        if (auto n = r.read_null(); !n) return std::unexpected(n.error());
        return JsonFieldValue{};
    }
    if (f.type == JsonFieldType::Text) {
        if (*type != json::Type::String) return std::unexpected(r.invalid_type("a string"));
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        return JsonFieldValue{std::move(*s)};
    }
    // Every field type other than Text ends up here, so a new JsonFieldType needs its own branch
    // above.
    if (*type != json::Type::Bool) return std::unexpected(r.invalid_type("a boolean"));
    auto b = r.read_bool();
    if (!b) return std::unexpected(b.error());
    return JsonFieldValue{*b};
}

json::JsonResult<std::vector<JsonFieldValue>> read_record(json::JsonReader& r, std::span<const JsonField> fields) {
    // The values start as std::monostate, so an optional field that never appears needs no further
    // step.
    std::vector<JsonFieldValue> out(fields.size());
    std::vector<bool> seen(fields.size(), false);
    auto type = r.peek();
    if (!type) return std::unexpected(type.error());
    if (*type == json::Type::Object) {
        if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
        while (true) {
            auto key = r.next_key();
            if (!key) return std::unexpected(key.error());
            // The result has two layers: the outer one carries an error, the inner one is empty
            // once the object has ended.
            if (!*key) break;
            std::size_t i = 0;
            while (i < fields.size() && fields[i].name != **key) ++i;
            if (i == fields.size()) {
                // The value of an unknown key must still be consumed, or the next next_key call
                // would start in front of a value.
                if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
                continue;
            }
            auto v = read_field(r, fields[i]);
            if (!v) return std::unexpected(v.error());
            out[i] = std::move(*v);
            seen[i] = true;
        }
        // Keys may come in any order, so missing ones are known only after the object ends. The
        // first in list order is reported.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) return std::unexpected(r.missing_field(fields[i].name));
        }
    } else if (*type == json::Type::Array) {
        if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            // Positions stand for names here, so optional fields need a place too, if only a null.
            // With three fields, ["a", true] fails at i = 2 and reports length 2.
            if (!*more) {
                return std::unexpected(r.invalid_length(i, "an array of " + std::to_string(fields.size()) + " elements"));
            }
            auto v = read_field(r, fields[i]);
            if (!v) return std::unexpected(v.error());
            out[i] = std::move(*v);
        }
        // One more step is needed to reach the end of the array and to notice extra elements.
        // Reading stops at the first extra one, so the reported length is the field count plus
        // one, however many follow.
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (*more) {
            return std::unexpected(r.invalid_length(fields.size() + 1,
                                                    "an array of " + std::to_string(fields.size()) + " elements"));
        }
    } else {
        return std::unexpected(r.invalid_type("an object"));
    }
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return out;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string_view v = *content_type;
    // Parameters are dropped before trimming: "Application/JSON ; charset=utf-8" becomes
    // "application/json" after the lowering below.
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    std::string t(v);
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    auto slash = t.find('/');
    if (slash == std::string::npos || t.substr(0, slash) != "application") return false;
    std::string sub = t.substr(slash + 1);
    if (sub == "json") return true;
    // The size test demands a name before the suffix: "problem+json" passes, a bare "+json" does
    // not.
    return sub.size() > 5 && sub.substr(sub.size() - 5) == "+json";
}

std::expected<std::vector<JsonFieldValue>, Response> read_json_record(const Request& request,
                                                                      std::span<const JsonField> fields) {
    if (!is_json_content_type(request.header_value(http::field::content_type))) {
        return std::unexpected(text_response(http::status::unsupported_media_type,
                                             "Expected a request with Content-Type: application/json"));
    }
    json::JsonReader reader(request.text);
    auto record = read_record(reader, fields);
    if (!record) return std::unexpected(reject(record.error()));
    return std::move(*record);
}

}  // namespace vantry_host::http_server

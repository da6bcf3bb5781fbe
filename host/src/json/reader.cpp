/*
 * Builds JSON trees from a pull reader and writes text back as JSON or UTF-8. read_strict_json
 * starts the recursive read_value at depth 0 and then requires the input to be finished; the first
 * error stops the descent and is passed up unchanged. The string writer and the UTF-8 checks walk
 * their input with utf8_sequence, which yields the length of a valid sequence, or 0 and the number
 * of bad bytes to step over. The functions share no state beyond the reader and output string
 * passed to them.
 */
#include "json/reader.hpp"

#include <charconv>

namespace vantry_host::json {

namespace {

using crdt::json::utf8_sequence;

// Peeks at the type and then consumes exactly one value, leaving the reader just behind it so that
// the array and object loops can ask for the next item. depth is the number of containers already
// open around this value.
JsonResult<nlohmann::ordered_json> read_value(JsonReader& r, std::size_t depth, std::size_t max_depth) {
    auto t = r.peek();
    if (!t) return std::unexpected(t.error());
    switch (*t) {
        case Type::Null: {
            if (auto v = r.read_null(); !v) return std::unexpected(v.error());
            return nlohmann::ordered_json(nullptr);
        }
        case Type::Bool: {
            auto v = r.read_bool();
            if (!v) return std::unexpected(v.error());
            return nlohmann::ordered_json(*v);
        }
        case Type::String: {
            auto v = r.read_string();
            if (!v) return std::unexpected(v.error());
            return nlohmann::ordered_json(std::move(*v));
        }
        case Type::Number: {
            auto v = r.read_number_text();
            if (!v) return std::unexpected(v.error());
            std::string_view s = *v;
            // An integer that does not fit 64 bits falls through to the floating-point parse:
            // 18446744073709551615 stays an exact unsigned value, while 18446744073709551616
            // becomes a double and may lose digits. "1.0" and "1e2" go straight there and stay
            // doubles.
            if (s.find_first_of(".eE") == std::string_view::npos) {
                if (s.front() != '-') {
                    std::uint64_t u = 0;
                    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
                    if (ec == std::errc() && p == s.data() + s.size()) return nlohmann::ordered_json(u);
                } else {
                    std::int64_t i = 0;
                    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
                    if (ec == std::errc() && p == s.data() + s.size()) return nlohmann::ordered_json(i);
                }
            }
            double d = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
            if (ec != std::errc() && ec != std::errc::result_out_of_range) {
                return std::unexpected(r.error(ErrorKind::Data, "number out of range"));
            }
            // A number such as 1e400 is refused rather than turned into infinity, which JSON
            // cannot express.
            if (ec == std::errc::result_out_of_range) return std::unexpected(r.error(ErrorKind::Data, "number out of range"));
            return nlohmann::ordered_json(d);
        }
        case Type::Array: {
            // The check precedes the descent, which bounds the call stack. With a limit of 128,
            // containers at depths 0 to 127 are read and the 129th nested one is refused; a limit
            // of 0 still admits plain values.
            if (depth >= max_depth) return std::unexpected(r.error(ErrorKind::Data, "recursion limit exceeded"));
            if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
            auto out = nlohmann::ordered_json::array();
            for (;;) {
                auto more = r.next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto v = read_value(r, depth + 1, max_depth);
                if (!v) return v;
                out.push_back(std::move(*v));
            }
            return out;
        }
        case Type::Object: {
            if (depth >= max_depth) return std::unexpected(r.error(ErrorKind::Data, "recursion limit exceeded"));
            if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
            auto out = nlohmann::ordered_json::object();
            for (;;) {
                auto key = r.next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                auto v = read_value(r, depth + 1, max_depth);
                if (!v) return v;
                // ordered_json keeps keys in insertion order, so the tree follows the order of the
                // text.
                out[**key] = std::move(*v);
            }
            return out;
        }
    }
    return std::unexpected(r.error(ErrorKind::Syntax, "expected value"));
}

}  // namespace

JsonResult<nlohmann::ordered_json> read_strict_json(std::string_view text, std::size_t max_depth) {
    JsonReader r(text);
    auto v = read_value(r, 0, max_depth);
    if (!v) return v;
    // Reading stops after the first value, so without this call "1 2" would be accepted as 1.
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return v;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Where char is signed, bytes from 0x80 up would be negative and miss the test below.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            std::size_t len = utf8_sequence(text, i, bad);
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                // Each bad stretch yields one U+FFFD; skipping its bytes is what moves the loop
                // on.
                i += bad;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
    // The false keeps non-ASCII text as UTF-8, and the replace handler puts U+FFFD for invalid
    // bytes, where the library's default would throw.
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t len = utf8_sequence(bytes, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Stops at the first bad sequence; empty input counts as valid.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t len = utf8_sequence(bytes, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The range is not checked here, so the caller must pass a valid code point. The lead byte carries
// the top bits and each further byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace vantry_host::json

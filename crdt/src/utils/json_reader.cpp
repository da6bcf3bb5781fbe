/*
 * Reads JSON on demand from one cursor, pos_, without building a tree. peek skips whitespace and
 * names the next value by its first character; the read functions check that type and then scan,
 * which also validates the rest. For containers, begin_object or begin_array pushes a frame, and
 * next_key or next_element is called until it reports the end and pops it, with the caller
 * consuming one value in between. skip_value passes over a whole value, and finish, called last,
 * refuses leftover text. Failures come back as a JsonError with line and column.
 */
#include "crdt/json_reader.hpp"

#include <charconv>

#include "crdt/encoding.hpp"

namespace crdt::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit, which callers must test before using the result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}



std::string describe_type(Type t) {
    switch (t) {
        case Type::Null: return "null";
        case Type::Bool: return "boolean";
        case Type::Number: return "number";
        case Type::String: return "string";
        case Type::Array: return "sequence";
        case Type::Object: return "map";
    }
    // Reached only by a value outside the cases above; it gives such a value a name too.
    return "value";
}

}  // namespace

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `bad` set to the
// length of the maximal invalid prefix (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests, so each byte is read as unsigned.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    // The bounds for the second byte. Some lead bytes narrow them, which rules out bad code points
    // without decoding the value.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // After E0, a second byte below A0 would encode something that fits in two bytes.
        if (c == 0xE0) lo = 0xA0;
        // After ED, a second byte above 9F would encode a surrogate, U+D800 to U+DFFF.
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        // After F0, a second byte below 90 would encode something that fits in three bytes.
        if (c == 0xF0) lo = 0x90;
        // After F4, a second byte above 8F would pass U+10FFFF.
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // The text ends inside the sequence. bad then reaches exactly to the end, which is how
        // scan_string recognizes truncated input.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char d = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) {
            // The k bytes before this one were acceptable, so the invalid prefix excludes the
            // offending byte, which may start a sequence of its own.
            bad = k;
            return 0;
        }
    }
    return len;
}

std::string JsonError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonReader::JsonReader(std::string_view text, ReaderOptions options) : text_(text), options_(options) {}

void JsonReader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

JsonError JsonReader::error_at(std::size_t at, ErrorKind kind, std::string message) const {
    if (at > text_.size()) at = text_.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonError{kind, std::move(message), line, at - line_start + 1};
}

JsonError JsonReader::error(ErrorKind kind, std::string message) const { return error_at(pos_, kind, std::move(message)); }

JsonError JsonReader::missing_field(std::string_view name) const {
    return error(ErrorKind::Data, "missing field `" + std::string(name) + "`");
}

JsonError JsonReader::invalid_length(std::size_t n, std::string_view expected) const {
    return error(ErrorKind::Data, "invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// Builds the message for a value of the wrong type, quoting numbers and booleans. If no value can
// start here, the error from peek is returned instead, since end of input or a stray character is
// the more basic fault.
JsonError JsonReader::invalid_type(std::string_view expected) {
    auto t = peek();
    if (!t) return t.error();
    std::string what = describe_type(*t);
    if (*t == Type::Number) {
        // The number is scanned only to quote it. Restoring pos_ makes the error point at its
        // start, and a malformed number is simply called a number.
        std::size_t save = pos_;
        auto num = scan_number();
        pos_ = save;
        if (num) {
            bool integer = num->find_first_of(".eE") == std::string_view::npos;
            what = (integer ? "integer `" : "floating point `") + std::string(*num) + "`";
        }
    } else if (*t == Type::Bool) {
        // Decided by the first letter alone; the rest of the word has not been checked at this
        // point.
        what = text_[pos_] == 't' ? "boolean `true`" : "boolean `false`";
    }
    return error(ErrorKind::Data, "invalid type: " + what + ", expected " + std::string(expected));
}

// Leaves pos_ on the first character of the value, which the scan functions rely on. Only that
// character is examined, so a result of Null or Bool does not yet mean the word is spelled right.
JsonResult<Type> JsonReader::peek() {
    skip_ws();
    if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a value"));
    char c = text_[pos_];
    switch (c) {
        case 'n': return Type::Null;
        case 't':
        case 'f': return Type::Bool;
        case '"': return Type::String;
        case '[': return Type::Array;
        case '{': return Type::Object;
        default:
            if (c == '-' || is_digit(c)) return Type::Number;
            return std::unexpected(error(ErrorKind::Syntax, "expected value"));
    }
}

// Advances only when the whole word matches. A mismatch is reported at the differing letter, so
// nulx points at the x, while text that ends early moves pos_ to the end.
JsonResult<void> JsonReader::expect_literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (pos_ + i >= text_.size()) {
            pos_ = text_.size();
            return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a value"));
        }
        if (text_[pos_ + i] != word[i]) return std::unexpected(error_at(pos_ + i, ErrorKind::Syntax, "expected ident"));
    }
    pos_ += word.size();
    return {};
}

JsonResult<void> JsonReader::read_null() {
    auto t = peek();
    if (!t) return std::unexpected(t.error());
    if (*t != Type::Null) return std::unexpected(invalid_type("null"));
    // What follows the word is not examined: in nullx the x is left for the next call, such as
    // finish, to refuse.
    return expect_literal("null");
}

JsonResult<bool> JsonReader::read_bool() {
    auto t = peek();
    if (!t) return std::unexpected(t.error());
    if (*t != Type::Bool) return std::unexpected(invalid_type("a boolean"));
    if (text_[pos_] == 't') {
        if (auto r = expect_literal("true"); !r) return std::unexpected(r.error());
        return true;
    }
    if (auto r = expect_literal("false"); !r) return std::unexpected(r.error());
    return false;
}

// Expects pos_ on the opening quote and leaves it after the closing one. Returns the text with
// escapes decoded; apart from lone surrogates under the Keep option, the result is valid UTF-8.
JsonResult<std::string> JsonReader::scan_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
        if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        // Control characters, raw newlines included, may appear in a string only as escapes.
        if (c < 0x20) {
            return std::unexpected(error(ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c == '\\') {
            ++pos_;
            if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a string"));
            char e = text_[pos_];
            switch (e) {
                case '"': out.push_back('"'); ++pos_; continue;
                case '\\': out.push_back('\\'); ++pos_; continue;
                case '/': out.push_back('/'); ++pos_; continue;
                case 'b': out.push_back('\b'); ++pos_; continue;
                case 'f': out.push_back('\f'); ++pos_; continue;
                case 'n': out.push_back('\n'); ++pos_; continue;
                case 'r': out.push_back('\r'); ++pos_; continue;
                case 't': out.push_back('\t'); ++pos_; continue;
                // Only this escape leaves the switch for the code below; the simple ones have
                // already continued the outer loop.
                case 'u': break;
                default: return std::unexpected(error(ErrorKind::Syntax, "invalid escape"));
            }
            // Reads four digits at a given index and leaves pos_ alone unless the text runs out,
            // so the caller can look at a second escape before deciding to consume it.
            auto hex4 = [&](std::size_t at) -> JsonResult<std::uint32_t> {
                std::uint32_t v = 0;
                for (std::size_t k = 0; k < 4; ++k) {
                    if (at + k >= text_.size()) {
                        pos_ = text_.size();
                        return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a string"));
                    }
                    int h = hex_value(text_[at + k]);
                    if (h < 0) return std::unexpected(error_at(at + k, ErrorKind::Syntax, "invalid escape"));
                    v = v * 16 + static_cast<std::uint32_t>(h);
                }
                return v;
            };
            auto first = hex4(pos_ + 1);
            if (!first) return std::unexpected(first.error());
            // pos_ was on the u; this steps over it and its four digits.
            pos_ += 5;
            std::uint32_t cp = *first;
            // A lone surrogate: refused, or written as the options say; an escape after it
            // stands on its own.
            auto lone = [&](const char* what) -> JsonResult<void> {
                switch (options_.lone_surrogate) {
                    case LoneSurrogate::Refuse: return std::unexpected(error(ErrorKind::Syntax, what));
                    case LoneSurrogate::Replace: append_utf8(out, U'\uFFFD'); break;
                    // Writes the surrogate in three-byte form, so D800 becomes ED A0 80. The
                    // result is not valid UTF-8 and valid_utf8 refuses it. The bytes are built
                    // here since U+FFFD would lose which surrogate it was.
                    case LoneSurrogate::Keep:
                        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                        break;
                }
                return {};
            };
            // A trailing surrogate seen here has no leading one before it, because a proper pair
            // is consumed as a whole further down.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                if (auto r = lone("lone trailing surrogate in hex escape"); !r) return std::unexpected(r.error());
                continue;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // With no character left there is no telling whether a second half would follow,
                // so this is reported as end of input and not as a lone surrogate.
                if (pos_ >= text_.size()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a string"));
                if (text_[pos_] != '\\') {
                    if (auto r = lone("lone leading surrogate in hex escape"); !r) return std::unexpected(r.error());
                    continue;
                }
                if (pos_ + 1 >= text_.size()) {
                    pos_ = text_.size();
                    return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a string"));
                }
                if (text_[pos_ + 1] != 'u') {
                    if (auto r = lone("lone leading surrogate in hex escape"); !r) return std::unexpected(r.error());
                    continue;
                }
                // pos_ is on the second backslash, so the digits start two further on.
                auto second = hex4(pos_ + 2);
                if (!second) return std::unexpected(second.error());
                if (*second < 0xDC00 || *second > 0xDFFF) {
                    if (auto r = lone("lone leading surrogate in hex escape"); !r) return std::unexpected(r.error());
                    continue;
                }
                pos_ += 6;
                // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
            }
            append_utf8(out, static_cast<char32_t>(cp));
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++pos_;
            continue;
        }
        std::size_t bad = 0;
        std::size_t len = utf8_sequence(text_, pos_, bad);
        if (len == 0) {
            // The bad sequence runs to the end of the text, so it is reported as end of input, at
            // the end, and not as an invalid character.
            if (pos_ + bad >= text_.size()) {
                pos_ = text_.size();
                return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a string"));
            }
            return std::unexpected(error(ErrorKind::Syntax, "invalid unicode code point"));
        }
        // A valid sequence is copied as it stands, so non-ASCII text is never decoded and encoded
        // again.
        out.append(text_.substr(pos_, len));
        pos_ += len;
    }
}

JsonResult<std::string> JsonReader::read_string() {
    auto t = peek();
    if (!t) return std::unexpected(t.error());
    if (*t != Type::String) return std::unexpected(invalid_type("a string"));
    return scan_string();
}

// Checks the JSON number grammar and returns the matched text as a view, leaving conversion and
// range to the caller. Scanning stops at the first character that cannot continue the number.
JsonResult<std::string_view> JsonReader::scan_number() {
    std::size_t start = pos_;
    auto eof = [&]() {
        pos_ = text_.size();
        return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a value"));
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (at_end()) return eof();
    // A leading zero ends the integer part: 01 scans as 0, and the 1 is left for the next call to
    // refuse.
    if (text_[pos_] == '0') {
        ++pos_;
    } else if (is_digit(text_[pos_])) {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
        return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (at_end()) return eof();
        // A point needs a digit after it, so 1. and 1.e5 are refused here.
        if (!is_digit(text_[pos_])) return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        // An exponent mark or its sign must be followed by a digit; text that stops there is
        // reported as incomplete and not as malformed.
        if (at_end()) return eof();
        if (!is_digit(text_[pos_])) return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    return text_.substr(start, pos_ - start);
}

JsonResult<std::string_view> JsonReader::read_number_text() {
    auto t = peek();
    if (!t) return std::unexpected(t.error());
    if (*t != Type::Number) return std::unexpected(invalid_type("a number"));
    return scan_number();
}

// Shared by the unsigned readers, which pass their limit and the name for messages. Once the
// number is scanned pos_ is past it, so later errors use the saved start to point at its first
// character.
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
    auto t = peek();
    if (!t) return std::unexpected(t.error());
    if (*t != Type::Number) return std::unexpected(invalid_type(expected));
    std::size_t start = pos_;
    auto num = scan_number();
    if (!num) return std::unexpected(num.error());
    std::string_view s = *num;
    // Judged by spelling and not by value: 1.0 and 1e2 are refused although both are whole.
    bool integer = s.find_first_of(".eE") == std::string_view::npos;
    if (!integer) {
        return std::unexpected(error_at(start, ErrorKind::Data,
                                        "invalid type: floating point `" + std::string(s) + "`, expected " + std::string(expected)));
    }
    if (s.front() == '-') {
        // Negative zero is accepted as 0, the one number with a minus sign that an unsigned type
        // can hold.
        if (s == "-0") return 0;
        return std::unexpected(error_at(start, ErrorKind::Data,
                                        "invalid value: integer `" + std::string(s) + "`, expected " + std::string(expected)));
    }
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The scan has left only digits here, so a failure means the number exceeds 64 bits. A number
    // that fits 64 bits but exceeds max gets the separate message below, which quotes it.
    if (ec != std::errc() || ptr != s.data() + s.size()) {
        return std::unexpected(error_at(start, ErrorKind::Data, "number out of range"));
    }
    if (v > max) {
        return std::unexpected(error_at(start, ErrorKind::Data,
                                        "invalid value: integer `" + std::string(s) + "`, expected " + std::string(expected)));
    }
    return v;
}

JsonResult<std::uint64_t> JsonReader::read_u64() { return read_unsigned(UINT64_MAX, "u64"); }

JsonResult<std::uint32_t> JsonReader::read_u32() {
    auto v = read_unsigned(UINT32_MAX, "u32");
    if (!v) return std::unexpected(v.error());
    // read_unsigned has already held the value to the limit, so the cast loses nothing.
    return static_cast<std::uint32_t>(*v);
}

JsonResult<std::uint16_t> JsonReader::read_u16() {
    auto v = read_unsigned(UINT16_MAX, "u16");
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint16_t>(*v);
}

// Validates the syntax of the value it passes over, but leaves frames_ alone and does not look for
// repeated keys. Since open containers are kept in a vector, deep nesting uses heap memory and not
// the call stack.
JsonResult<void> JsonReader::skip_value() {
    // Iterative: a stack of open containers ('[' or '{') and whether the
    // next token in it is the first.
    std::vector<char> stack;
    bool first = true;
    for (;;) {
        // Inside a container: handle separators and closers first.
        if (!stack.empty()) {
            skip_ws();
            if (at_end()) {
                return std::unexpected(error(ErrorKind::Eof, stack.back() == '[' ? "EOF while parsing a list"
                                                                                  : "EOF while parsing an object"));
            }
            char close = stack.back() == '[' ? ']' : '}';
            // The closer is tested before any comma, which is what lets an empty container
            // through.
            if (text_[pos_] == close) {
                ++pos_;
                stack.pop_back();
                // The container just closed was itself an element of its parent, so the parent now
                // needs a comma or its own closer.
                first = false;
                if (stack.empty()) return {};
                continue;
            }
            if (!first) {
                if (text_[pos_] != ',') {
                    return std::unexpected(error(ErrorKind::Syntax, stack.back() == '[' ? "expected `,` or `]`"
                                                                                       : "expected `,` or `}`"));
                }
                ++pos_;
                skip_ws();
                if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a value"));
                // The comma has been taken, so a closer here means nothing followed it, as in
                // [1,].
                if (text_[pos_] == close) return std::unexpected(error(ErrorKind::Syntax, "trailing comma"));
            }
            first = false;
            if (stack.back() == '{') {
                if (text_[pos_] != '"') return std::unexpected(error(ErrorKind::Syntax, "key must be a string"));
                // The key is decoded only to be checked and is then dropped; a fault in it,
                // including a refused lone surrogate, still fails the skip.
                auto key = scan_string();
                if (!key) return std::unexpected(key.error());
                skip_ws();
                if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing an object"));
                if (text_[pos_] != ':') return std::unexpected(error(ErrorKind::Syntax, "expected `:`"));
                ++pos_;
            }
        }
        auto t = peek();
        if (!t) return std::unexpected(t.error());
        switch (*t) {
            case Type::Null:
                if (auto r = expect_literal("null"); !r) return r;
                break;
            case Type::Bool:
                if (auto r = expect_literal(text_[pos_] == 't' ? "true" : "false"); !r) return r;
                break;
            case Type::Number:
                if (auto r = scan_number(); !r) return std::unexpected(r.error());
                break;
            case Type::String:
                if (auto r = scan_string(); !r) return std::unexpected(r.error());
                break;
            case Type::Array:
            case Type::Object:
                // The opening character itself is stored, and later decides which closer to expect
                // and whether keys are required.
                stack.push_back(text_[pos_]);
                ++pos_;
                first = true;
                continue;
        }
        // An empty stack here means the value was a lone scalar; for containers the return is
        // where the last closer is popped.
        if (stack.empty()) return {};
    }
}

// Enters the object without reading a key. The new frame is marked as an object with no member
// seen, and next_key removes it at the closing brace.
JsonResult<void> JsonReader::begin_object() {
    auto t = peek();
    if (!t) return std::unexpected(t.error());
    if (*t != Type::Object) return std::unexpected(invalid_type("a map"));
    ++pos_;
    frames_.push_back(Frame{true, true, {}});
    return {};
}

// Returns the next key with pos_ after its colon, or an empty optional at the closing brace. The
// caller must read or skip the value before calling again, otherwise the value is taken for a
// missing comma. After the empty result the frame is gone, and a further call would act on the
// enclosing container.
JsonResult<std::optional<std::string>> JsonReader::next_key() {
    if (frames_.empty() || !frames_.back().object) {
        return std::unexpected(error(ErrorKind::Syntax, "not inside an object"));
    }
    Frame& frame = frames_.back();
    skip_ws();
    if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing an object"));
    // Tested before the comma, so both an empty object and the end after a last member are
    // accepted.
    if (text_[pos_] == '}') {
        ++pos_;
        frames_.pop_back();
        return std::optional<std::string>{};
    }
    if (!frame.first) {
        if (text_[pos_] != ',') return std::unexpected(error(ErrorKind::Syntax, "expected `,` or `}`"));
        ++pos_;
        skip_ws();
        if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a value"));
        if (text_[pos_] == '}') return std::unexpected(error(ErrorKind::Syntax, "trailing comma"));
    }
    frame.first = false;
    if (text_[pos_] != '"') return std::unexpected(error(ErrorKind::Syntax, "key must be a string"));
    // Kept so that a duplicate is reported at the key itself and not after the colon.
    std::size_t key_at = pos_;
    auto key = scan_string();
    if (!key) return std::unexpected(key.error());
    skip_ws();
    if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing an object"));
    if (text_[pos_] != ':') return std::unexpected(error(ErrorKind::Syntax, "expected `:`"));
    ++pos_;
    // Keys are recorded only when repeats are forbidden, so the permissive mode stores none. The
    // set gets its own copy, because the key is still needed for the message and the result. Keys
    // are compared after decoding, so an escaped spelling of the same name counts as a repeat.
    if (!options_.repeated_keys && !frame.keys.insert(*key).second) {
        return std::unexpected(error_at(key_at, ErrorKind::Data, "duplicate field `" + *key + "`"));
    }
    return std::optional<std::string>{std::move(*key)};
}

// Enters the array without reading an element; next_element must be called before the first one as
// well.
JsonResult<void> JsonReader::begin_array() {
    auto t = peek();
    if (!t) return std::unexpected(t.error());
    if (*t != Type::Array) return std::unexpected(invalid_type("a sequence"));
    ++pos_;
    frames_.push_back(Frame{false, true, {}});
    return {};
}

// True means an element follows, and pos_ is then ready for the caller to read or skip it. False
// means the closing bracket was consumed and the frame popped. No element is checked here: that
// falls to the read call, which also reports a missing value.
JsonResult<bool> JsonReader::next_element() {
    if (frames_.empty() || frames_.back().object) {
        return std::unexpected(error(ErrorKind::Syntax, "not inside an array"));
    }
    Frame& frame = frames_.back();
    skip_ws();
    if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a list"));
    if (text_[pos_] == ']') {
        ++pos_;
        frames_.pop_back();
        return false;
    }
    // The first element takes no comma before it. Each later one needs exactly one, and a bracket
    // straight after it is refused.
    if (!frame.first) {
        if (text_[pos_] != ',') return std::unexpected(error(ErrorKind::Syntax, "expected `,` or `]`"));
        ++pos_;
        skip_ws();
        if (at_end()) return std::unexpected(error(ErrorKind::Eof, "EOF while parsing a value"));
        if (text_[pos_] == ']') return std::unexpected(error(ErrorKind::Syntax, "trailing comma"));
    }
    frame.first = false;
    return true;
}

// Accepts only whitespace up to the end. Without this call, text such as 1 2 would pass as the
// number 1.
JsonResult<void> JsonReader::finish() {
    skip_ws();
    if (!at_end()) return std::unexpected(error(ErrorKind::Syntax, "trailing characters"));
    return {};
}

}  // namespace crdt::json

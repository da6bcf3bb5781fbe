/*
 * Parses multipart/form-data bodies as they stream in, and the media types and part headers that
 * go with them. next_part moves past a delimiter, reads the headers behind it and leaves the
 * reader in the Data state; read then hands out bytes until it meets the next delimiter. All of
 * this works on buf_, where pos_ is the first unconsumed byte and clean_until_ bounds the stretch
 * already known to hold no delimiter start. fill drops the consumed front of buf_ and shifts both
 * indexes, so views and offsets into buf_ must be taken anew after it.
 */
#include "media/multipart.hpp"

#include "export/text.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vantry_host::media {

namespace {

using boost::asio::awaitable;
using backup::ascii_lower;

bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower, 'A' (0x41) to 'a' (0x61). The neighbours stay
    // out: '@' becomes 0x60 and '[' becomes 0x7b, just outside the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also matches the terminating zero of the list, hence the extra test for c.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

// Length of the token at the start of s, 0 when there is none. Callers take 0 as malformed, or
// compare the length with the one they expect.
std::size_t token_length(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && is_tchar(static_cast<unsigned char>(s[n]))) ++n;
    return n;
}

struct Param {
    std::string name;   // lower case
    std::string value;  // unquoted
    std::string raw;    // as sent (quotes included)
};

// Parses `*( OWS ";" OWS name "=" value )` up to the end of s.
std::optional<std::vector<Param>> parse_params(std::string_view s) {
    std::vector<Param> params;
    for (;;) {
        s = trim_ows(s);
        if (s.empty()) return params;
        if (s.front() != ';') return std::nullopt;
        s.remove_prefix(1);
        s = trim_ows(s);
        if (s.empty()) return params;  // a trailing ";" is tolerated
        std::size_t n = token_length(s);
        if (n == 0) return std::nullopt;
        Param p;
        p.name = ascii_lower(s.substr(0, n));
        s.remove_prefix(n);
        s = trim_ows(s);
        if (s.empty() || s.front() != '=') return std::nullopt;
        s.remove_prefix(1);
        s = trim_ows(s);
        if (!s.empty() && s.front() == '"') {
            // After the loop i stands on the closing quote, so raw takes i + 1 characters. For
            // "a\"b" with its quotes, i ends at 5, raw has 6 characters and value is a"b.
            std::size_t i = 1;
            bool closed = false;
            for (; i < s.size(); ++i) {
                char c = s[i];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // Only \" and \\ are escapes: browsers send other backslashes literally.
                if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
                    p.value.push_back(s[i + 1]);
                    ++i;
                    continue;
                }
                p.value.push_back(c);
            }
            if (!closed) return std::nullopt;
            p.raw = std::string(s.substr(0, i + 1));
            s.remove_prefix(i + 1);
        } else {
            std::size_t v = token_length(s);
            // An unquoted value may not be empty, while a quoted one may: name= is refused and
            // name="" gives an empty value.
            if (v == 0) return std::nullopt;
            p.value = std::string(s.substr(0, v));
            p.raw = p.value;
            s.remove_prefix(v);
        }
        params.push_back(std::move(p));
    }
}

struct MediaType {
    std::string type;
    std::string subtype;
    std::vector<Param> params;
};

// The whole text has to parse: in "text/plain x" the x is not a ";" and parse_params refuses it.
std::optional<MediaType> parse_media_type(std::string_view text) {
    std::string_view s = trim_ows(text);
    std::size_t t = token_length(s);
    if (t == 0 || t >= s.size() || s[t] != '/') return std::nullopt;
    MediaType mt;
    mt.type = ascii_lower(s.substr(0, t));
    s.remove_prefix(t + 1);
    std::size_t st = token_length(s);
    if (st == 0) return std::nullopt;
    mt.subtype = ascii_lower(s.substr(0, st));
    s.remove_prefix(st);
    auto params = parse_params(s);
    if (!params) return std::nullopt;
    mt.params = std::move(*params);
    return mt;
}

// The first of several equal names wins. Stored names are lower case, so name must be too, and the
// pointer lasts only as long as the vector is left alone.
const Param* find_param(const std::vector<Param>& params, std::string_view name) {
    for (const auto& p : params) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

}  // namespace

// Text/Plain;Charset="UTF-8" becomes text/plain; charset="UTF-8": the raw form keeps the quotes
// and the case of the value.
std::optional<std::string> normalize_media_type(std::string_view text) {
    auto mt = parse_media_type(text);
    if (!mt) return std::nullopt;
    std::string out = mt->type + "/" + mt->subtype;
    for (const auto& p : mt->params) {
        out += "; ";
        out += p.name;
        out += "=";
        out += p.raw;
    }
    return out;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto mt = parse_media_type(content_type);
    if (!mt || mt->type != "multipart" || mt->subtype != "form-data") return std::nullopt;
    const Param* b = find_param(mt->params, "boundary");
    // The length limit also bounds what the reader holds back while searching: 200 bytes make a
    // delimiter of 204, of which at most 203 are kept.
    if (!b || b->value.empty() || b->value.size() > 200) return std::nullopt;
    for (unsigned char c : b->value) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    return b->value;
}

// Works in two passes, since a folded line can still extend the value before it. Each field must
// be well formed, even one that is then ignored. The first Content-Disposition and the first
// Content-Type count; a bad disposition fails the block, while a bad type only leaves content_type
// empty.
std::expected<PartHeaders, std::string> parse_part_headers(std::string_view block) {
    // Unfold into (name, value) pairs first.
    std::vector<std::pair<std::string, std::string>> fields;
    while (!block.empty()) {
        std::size_t end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
        // Lines are split at CRLF alone, so a lone CR or LF is still in the line here and is
        // refused with the other control characters.
        for (unsigned char c : line) {
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                return std::unexpected(std::string("control character in a part header"));
            }
        }
        if (line.empty()) continue;
        // A line that starts with a blank continues the previous value, joined by one space: "a"
        // followed by "   b" becomes "a b".
        if (is_ows(line.front())) {
            if (fields.empty()) return std::unexpected(std::string("part header starts with a blank"));
            fields.back().second += ' ';
            fields.back().second += trim_ows(line);
            continue;
        }
        std::size_t colon = line.find(':');
        // The token must reach right up to the colon, so a blank between name and colon is
        // refused.
        if (colon == std::string_view::npos || colon == 0 ||
            token_length(line.substr(0, colon)) != colon) {
            return std::unexpected(std::string("malformed part header"));
        }
        fields.emplace_back(ascii_lower(line.substr(0, colon)),
                            std::string(trim_ows(line.substr(colon + 1))));
    }

    PartHeaders h;
    bool seen_disposition = false;
    bool seen_type = false;
    for (const auto& [name, value] : fields) {
        if (name == "content-disposition" && !seen_disposition) {
            seen_disposition = true;
            std::string_view v = value;
            std::size_t t = token_length(v);
            if (t == 0) return std::unexpected(std::string("malformed Content-Disposition"));
            auto params = parse_params(v.substr(t));
            if (!params) return std::unexpected(std::string("malformed Content-Disposition"));
            if (const Param* p = find_param(*params, "name")) h.name = p->value;
            if (const Param* p = find_param(*params, "filename")) h.file_name = p->value;
        } else if (name == "content-type" && !seen_type) {
            seen_type = true;
            h.content_type = normalize_media_type(value);
        }
    }
    return h;
}

// The source is held by reference and must outlive the reader. The line break put into buf_ here
// does not count towards body_bytes_.
MultipartReader::MultipartReader(std::string boundary, BodySource& source, std::uint64_t body_limit)
    : delimiter_("\r\n--" + boundary), source_(source), body_limit_(body_limit) {
    // The first boundary may open the body without a line break before it.
    buf_ = "\r\n";
}

// The end of the source is a success that sets eof_ and adds nothing, so a caller's loop has to
// test eof_ before it calls again.
awaitable<std::expected<void, MultipartError>> MultipartReader::fill() {
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        // The index moves with the data: with pos_ at 100, a clean_until_ of 150 becomes 50, and
        // one of 80 becomes 0.
        clean_until_ = clean_until_ > pos_ ? clean_until_ - pos_ : 0;
        pos_ = 0;
    }
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    auto n = co_await source_.read_some(std::span<char>(chunk_.get(), kChunkBytes));
    if (!n) co_return std::unexpected(MultipartError{MultipartError::Kind::Read, n.error()});
    buf_.append(chunk_.get(), *n);
    if (*n == 0) {
        eof_ = true;
        co_return std::expected<void, MultipartError>{};
    }
    body_bytes_ += *n;
    // Tested on raw bytes, so boundaries and headers count as well; a body of exactly the limit
    // passes.
    if (body_bytes_ > body_limit_) {
        co_return std::unexpected(
            MultipartError{MultipartError::Kind::TooLarge, "the request body is over its limit"});
    }
    co_return std::expected<void, MultipartError>{};
}

awaitable<std::expected<void, MultipartError>> MultipartReader::skip_to_delimiter() {
    const std::size_t keep = delimiter_.size() - 1;
    for (;;) {
        std::string_view view(buf_);
        std::size_t i = view.find(delimiter_, pos_);
        if (i != std::string_view::npos) {
            pos_ = i + delimiter_.size();
            state_ = State::Delimiter;
            co_return std::expected<void, MultipartError>{};
        }
        // Drops the preamble as it goes, so buf_ does not grow with it. Only a tail one byte
        // shorter than the delimiter can be the start of one, and that tail stays for the next
        // search.
        if (buf_.size() > keep) pos_ = std::max(pos_, buf_.size() - keep);
        if (eof_) {
            co_return std::unexpected(
                MultipartError{MultipartError::Kind::Malformed, "no boundary in the body"});
        }
        auto f = co_await fill();
        if (!f) co_return std::unexpected(f.error());
    }
}

// Expects pos_ right behind a delimiter. What follows is either "--", which ends the body, or
// optional blanks, a line break and the part's headers.
awaitable<std::expected<std::optional<PartHeaders>, MultipartError>> MultipartReader::after_delimiter() {
    auto malformed = [](const char* why) {
        return std::unexpected(MultipartError{MultipartError::Kind::Malformed, why});
    };
    // True once n unread bytes are buffered, false when the body ends first. It may call fill, so
    // pos_ can differ afterwards.
    auto need = [&](std::size_t n) -> awaitable<std::expected<bool, MultipartError>> {
        while (buf_.size() - pos_ < n && !eof_) {
            auto f = co_await fill();
            if (!f) co_return std::unexpected(f.error());
        }
        co_return buf_.size() - pos_ >= n;
    };

    auto have = co_await need(2);
    if (!have) co_return std::unexpected(have.error());
    if (!*have) co_return malformed("the body ended after a boundary");
    if (buf_.compare(pos_, 2, "--") == 0) {
        // Whatever follows the closing boundary is left unread, and later calls of next_part give
        // none again.
        state_ = State::Done;
        co_return std::optional<PartHeaders>{};
    }
    // Transport padding, then the line break that ends the boundary line.
    std::size_t padding = 0;
    for (;;) {
        have = co_await need(1);
        if (!have) co_return std::unexpected(have.error());
        if (!*have) co_return malformed("the body ended after a boundary");
        if (!is_ows(buf_[pos_])) break;
        ++pos_;
        // Counted apart from pos_, which fill sets back to 0.
        if (++padding > kMaxHeaderBytes) co_return malformed("a boundary line is too long");
    }
    have = co_await need(2);
    if (!have) co_return std::unexpected(have.error());
    if (!*have || buf_.compare(pos_, 2, "\r\n") != 0) co_return malformed("a boundary is not followed by a line break");
    pos_ += 2;

    // Part headers, up to the blank line.
    have = co_await need(2);
    if (!have) co_return std::unexpected(have.error());
    if (!*have) co_return malformed("the body ended inside part headers");
    std::string block;
    // A line break right away means a part without headers. The search below would miss it and run
    // on into the data.
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
        pos_ += 2;
    } else {
        std::size_t searched = 0;
        for (;;) {
            std::string_view view(buf_);
            // The blank line may be split between two fills with up to 3 of its 4 bytes already
            // searched, so after 100 bytes the search resumes at 97. The count is relative to pos_
            // and so still holds after fill has moved the data.
            std::size_t from = pos_ + (searched > 3 ? searched - 3 : 0);
            std::size_t i = view.find("\r\n\r\n", from);
            if (i != std::string_view::npos) {
                // Needed besides the check below, since one fill can bring both the end of the
                // headers and more than the limit before it.
                if (i - pos_ > kMaxHeaderBytes) co_return malformed("part headers are too long");
                block.assign(buf_, pos_, i - pos_);
                pos_ = i + 4;
                break;
            }
            searched = buf_.size() - pos_;
            if (searched > kMaxHeaderBytes) co_return malformed("part headers are too long");
            if (eof_) co_return malformed("the body ended inside part headers");
            auto f = co_await fill();
            if (!f) co_return std::unexpected(f.error());
        }
    }
    auto headers = parse_part_headers(block);
    if (!headers) {
        co_return std::unexpected(MultipartError{MultipartError::Kind::Malformed, headers.error()});
    }
    state_ = State::Data;
    clean_until_ = pos_;
    co_return std::optional<PartHeaders>(std::move(*headers));
}

awaitable<std::expected<std::optional<PartHeaders>, MultipartError>> MultipartReader::next_part() {
    switch (state_) {
        case State::Done:
            co_return std::optional<PartHeaders>{};
        case State::Preamble: {
            auto s = co_await skip_to_delimiter();
            if (!s) co_return std::unexpected(s.error());
            break;
        }
        // Drops the unread rest of the part. The buffer must not be empty, as read answers an
        // empty one with 0 without moving on; here 0 means that the delimiter was consumed.
        case State::Data: {
            std::vector<char> scratch(kChunkBytes);
            for (;;) {
                auto n = co_await read(scratch);
                if (!n) co_return std::unexpected(n.error());
                if (*n == 0) break;
            }
            break;
        }
        // The part was read to its end, and read has already stepped over the delimiter.
        case State::Delimiter:
            break;
    }
    co_return co_await after_delimiter();
}

// Returns what is at hand, often less than out can hold, and awaits the source only when no byte
// can be given out yet. Outside a part, or with an empty out, the answer is 0 as well.
awaitable<std::expected<std::size_t, MultipartError>> MultipartReader::read(std::span<char> out) {
    if (state_ != State::Data || out.empty()) co_return std::size_t{0};
    const std::size_t keep = delimiter_.size() - 1;
    for (;;) {
        std::string_view view(buf_);
        std::size_t i = view.find(delimiter_, std::max(pos_, clean_until_));
        if (i != std::string_view::npos) {
            // The data before the delimiter is all handed out, so the delimiter is consumed here
            // and the next call of next_part starts right behind it.
            if (i == pos_) {
                pos_ += delimiter_.size();
                state_ = State::Delimiter;
                co_return std::size_t{0};
            }
            std::size_t n = std::min(i - pos_, out.size());
            std::memcpy(out.data(), buf_.data() + pos_, n);
            pos_ += n;
            co_return n;
        }
        // With a delimiter of 10 bytes and 1000 bytes buffered without a match, one can start at
        // index 991 at the earliest. The bytes before that are data; the last 9 wait for more
        // input.
        if (buf_.size() > keep) clean_until_ = std::max(clean_until_, buf_.size() - keep);
        if (clean_until_ > pos_) {
            std::size_t n = std::min(clean_until_ - pos_, out.size());
            std::memcpy(out.data(), buf_.data() + pos_, n);
            pos_ += n;
            co_return n;
        }
        // Only a tail that might have begun a delimiter is left, and a part has to be closed by
        // one, so the tail is not handed out.
        if (eof_) {
            co_return std::unexpected(
                MultipartError{MultipartError::Kind::Malformed, "the body ended inside a part"});
        }
        auto f = co_await fill();
        if (!f) co_return std::unexpected(f.error());
    }
}

// Holds the whole rest of the part in memory, bounded only by the reader's body limit.
awaitable<std::expected<std::string, MultipartError>> MultipartReader::read_to_end() {
    std::string out;
    std::vector<char> chunk(kChunkBytes);
    for (;;) {
        auto n = co_await read(chunk);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return out;
        out.append(chunk.data(), *n);
    }
}

}  // namespace vantry_host::media

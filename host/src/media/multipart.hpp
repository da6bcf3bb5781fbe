// A streaming reader of multipart/form-data bodies.
//
// The body is pulled from a BodySource in small chunks; the reader never holds
// more than one chunk plus the tail that might start a boundary, so a part of
// any size passes through a fixed amount of memory. Parts are yielded one by
// one; the data of a part the caller does not want is read and dropped.
#pragma once

#include "http/body_source.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantry_host::media {

using http_server::BodySource;

struct MultipartError {
    enum class Kind {
        Malformed,  // the stream does not follow the multipart format
        Read,       // the body source failed
        TooLarge,   // the raw body passed the reader's limit
    };
    Kind kind;
    std::string message;
};

struct PartHeaders {
    std::optional<std::string> name;       // the form field name
    std::optional<std::string> file_name;  // the filename parameter, as sent
    // The part's media type with type and subtype lower-cased; none when the
    // part has no Content-Type or it is not a valid media type.
    std::optional<std::string> content_type;
};

// The text the server answers (400, plain text) to an upload route whose
// request is not multipart/form-data with a boundary.
inline constexpr std::string_view kInvalidBoundaryText =
    "Invalid `boundary` for `multipart/form-data` request";

// The boundary of a "multipart/form-data; boundary=..." content type, or none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// A media type normalised as "type/subtype" in lower case followed by its
// parameters ("; name=value", names lower-cased, values as sent), or none
// when the text is not a media type.
std::optional<std::string> normalize_media_type(std::string_view text);

class MultipartReader {
public:
    static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
    static constexpr std::size_t kChunkBytes = 64 * 1024;

    // body_limit bounds the raw body bytes read from the source.
    MultipartReader(std::string boundary, BodySource& source, std::uint64_t body_limit);

    // The next part's headers, or none once the closing boundary was read.
    // Any data of the current part that was not read is skipped.
    boost::asio::awaitable<std::expected<std::optional<PartHeaders>, MultipartError>> next_part();

    // Reads the current part's data into out; 0 at the end of the part.
    boost::asio::awaitable<std::expected<std::size_t, MultipartError>> read(std::span<char> out);

    // The rest of the current part's data whole.
    boost::asio::awaitable<std::expected<std::string, MultipartError>> read_to_end();

    std::uint64_t body_bytes() const { return body_bytes_; }

private:
    enum class State { Preamble, Delimiter, Data, Done };

    boost::asio::awaitable<std::expected<void, MultipartError>> fill();
    boost::asio::awaitable<std::expected<void, MultipartError>> skip_to_delimiter();
    boost::asio::awaitable<std::expected<std::optional<PartHeaders>, MultipartError>> after_delimiter();

    std::string delimiter_;  // CRLF "--" boundary
    BodySource& source_;
    std::uint64_t body_limit_;
    std::uint64_t body_bytes_ = 0;
    std::string buf_;
    // What each read of the source lands in before it joins `buf_`: growing
    // `buf_` by a chunk for the read itself would zero the whole chunk first.
    std::unique_ptr<char[]> chunk_;
    std::size_t pos_ = 0;
    std::size_t clean_until_ = 0;  // no delimiter starts before this index
    bool eof_ = false;
    State state_ = State::Preamble;
};

// Parses one part's header block (without the blank line that ends it).
std::expected<PartHeaders, std::string> parse_part_headers(std::string_view block);

}  // namespace vantry_host::media

// libFuzzer target: the multipart/form-data reader. The input's first line is
// the Content-Type, the rest the body; the body arrives in pieces whose sizes
// the first byte picks, and must read the same as when it arrives whole.
// fuzz-sources: host/src/media/multipart.cpp
#include "fuzz_support.hpp"

#include "media/multipart.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#ifndef VANTRY_FUZZ_ENTRY
#define VANTRY_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace fuzz_multipart {

using boost::asio::awaitable;
using vantry_host::media::MultipartError;
using vantry_host::media::MultipartReader;

// A body that arrives in pieces of 1 to `largest` bytes, sizes drawn from `seed`.
class Pieces : public vantry_host::http_server::BodySource {
public:
    Pieces(std::string_view body, std::uint32_t seed, std::size_t largest)
        : body_(body), seed_(seed), largest_(largest) {}

    awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> buf) override {
        seed_ = seed_ * 1103515245u + 12345u;
        std::size_t n = 1 + (seed_ >> 8) % largest_;
        n = std::min({n, buf.size(), body_.size() - pos_});
        if (n > 0) std::memcpy(buf.data(), body_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }

private:
    std::string_view body_;
    std::size_t pos_ = 0;
    std::uint32_t seed_;
    std::size_t largest_;
};

struct Part {
    std::optional<std::string> name, file_name, content_type;
    std::string data;
    bool operator==(const Part&) const = default;
};

struct Outcome {
    std::vector<Part> parts;
    bool closed = false;  // the closing boundary was read
    std::optional<MultipartError::Kind> error;
    std::string message;
    std::uint64_t body_bytes = 0;
};

// Every part with its data (read `step` bytes at a time), or only the headers
// when `skip_data`: the reader then drops each part's data itself.
awaitable<Outcome> read_all(std::string boundary, vantry_host::http_server::BodySource* source, std::uint64_t limit,
                            std::size_t step, bool skip_data) {
    MultipartReader reader(std::move(boundary), *source, limit);
    Outcome out;
    std::vector<char> buf(step);
    const std::span<char> into(buf);
    for (;;) {
        auto next = co_await reader.next_part();
        if (!next) {
            out.error = next.error().kind;
            out.message = next.error().message;
            break;
        }
        if (!next->has_value()) {
            out.closed = true;
            break;
        }
        Part part{(*next)->name, (*next)->file_name, (*next)->content_type, {}};
        bool failed = false;
        while (!skip_data) {
            auto n = co_await reader.read(into);
            if (!n) {
                out.error = n.error().kind;
                out.message = n.error().message;
                failed = true;
                break;
            }
            if (*n == 0) break;
            VANTRY_FUZZ_CHECK(*n <= buf.size());
            part.data.append(buf.data(), *n);
        }
        out.parts.push_back(std::move(part));
        if (failed) break;
    }
    out.body_bytes = reader.body_bytes();
    co_return out;
}

Outcome read_body(std::string boundary, std::string_view body, std::uint32_t seed, std::size_t largest,
                  std::uint64_t limit, std::size_t step, bool skip_data) {
    Pieces pieces(body, seed, largest);
    auto task = read_all(std::move(boundary), &pieces, limit, step, skip_data);
    return vantry_fuzz::run(std::move(task));
}

inline int run(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = input.find('\n');
    const std::string_view type = input.substr(0, eol);
    const std::string_view body = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);
    const std::uint32_t seed = size > 0 ? data[0] : 0;

    // A normalised media type normalises to itself.
    if (auto norm = vantry_host::media::normalize_media_type(type)) {
        auto again = vantry_host::media::normalize_media_type(*norm);
        VANTRY_FUZZ_CHECK(again && *again == *norm);
    }
    auto boundary = vantry_host::media::multipart_boundary(type);
    if (boundary) {
        VANTRY_FUZZ_CHECK(!boundary->empty() && boundary->size() <= 200);
    } else {
        boundary = "b";  // the body is read all the same
    }

    const Outcome whole = read_body(*boundary, body, 0, MultipartReader::kChunkBytes, body.size(), 65536, false);
    VANTRY_FUZZ_CHECK(whole.body_bytes == body.size() || whole.error || whole.closed);
    VANTRY_FUZZ_CHECK(whole.error != MultipartError::Kind::TooLarge);
    std::size_t data_bytes = 0;
    for (const auto& p : whole.parts) data_bytes += p.data.size();
    VANTRY_FUZZ_CHECK(data_bytes <= body.size());

    // In small pieces, read a few bytes at a time: the same parts, data and end.
    const Outcome pieces = read_body(*boundary, body, seed, 1 + seed % 13, body.size(), 1 + seed % 7, false);
    VANTRY_FUZZ_CHECK(pieces.parts == whole.parts);
    VANTRY_FUZZ_CHECK(pieces.closed == whole.closed);
    VANTRY_FUZZ_CHECK(pieces.error == whole.error);
    VANTRY_FUZZ_CHECK(pieces.message == whole.message);

    // Parts whose data is never read: the same headers and the same end.
    const Outcome skipped = read_body(*boundary, body, seed + 1, 1 + seed % 29, body.size(), 1, true);
    VANTRY_FUZZ_CHECK(skipped.parts.size() == whole.parts.size());
    for (std::size_t i = 0; i < skipped.parts.size(); ++i) {
        VANTRY_FUZZ_CHECK(skipped.parts[i].name == whole.parts[i].name);
        VANTRY_FUZZ_CHECK(skipped.parts[i].file_name == whole.parts[i].file_name);
        VANTRY_FUZZ_CHECK(skipped.parts[i].content_type == whole.parts[i].content_type);
    }
    VANTRY_FUZZ_CHECK(skipped.closed == whole.closed);
    VANTRY_FUZZ_CHECK(skipped.error == whole.error);

    // A body over the limit stops with TooLarge once the limit is passed, never before.
    const std::uint64_t limit = body.size() / 2;
    const Outcome capped = read_body(*boundary, body, seed, 1 + seed % 17, limit, 4096, false);
    if (capped.error == MultipartError::Kind::TooLarge) VANTRY_FUZZ_CHECK(capped.body_bytes > limit);
    if (capped.body_bytes <= limit) VANTRY_FUZZ_CHECK(capped.error != MultipartError::Kind::TooLarge);
    return 0;
}

}  // namespace fuzz_multipart

extern "C" int VANTRY_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) { return fuzz_multipart::run(data, size); }

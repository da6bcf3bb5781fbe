/*
 * Checks the multipart reader and its two header helpers on bodies held in memory. Most reader
 * tests go through read_all, which puts a ChunkedSource under a MultipartReader with the boundary
 * XyZ and collects the parts or the first error; run() drives the coroutine to its end on a
 * private io_context. The size of the source's chunks and of the output buffer are varied
 * separately, because the result must not depend on where the bytes happen to be split. Parts come
 * strictly in order: next_part, then reads until 0, then next_part again.
 */
#include "media/multipart.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace asio = boost::asio;
using namespace vantry_host::media;

namespace {

// Hands the body out in chunks of a fixed size, then optionally fails.
class ChunkedSource : public BodySource {
public:
    ChunkedSource(std::string body, std::size_t chunk, bool fail_at_end = false)
        : body_(std::move(body)), chunk_(chunk), fail_at_end_(fail_at_end) {}
    // A result of 0 means the end of the body. With fail_at_end_ the error comes in its place,
    // after all bytes have been handed out, like a connection that breaks.
    asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> buf) override {
        if (pos_ == body_.size()) {
            if (fail_at_end_) co_return std::unexpected(std::string("connection reset"));
            co_return std::size_t{0};
        }
        // At most one chunk, never more than the caller's buffer or what is left. chunk_ must be
        // above zero, or the body would seem to end at once.
        std::size_t n = std::min({chunk_, buf.size(), body_.size() - pos_});
        std::memcpy(buf.data(), body_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }

private:
    std::string body_;
    std::size_t chunk_;
    bool fail_at_end_;
    std::size_t pos_ = 0;
};

// Runs a coroutine to completion on the calling thread. The optional spares T a default
// constructor. The task must not throw: detached drops the exception, and out would then be read
// while empty.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                   asio::detached);
    io.run();
    return std::move(*out);
}

struct ReadPart {
    PartHeaders headers;
    std::string data;
};

// Reads every part whole, or the first error.
std::expected<std::vector<ReadPart>, MultipartError> read_all(const std::string& body, std::size_t chunk,
                                                              std::uint64_t limit = 1 << 30,
                                                              bool fail_at_end = false,
                                                              std::size_t out_size = 1000) {
    ChunkedSource source(body, chunk, fail_at_end);
    MultipartReader reader("XyZ", source, limit);
    // The coroutine uses this lambda's captures by reference. The lambda is a temporary that lives
    // to the end of the full expression, and run() has finished the coroutine by then.
    return run([&]() -> asio::awaitable<std::expected<std::vector<ReadPart>, MultipartError>> {
        std::vector<ReadPart> parts;
        for (;;) {
            // Three outcomes: an error, an empty optional after the closing boundary, or the
            // headers of the next part.
            auto next = co_await reader.next_part();
            if (!next) co_return std::unexpected(next.error());
            if (!*next) co_return parts;
            ReadPart p{**next, {}};
            std::vector<char> buf(out_size);
            for (;;) {
                auto n = co_await reader.read(buf);
                if (!n) co_return std::unexpected(n.error());
                // 0 ends this part and not the body; the outer loop then asks for the next one.
                if (*n == 0) break;
                p.data.append(buf.data(), *n);
            }
            parts.push_back(std::move(p));
        }
    }());
}

// The delimiter, CR LF and --XyZ, is 7 bytes long. The sizes below 7 always split it, 1 at every
// byte, while 1 << 20 delivers the test bodies in a single read.
const std::vector<std::size_t> kChunkSizes = {1, 2, 3, 5, 7, 13, 64, 1000, 1 << 20};

}  // namespace

TEST(MultipartReader, ReadsPartsWhateverTheChunking) {
    // Data that holds near-misses of the delimiter, and a part that is empty.
    const std::string tricky = "a\r\n--XyY\r\n-XyZ\n--XyZ\r--XyZ\r\n--Xy\r\n\r\n--X";
    // The tricky data holds a delimiter with a wrong last letter, ones lacking CR or LF, and ones
    // cut short. It ends in CR LF --X right before the real delimiter, so a failed match must
    // start over without losing bytes. Around the parts are a preamble, blanks after a boundary
    // and an epilogue that repeats the boundary, none of which may reach the output.
    std::string body =
        "preamble text\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"meta\"\r\n"
        "\r\n"
        "{\"id\":1}\r\n"
        "--XyZ   \r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"Team Photo.JPG\"\r\n"
        "Content-Type: IMAGE/JPEG\r\n"
        "\r\n" +
        tricky +
        "\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=empty\r\n"
        "\r\n"
        "\r\n--XyZ--\r\nepilogue --XyZ\r\n";
    for (std::size_t chunk : kChunkSizes) {
        // An output buffer of one byte makes the reader keep its place within data it has already
        // received.
        for (std::size_t out : {std::size_t{1}, std::size_t{4}, std::size_t{4096}}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << " out " << out);
            auto parts = read_all(body, chunk, 1 << 30, false, out);
            ASSERT_TRUE(parts.has_value()) << parts.error().message;
            ASSERT_EQ(parts->size(), 3u);
            EXPECT_EQ((*parts)[0].headers.name, "meta");
            EXPECT_EQ((*parts)[0].headers.file_name, std::nullopt);
            EXPECT_EQ((*parts)[0].headers.content_type, std::nullopt);
            EXPECT_EQ((*parts)[0].data, "{\"id\":1}");
            EXPECT_EQ((*parts)[1].headers.name, "file");
            EXPECT_EQ((*parts)[1].headers.file_name, "Team Photo.JPG");
            // The type is lowercased, while the file name above keeps its capitals.
            EXPECT_EQ((*parts)[1].headers.content_type, "image/jpeg");
            EXPECT_EQ((*parts)[1].data, tricky);
            EXPECT_EQ((*parts)[2].headers.name, "empty");
            EXPECT_EQ((*parts)[2].data, "");
        }
    }
}

TEST(MultipartReader, BodyMayOpenWithTheBoundary) {
    // The first boundary needs no line break before it, and the closing one needs none after it.
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ--";
    auto parts = read_all(body, 3);
    ASSERT_TRUE(parts.has_value()) << parts.error().message;
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].data, "x");
}

TEST(MultipartReader, SkipsUnreadPartsOnNext) {
    // Far larger than a chunk of 777 bytes, so next_part has to read through many chunks to get
    // past the part nobody read.
    std::string big(300000, 'q');
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=skip\r\n\r\n" + big +
                       "\r\n--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\nkeep\r\n--XyZ--\r\n";
    ChunkedSource source(body, 777);
    MultipartReader reader("XyZ", source, 1 << 30);
    auto got = run([&]() -> asio::awaitable<std::string> {
        auto first = co_await reader.next_part();
        // EXPECT and not ASSERT, because ASSERT contains a plain return, which a coroutine may not
        // use.
        EXPECT_TRUE(first && *first && (**first).name == "skip");
        auto second = co_await reader.next_part();
        EXPECT_TRUE(second && *second && (**second).name == "file");
        auto data = co_await reader.read_to_end();
        auto end = co_await reader.next_part();
        EXPECT_TRUE(end && !*end);
        co_return data ? *data : std::string("error");
    }());
    EXPECT_EQ(got, "keep");
}

// Kept as an array because of the zero byte in the file name. A string built from the pointer
// alone would stop there, so the case below passes the size, less the final terminator.
constexpr char kNulBody[] = "--XyZ\r\nContent-Disposition: form-data; name=file; filename=\"a\0b\"\r\n\r\nx\r\n--XyZ--";

TEST(MultipartReader, RefusesBrokenStreams) {
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\n";
    struct Case {
        const char* what;
        std::string body;
        MultipartError::Kind kind;
    };
    // The first four bodies end too early, the others break the syntax. --XyZzz begins with the
    // boundary but goes on with other text. The bare LF is refused here, while the folded header
    // in the table of MultipartHeaders, with CR LF before its blank, is accepted. The padding
    // alone is longer than kMaxHeaderBytes.
    std::vector<Case> cases = {
        {"no boundary at all", "just some bytes", MultipartError::Kind::Malformed},
        {"cut inside the data", head + "partial data", MultipartError::Kind::Malformed},
        {"cut inside the headers", "--XyZ\r\nContent-Disposition: form", MultipartError::Kind::Malformed},
        {"cut after a boundary", "--XyZ", MultipartError::Kind::Malformed},
        {"garbage after a boundary", "--XyZzz\r\n\r\nx\r\n--XyZ--", MultipartError::Kind::Malformed},
        {"header without a colon", "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--", MultipartError::Kind::Malformed},
        {"NUL in a file name",
         std::string(kNulBody, sizeof(kNulBody) - 1),
         MultipartError::Kind::Malformed},
        {"bare LF in a header", "--XyZ\r\nContent-Disposition: form-data;\n name=file\r\n\r\nx\r\n--XyZ--",
         MultipartError::Kind::Malformed},
        {"unclosed quote", "--XyZ\r\nContent-Disposition: form-data; name=\"file\r\n\r\nx\r\n--XyZ--",
         MultipartError::Kind::Malformed},
        {"headers over the limit",
         "--XyZ\r\nX-Pad: " + std::string(MultipartReader::kMaxHeaderBytes + 10, 'p') + "\r\n\r\nx\r\n--XyZ--",
         MultipartError::Kind::Malformed},
    };
    for (const auto& c : cases) {
        // The kind of error must be the same whether the fault arrives byte by byte or in one
        // piece.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{1 << 20}}) {
            SCOPED_TRACE(testing::Message() << c.what << ", chunk " << chunk);
            auto parts = read_all(c.body, chunk);
            ASSERT_FALSE(parts.has_value());
            EXPECT_EQ(parts.error().kind, c.kind);
        }
    }
}

TEST(MultipartReader, StopsAtTheBodyLimitAndOnReadFailure) {
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\n" + std::string(5000, 'z') +
                       "\r\n--XyZ--\r\n";
    // The limit counts the whole body, boundaries and headers included, and not just the 5000
    // bytes of data. A body of exactly the limit passes; one byte less and it is too large.
    auto fits = read_all(body, 512, body.size());
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ((*fits)[0].data.size(), 5000u);

    auto over = read_all(body, 512, body.size() - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, MultipartError::Kind::TooLarge);

    std::string cut = body.substr(0, 3000);
    // The cut falls inside the data. With a clean end this would be Malformed, as in the table
    // above; the source's failure gives Read instead and passes its message on unchanged.
    auto broken = read_all(cut, 512, 1 << 30, /*fail_at_end=*/true);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, MultipartError::Kind::Read);
    EXPECT_EQ(broken.error().message, "connection reset");
}

TEST(MultipartHeaders, ReadsNamesFileNamesAndTypes) {
    struct Case {
        std::string block;
        std::optional<std::string> name, file_name, type;
    };
    // A backslash escapes a quote but is otherwise kept, so C:\docs\memo.pdf survives whole, and
    // directory parts are returned as sent. An empty file name is a value of its own, different
    // from none. In a content type the type and parameter names are lowercased, but the value
    // UTF-8 is not.
    std::vector<Case> cases = {
        {"Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"", "file", "a.png", std::nullopt},
        {"content-disposition: form-data;name=file;filename=\"\"", "file", "", std::nullopt},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"say \\\"hi\\\".txt\"", "file",
         "say \"hi\".txt", std::nullopt},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"C:\\docs\\memo.pdf\"", "file",
         "C:\\docs\\memo.pdf", std::nullopt},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"../../etc/passwd\"", "file",
         "../../etc/passwd", std::nullopt},
        {"Content-Disposition: form-data; filename=\"x\"", std::nullopt, "x", std::nullopt},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"Über.txt\"", "file", "Über.txt",
         std::nullopt},
        {"Content-Type: Text/Plain; Charset=UTF-8", std::nullopt, std::nullopt, "text/plain; charset=UTF-8"},
        {"Content-Type: image/svg+xml", std::nullopt, std::nullopt, "image/svg+xml"},
        {"Content-Type: not a type", std::nullopt, std::nullopt, std::nullopt},
        {"Content-Type: image/", std::nullopt, std::nullopt, std::nullopt},
        {"Content-Disposition: form-data;\r\n name=\"folded\"", "folded", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        auto h = parse_part_headers(c.block);
        // An unusable content type is not an error: parsing succeeds and the type is simply
        // absent.
        ASSERT_TRUE(h.has_value()) << h.error();
        EXPECT_EQ(h->name, c.name);
        EXPECT_EQ(h->file_name, c.file_name);
        EXPECT_EQ(h->content_type, c.type);
    }
}

TEST(MultipartBoundary, ReadsOnlyFormDataBoundaries) {
    // The leading dashes belong to the boundary itself. In the body two more stand before it.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----WebKitFormBoundaryabc"),
              "----WebKitFormBoundaryabc");
    // Quotes allow a blank and a colon in the value and are removed. The media type matches in any
    // case, and other parameters may come first.
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\""), "a b:c");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
    // An empty boundary counts as none, and in the next case a valid boundary does not help a type
    // other than form-data.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
    EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=x"), std::nullopt);
    EXPECT_EQ(multipart_boundary("application/json"), std::nullopt);
    EXPECT_EQ(multipart_boundary(""), std::nullopt);
}

// libFuzzer target: path parameters and query strings. The input is a request
// target; a router with parameter routes takes it, and every parameter it hands
// on is the percent-decoded segment, or the request is refused.
// fuzz-sources: host/src/http/router.cpp
#include "fuzz_support.hpp"

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#ifndef VANTRY_FUZZ_ENTRY
#define VANTRY_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace fuzz_path {

namespace http = boost::beast::http;
using boost::asio::awaitable;
using namespace vantry_host::http_server;

// An empty request body for the GET requests built below: a read gives 0 bytes at once, and the
// length, end and fault answers all agree with that.
class NoBody : public RequestBody {
public:
    awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char>) override { co_return 0; }
    void set_limit(std::uint64_t) override {}
    std::optional<std::uint64_t> content_length() const override { return 0; }
    bool finished() const override { return true; }
    Fault fault() const override { return Fault::None; }
};

using Params = std::map<std::string, std::string, std::less<>>;

// The routes' handlers answer 200 and leave the parameters they were given.
inline Router make_router(Params* seen) {
    Router r;
    // The handler writes through the pointer it captured, so the map behind `seen` must outlive
    // the router and any request still running.
    auto keep = [seen](Request& req) -> awaitable<Response> {
        *seen = req.params;
        co_return empty_response(http::status::ok);
    };
    // Each pattern holds at least one parameter, so a request answered with 200 has to leave
    // `seen` non-empty; `run` relies on this.
    r.route(http::verb::get, "/api/folders/{folder_id}/media", keep);
    r.route(http::verb::get, "/media/index/{kind}/{id}", keep);
    r.route(http::verb::get, "/media/folders/{folder_id}/{kind}/{id}", keep);
    r.route(http::verb::get, "/{one}", keep);
    return r;
}

// Splits the raw path before any decoding. Empty segments are kept: "/a//b" gives "a", "", "b" and
// "/" gives one empty segment, while a path without a leading slash gives none.
inline std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

inline bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether every '%' of text starts an escape of two hex digits.
inline bool escapes_well_formed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // The bounds test comes first, so an escape cut off by the end is refused without reading
        // past it: for "%4", i + 2 is 2 and the size is 2.
        if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
        // Steps over both digits, so they are not looked at again: in "%2541" the scan goes on at
        // "4".
        i += 2;
    }
    return true;
}

inline std::string encode_all(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned, since a negative char would index outside kHex. Byte 0xE9
    // becomes "%E9".
    for (unsigned char c : text) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

inline int run(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

    // Decoding refuses exactly the malformed escapes, and undoes full encoding.
    for (bool plus : {false, true}) {
        auto decoded = percent_decode(path, plus);
        VANTRY_FUZZ_CHECK(decoded.has_value() == escapes_well_formed(path));
        if (decoded) VANTRY_FUZZ_CHECK(decoded->size() <= path.size());
        // Full encoding leaves no bare '+' in the text (it becomes "%2B"), so the round trip must
        // give the path back under both settings of `plus`.
        auto back = percent_decode(encode_all(path), plus);
        VANTRY_FUZZ_CHECK(back && *back == path);
    }
    for (const auto& [k, v] : parse_query(query)) VANTRY_FUZZ_CHECK(k.size() + v.size() <= query.size());

    // Empty at the start of each run, so parameters from an earlier input can't satisfy the checks
    // below.
    Params seen;
    const Router router = make_router(&seen);
    NoBody body;
    Request req;
    req.header.method(http::verb::get);
    req.path = std::string(path);
    req.query = std::string(query);
    req.attach_body(&body);
    Response res = vantry_fuzz::run(router.handle(req));

    // An escaped slash doesn't split: "/a%2Fb" is one segment, which decodes to "a/b".
    const auto parts = segments(path);
    if (res.status() == http::status::ok) {
        // A route took it: each parameter is its segment, decoded.
        VANTRY_FUZZ_CHECK(!seen.empty());
        for (const auto& part : parts) VANTRY_FUZZ_CHECK(escapes_well_formed(part));
        // The map holds names without positions, so each value is looked for among all the decoded
        // segments.
        for (const auto& [name, value] : seen) {
            bool found = false;
            for (const auto& part : parts) {
                auto d = percent_decode(part);
                if (d && *d == value) found = true;
            }
            VANTRY_FUZZ_CHECK(found);
        }
    } else if (res.status() == http::status::bad_request) {
        VANTRY_FUZZ_CHECK(res.text().starts_with("Invalid URL: "));
        // One malformed segment is enough to justify the refusal; a 400 for a path whose escapes
        // are all well formed fails here.
        bool malformed = false;
        for (const auto& part : parts) malformed = malformed || !escapes_well_formed(part);
        VANTRY_FUZZ_CHECK(malformed);
    } else {
        VANTRY_FUZZ_CHECK(res.status() == http::status::not_found);
    }
    return 0;
}

}  // namespace fuzz_path

extern "C" int VANTRY_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) { return fuzz_path::run(data, size); }

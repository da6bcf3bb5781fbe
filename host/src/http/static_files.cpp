/*
 * Maps request paths to files below a root and turns files into HTTP responses. A handler first
 * refuses methods other than GET and HEAD. The directory handler then finds the file with
 * resolve_under, while the single-file handler has a fixed path; both end in file_response, which
 * opens the file, weighs the conditional and range headers and hands the open file to the response
 * body. An empty optional from either step means that there is no file to serve, and the handler
 * chooses the answer.
 */
#include "http/static_files.hpp"

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <system_error>

namespace vantry_host::http_server {
namespace fs = std::filesystem;

namespace {

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The day and month names follow the process's
// LC_TIME locale, and HTTP needs the English ones of the C locale.
std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

// Accepts just the form that http_date writes; other forms or trailing text give none, and the
// caller then ignores the condition. timegm reads the fields as UTC, where mktime would apply the
// local time zone.
std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::string s(text);
    std::tm tm{};
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// None means that the header is ignored and the whole file is sent; Unsatisfiable becomes a 416.
// The output range is written only with Ok.
enum class RangeResult { None, Ok, Unsatisfiable };

// One "bytes=" range; several ranges are answered with the whole file.
RangeResult parse_range(std::string_view value, std::uint64_t size, ByteRange& out) {
    constexpr std::string_view prefix = "bytes=";
    if (value.substr(0, prefix.size()) != prefix) return RangeResult::None;
    value.remove_prefix(prefix.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (value.find(',') != std::string_view::npos) return RangeResult::None;
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return RangeResult::None;
    auto num = [](std::string_view s, std::uint64_t& v) {
        // Nineteen digits reach at most 10^19 - 1, which fits in 64 bits, so the multiplication
        // below cannot overflow. Longer numbers make the header ignored.
        if (s.empty() || s.size() > 19) return false;
        v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + std::uint64_t(c - '0');
        }
        return true;
    };
    std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
    std::uint64_t first = 0, last = 0;
    // A suffix range counts from the end: with size 1000, "-200" gives first 800 and length 200,
    // and "-5000" is cut to the whole file.
    if (a.empty()) {
        std::uint64_t suffix = 0;
        if (!num(b, suffix)) return RangeResult::None;
        if (suffix == 0 || size == 0) return RangeResult::Unsatisfiable;
        suffix = std::min(suffix, size);
        out = {size - suffix, suffix};
        return RangeResult::Ok;
    }
    if (!num(a, first)) return RangeResult::None;
    if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else {
        if (!num(b, last) || last < first) return RangeResult::None;
        // An end past the file is cut to its last byte: "900-1999" of 1000 bytes becomes 900 to
        // 999, length 100.
        if (size > 0) last = std::min(last, size - 1);
    }
    // This also catches every start in an empty file, so the length below is computed only when
    // first <= last < size.
    if (first >= size) return RangeResult::Unsatisfiable;
    out = {first, last - first + 1};
    return RangeResult::Ok;
}

Response method_not_allowed() {
    Response res = empty_response(http::status::method_not_allowed);
    res.set(http::field::allow, "GET,HEAD");
    return res;
}

bool get_or_head(const Request& req) {
    return req.method() == http::verb::get || req.method() == http::verb::head;
}

}  // namespace

std::string_view content_type_for(const fs::path& file) {
    // The array size must equal the number of rows. A spare row would be an empty pair, which
    // would match a file without an extension and return an empty type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kTypes = {{
        {".html", "text/html"}, {".htm", "text/html"}, {".css", "text/css"},
        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
        {".map", "application/json"}, {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain"}, {".md", "text/markdown"}, {".xml", "text/xml"},
        {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
        {".avif", "image/avif"}, {".ico", "image/x-icon"}, {".woff", "font/woff"},
        {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
        {".wasm", "application/wasm"}, {".pdf", "application/pdf"}, {".mp4", "video/mp4"},
        {".webm", "video/webm"}, {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"}, {".ogg", "audio/ogg"}, {".zip", "application/zip"},
        {".csv", "text/csv"}, {".heic", "image/heic"},
    }};
    std::string ext = file.extension().string();
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    for (auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::optional<Response> file_response(const Request& request, const fs::path& file,
                                      const FileReplyOptions& options) {
    beast::error_code ec;
    beast::file f;
    f.open(file.c_str(), beast::file_mode::scan, ec);
    if (ec) return std::nullopt;
    struct stat st{};
    // Asking the open handle rather than the path makes size, time and file type describe the very
    // file that is sent, even if the path is replaced meanwhile.
    if (::fstat(f.native_handle(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::uint64_t size = std::uint64_t(st.st_size);
    const std::string last_modified = http_date(st.st_mtime);
    std::string type(options.content_type ? std::string_view(*options.content_type) : content_type_for(file));

    // If-None-Match takes precedence over the date in HTTP, so its presence turns this check off.
    // No ETag is compared here, and such a request goes on to a full or range answer.
    if (auto ims = request.header_value(http::field::if_modified_since);
        ims && !request.header_value(http::field::if_none_match)) {
        if (auto t = parse_http_date(*ims); t && st.st_mtime <= *t) {
            Response res = empty_response(http::status::not_modified);
            // A Content-Length in a 304 would describe the file's representation, so a zero for
            // the empty body would be misleading.
            res.header().erase(http::field::content_length);
            res.set(http::field::last_modified, last_modified);
            return res;
        }
    }

    ByteRange range{0, size};
    http::status status = options.status;
    bool partial = false;
    if (options.ranges && options.status == http::status::ok) {
        auto range_header = request.header_value(http::field::range);
        auto if_range = request.header_value(http::field::if_range);
        // If-Range must equal the Last-Modified text exactly. After a change of the file's time,
        // or with an ETag, the client gets the whole file instead of a piece that does not fit its
        // older copy.
        if (range_header && (!if_range || *if_range == last_modified)) {
            switch (parse_range(*range_header, size, range)) {
                case RangeResult::Ok:
                    status = http::status::partial_content;
                    partial = true;
                    break;
                case RangeResult::Unsatisfiable: {
                    Response res = empty_response(http::status::range_not_satisfiable);
                    res.set(http::field::content_range, "bytes */" + std::to_string(size));
                    res.set(http::field::accept_ranges, "bytes");
                    return res;
                }
                case RangeResult::None:
                    range = {0, size};
                    break;
            }
        }
    }

    FileResponse res{status, 11};
    res.set(http::field::content_type, type);
    res.set(http::field::last_modified, last_modified);
    if (options.ranges) res.set(http::field::accept_ranges, "bytes");
    if (partial) {
        // The end is inclusive: first 900 and length 100 of 1000 bytes give "bytes 900-999/1000".
        // An Ok range holds at least one byte, so the subtraction cannot wrap.
        res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.first + range.length - 1) + "/" +
                                                std::to_string(size));
    }
    res.body().file = std::move(f);
    res.body().offset = range.first;
    res.body().length = range.length;
    res.content_length(range.length);
    return Response(std::move(res));
}

std::optional<fs::path> resolve_under(const fs::path& root, std::string_view url_path) {
    if (url_path.empty() || url_path.front() != '/') return std::nullopt;
    fs::path out = root;
    std::string_view rest = url_path.substr(1);
    while (true) {
        auto slash = rest.find('/');
        std::string_view raw = rest.substr(0, slash);
        // Splitting comes before decoding, so an encoded slash shows up inside a segment and is
        // refused below rather than acting as a separator. Likewise "%2e%2e" is compared as "..".
        auto seg = percent_decode(raw);
        if (!seg) return std::nullopt;
        if (seg->find('/') != std::string::npos || seg->find('\\') != std::string::npos ||
            seg->find('\0') != std::string::npos || *seg == "..") {
            return std::nullopt;
        }
        // Empty and "." segments add nothing: "/a//./b" names a/b under the root.
        if (!seg->empty() && *seg != ".") out /= *seg;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // Symbolic links must not lead out of the root.
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // The weak form accepts a path whose last parts do not exist; a missing file is then noticed
    // when file_response opens it.
    fs::path real = fs::weakly_canonical(out, ec);
    if (ec) return std::nullopt;
    // The comparison goes by path component, so with root /srv/web the path /srv/web2/x does not
    // match, as it would with a plain string prefix.
    auto [root_end, real_it] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    if (root_end != real_root.end()) return std::nullopt;
    return real;
}

Handler single_file_service(fs::path file, http::status status) {
    // The coroutine reads the captured path through the closure, so the handler and the request
    // must both outlive the awaitable.
    return [file = std::move(file), status](Request& req) -> asio::awaitable<Response> {
        if (!get_or_head(req)) co_return method_not_allowed();
        FileReplyOptions opts;
        opts.status = status;
        // With another status, such as that of an error page, the file is sent whole and without
        // Accept-Ranges.
        opts.ranges = status == http::status::ok;
        if (auto res = file_response(req, file, opts)) co_return std::move(*res);
        co_return empty_response(http::status::not_found);
    };
}

Handler directory_service(fs::path root, Handler not_found) {
    return [root = std::move(root), not_found = std::move(not_found)](Request& req) -> asio::awaitable<Response> {
        if (!get_or_head(req)) co_return method_not_allowed();
        auto target = resolve_under(root, req.path);
        if (target) {
            std::error_code ec;
            if (fs::is_directory(*target, ec)) {
                // Without the slash a browser would resolve the page's relative links against the
                // parent directory. The query is kept: "/docs?x=1" goes to "/docs/?x=1". A
                // resolved target implies a path starting with "/", so back() has a character to
                // read.
                if (req.path.back() != '/') {
                    Response res = empty_response(http::status::temporary_redirect);
                    std::string location = req.path + "/";
                    if (!req.query.empty()) location += "?" + req.query;
                    res.set(http::field::location, location);
                    co_return res;
                }
                // Resolving again checks the index file itself against the root, since it may be a
                // symbolic link.
                target = resolve_under(root, req.path + "index.html");
            }
        }
        if (target) {
            if (auto res = file_response(req, *target)) co_return std::move(*res);
        }
        co_return co_await not_found(req);
    };
}

}  // namespace vantry_host::http_server

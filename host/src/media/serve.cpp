/*
 * Turns a request for a media item into a file reply with headers that fit its type.
 * serve_media_file drives the path: it builds the directory from kind and folder, picks the
 * thumbnail or the stored file, has the reply built, then adds disposition, safety and cache
 * headers. Its disk lookups and the building of the file reply run as jobs on the blocking
 * executor, and the coroutine waits for each before the next step. The other helpers work on text
 * alone and keep no state between calls.
 */
#include "media/serve.hpp"

#include "export/media.hpp"
#include "json/reader.hpp"
#include "media/thumbnail.hpp"
#include "http/static_files.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

namespace vantry_host::media {

namespace fs = std::filesystem;
using http_server::Response;

// The returned view points into the segment itself, so the caller's text has to outlive it.
std::optional<std::string_view> check_id(std::string_view segment) {
    if (office::is_valid_id(segment)) return segment;
    return std::nullopt;
}

std::string media_kind_unknown_variant(std::string_view segment) {
    return fmt::format("unknown variant `{}`, expected one of `images`, `videos`, `files`", segment);
}

fs::path media_dir(const fs::path& office_dir, const std::optional<std::string>& folder_id, office::MediaKind kind) {
    if (!folder_id) return office::index_media_path(office_dir, kind);
    return office::board_media_path(office_dir, *folder_id) / std::string(office::media_kind_name(kind));
}

// Looks up the lower-cased text after the last dot, so "clip.final.MP4" gives "mp4" and then
// "video/mp4". The view returned refers to static text and stays valid after the name is gone.
std::string_view media_content_type(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kTypes = {{
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mov", "video/quicktime"},
        {"ogg", "video/ogg"},
        {"ogv", "video/ogg"},
        {"mkv", "video/x-matroska"},
        {"avi", "video/x-msvideo"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"md", "text/markdown; charset=utf-8"},
        {"rtf", "application/rtf"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"odp", "application/vnd.oasis.opendocument.presentation"},
        {"zip", "application/zip"},
        {"", ""},
    }};
    constexpr std::string_view kDefault = "application/octet-stream";
    std::size_t dot = file_name.rfind('.');
    // A name whose sole dot comes first, such as ".png", counts as having no extension.
    if (dot == std::string_view::npos || dot == 0) return kDefault;
    std::string ext(file_name.substr(dot + 1));
    if (ext.empty()) return kDefault;
    // Lowers ASCII letters by hand, so the process locale has no say in the match.
    for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    for (const auto& [e, type] : kTypes) {
        // The table's last row has an empty key and is passed over here.
        if (!e.empty() && e == ext) return type;
    }
    return kDefault;
}

// Decides on the type without its parameters: "text/plain; charset=utf-8" is compared as
// "text/plain". With no ";" present, find gives npos and substr keeps the whole text. The
// comparison is case-sensitive, which suits the lower-case types of media_content_type.
bool is_inline_type(std::string_view content_type) {
    std::string_view essence = content_type.substr(0, content_type.find(';'));
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    if (essence == "text/plain" || essence == "text/csv" || essence == "text/markdown" ||
        essence == "application/pdf") {
        return true;
    }
    // SVG is the one image type left out, because an SVG opened as a document can run script.
    if (essence.starts_with("image/")) return essence != "image/svg+xml";
    return essence.starts_with("video/");
}

namespace {

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::u32string decode_utf8_lossy(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte, or a lead of 0xF8 and up, gives 0 and is refused below.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3f);
        }
        if (ok) {
            // Overlong forms, surrogates and values past U+10FFFF are invalid.
            static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            // kMin holds the smallest code point that needs each length. The bytes C0 AF decode to
            // 0x2F, below 0x80, so this overlong "/" is refused and cannot bring back a separator
            // after the name was cut.
            if (cp < kMin[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) ok = false;
        }
        if (!ok) {
            out.push_back(0xfffd);
            // Moves on by one byte, not by the expected length, so a valid character after a
            // broken lead byte is kept. A truncated E2 82 at the end therefore gives two U+FFFD.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}


// The code points with Unicode's White_Space property; zero-width characters such as U+200B are
// not among them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

std::optional<std::string> sanitize_download_name(std::string_view name) {
    std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name = name.substr(cut + 1);
    std::u32string kept;
    for (char32_t c : decode_utf8_lossy(name)) {
        if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
        // The cap counts code points, not bytes, and dropped control characters do not use it up.
        // Trimming comes afterwards, so the result can be shorter than the cap.
        if (kept.size() == 120) break;
        kept.push_back(c);
    }
    std::size_t b = 0, e = kept.size();
    while (b < e && is_white_space(kept[b])) ++b;
    while (e > b && is_white_space(kept[e - 1])) --e;
    if (b == e) return std::nullopt;
    std::string out;
    for (std::size_t i = b; i < e; ++i) json::append_utf8(out, kept[i]);
    return out;
}

// Encodes byte by byte, so the UTF-8 name "é.png" becomes "%C3%A9.png". The apostrophe, "*" and
// "%" are not in the plain set: the first delimits the charset and language in a filename* value,
// and the last starts an escape.
std::string encode_filename_star(std::string_view name) {
    static constexpr std::string_view kPlain = "!#$&+-.^_`|~";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up and can index kHex.
    for (unsigned char c : name) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     kPlain.find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

std::expected<MediaQuery, std::string> parse_media_query(std::string_view query) {
    MediaQuery q;
    bool seen_name = false;
    for (auto& [key, value] : http_server::parse_query(query)) {
        if (key == "name") {
            if (seen_name) return std::unexpected(std::string("Failed to deserialize query string: duplicate field `name`"));
            seen_name = true;
            q.name = std::move(value);
        } else if (key == "original") {
            // The flag doubles as the mark that the key was seen: presence alone sets it and the
            // value is not read. Keys other than the two known ones are ignored.
            if (q.original) {
                return std::unexpected(std::string("Failed to deserialize query string: duplicate field `original`"));
            }
            q.original = true;
        }
    }
    return q;
}

Task<std::optional<fs::path>> find_stored_media(Executor blocking, fs::path dir, std::string id) {
    auto job = [dir = std::move(dir), id = std::move(id)] { return backup::find_stored_media(dir, id); };
    auto found = co_await run_blocking(blocking, std::move(job));
    // A job that gave no result reads as "not found", the same as an empty lookup.
    co_return found ? *found : std::nullopt;
}

// The request is held by reference and is also read from a blocking job, so it must live until
// this task finishes. The other arguments are owned by the coroutine.
Task<Response> serve_media_file(Executor blocking, fs::path office_dir, std::optional<std::string> folder_id,
                                office::MediaKind kind, std::string id, MediaQuery query,
                                const http_server::Request& request) {
    const fs::path dir = media_dir(office_dir, folder_id, kind);

    std::optional<fs::path> file;
    if (!query.original) {
        fs::path thumb = dir / thumbnail_file_name(id);
        // Takes its own copy of the path, which leaves the local one free to be moved into file
        // once the job is done.
        auto stat_job = [thumb] {
            struct stat st {};
            return ::stat(thumb.c_str(), &st) == 0;
        };
        auto present = co_await run_blocking(blocking, std::move(stat_job));
        if (present && *present) file = std::move(thumb);
    }
    // Reached with no file when the original was asked for or no thumbnail exists, so an item
    // without a thumbnail is still served.
    if (!file) file = co_await find_stored_media(blocking, dir, id);
    if (!file) co_return http_server::empty_response(http::status::not_found);

    // Taken from the file chosen, so a thumbnail is sent under its own type and not the
    // original's.
    std::string content_type(media_content_type(file->filename().string()));
    const bool files = kind == office::MediaKind::Files;
    // For the files kind, text types are sent as plain text: "notes.md" goes out as text/plain,
    // not text/markdown, and browsers show it instead of downloading it.
    if (files && content_type.starts_with("text/") && is_inline_type(content_type)) {
        content_type = "text/plain; charset=utf-8";
    }

    http_server::FileReplyOptions options;
    options.content_type = content_type;
    auto open_job = [&request, path = *file, options] { return http_server::file_response(request, path, options); };
    auto opened = co_await run_blocking(blocking, std::move(open_job));
    // An outcome without a reply, whether from the job or from file_response, gets the same 404 as
    // a missing item.
    if (!opened || !*opened) co_return http_server::empty_response(http::status::not_found);
    Response res = std::move(**opened);

    const unsigned status = res.status_code();
    // Other statuses go back as file_response built them. A 304 does get the headers below, since
    // a client uses them to update its cached copy.
    if (!((status >= 200 && status < 300) || status == 304)) co_return res;

    res.set(http::field::content_type, content_type);
    auto name = query.name ? sanitize_download_name(*query.name) : std::nullopt;
    if (files || name) {
        // Images and videos are inline whatever their type; in the files kind the type decides, so
        // a "zip" is an attachment. An image or video without a usable name gets no disposition
        // header.
        std::string disposition = (!files || is_inline_type(content_type)) ? "inline" : "attachment";
        if (name) disposition += "; filename*=UTF-8''" + encode_filename_star(*name);
        res.set(http::field::content_disposition, disposition);
    }
    // Stops browsers from guessing another type, such as HTML, from the content of an uploaded
    // file.
    if (files) res.set("X-Content-Type-Options", "nosniff");
    // Images of this type are still sent inline, so the sandbox keeps script in them from running
    // when one is opened as a page.
    if (content_type == "image/svg+xml") res.set("Content-Security-Policy", "sandbox");
    // Folder media may be reused for a day (86400 seconds) without asking; index media must be
    // revalidated before each reuse.
    res.set(http::field::cache_control, folder_id ? "max-age=86400" : "no-cache");
    co_return res;
}

}  // namespace vantry_host::media

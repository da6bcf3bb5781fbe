// The media upload store: one multipart upload streamed into the media
// directory of its kind, described as a MediaEntry.
#pragma once

#include "http/api_error.hpp"
#include "office/fsx.hpp"
#include "media/multipart.hpp"
#include "async/task.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantry_host::media {

namespace http = boost::beast::http;

// The largest file an upload may store, and the body limit of the upload
// routes (one MiB more, for the multipart framing).
inline constexpr std::uint64_t kUploadFileLimit = 104857600;     // 100 MiB
inline constexpr std::uint64_t kUploadBodyLimit = 105906176;     // 101 MiB
inline constexpr std::size_t kUploadBufferBytes = 262144;        // 256 KiB

struct MediaEntry {
    std::string id;
    office::MediaKind kind = office::MediaKind::Files;
    std::string file_name;
    std::string mime;
    std::uint64_t size = 0;
};

// {"id":…,"kind":…,"fileName":…,"mime":…,"size":…}, compact.
std::string media_entry_json(const MediaEntry& entry);

// The kind of an upload's media type: "video/…" videos, "image/…" images,
// anything else files.
office::MediaKind media_kind_of_mime(std::string_view mime);

// The Content-Length value when it is visible ASCII and reads as an unsigned
// 64-bit decimal number (a leading "+" allowed).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// A new item of the media before anything is written: its entry (the kind
// from the media type, a fresh id), its kind's directory and its file, named
// only by the id and a plain extension. The upload and the desktop's import
// store through these steps.
struct NewMedia {
    MediaEntry entry;
    std::filesystem::path dir;
    std::filesystem::path file;
};
NewMedia new_media(const std::filesystem::path& office_dir, const std::optional<std::string>& folder_id,
                   std::string file_name, std::string mime);

// Makes the kind's directory and creates the file for writing: its
// descriptor, or the failure's text. Blocking.
std::expected<int, std::string> create_media_file(const NewMedia& item);

// Writes all bytes, again after a signal; the errno of a failure. Blocking.
std::expected<void, int> write_media_bytes(int fd, const char* data, std::size_t len);

// An image's board picture; nothing for other kinds. Its outcome is not the
// store's: without one the image is shown as stored. Blocking.
void make_media_thumbnail(const NewMedia& item, const std::optional<std::string>& folder_id);

struct UploadContext {
    Executor blocking;
    std::filesystem::path office_dir;
    std::optional<std::string> folder_id;  // none: the index
    std::optional<std::string> content_length;  // the request's header, as sent
    MultipartReader* body = nullptr;
};

// Streams the part named "file" into the kind's media directory. A failure
// after the file was created removes it; an image gets its thumbnail before
// the answer.
Task<std::expected<MediaEntry, http_server::ApiError>> store_upload(UploadContext context);

// 200 with the entry's JSON, or the error's response.
http_server::Response media_reply(const std::expected<MediaEntry, http_server::ApiError>& result);

}  // namespace vantry_host::media

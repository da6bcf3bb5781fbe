// Media file serving: content types, inline or attachment, the download name,
// caching and content-safety headers over the shared file responses. Paths
// are built only from a validated kind and validated ids.
#pragma once

#include "office/fsx.hpp"
#include "async/task.hpp"
#include "http/router.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantry_host::media {

namespace http = boost::beast::http;

// "an id is 1 to 64 characters of [0-9a-z]" unless the segment is one.
std::optional<std::string_view> check_id(std::string_view segment);
inline constexpr std::string_view kInvalidIdText = "an id is 1 to 64 characters of [0-9a-z]";

// "unknown variant `{}`, expected one of `images`, `videos`, `files`"
std::string media_kind_unknown_variant(std::string_view segment);

// The media directory of a kind: <office>/index/media/<kind>, or
// <office>/boards/<folder id>/media/<kind>. Path arithmetic only.
std::filesystem::path media_dir(const std::filesystem::path& office_dir,
                                const std::optional<std::string>& folder_id, office::MediaKind kind);

// The content type of a stored file by its extension.
std::string_view media_content_type(std::string_view file_name);
bool is_inline_type(std::string_view content_type);

// The name offered for download: its last "/" or "\" component without
// control characters, at most 120 characters, trimmed; none when empty.
std::optional<std::string> sanitize_download_name(std::string_view name);
// RFC 5987 percent-encoding of a filename* value.
std::string encode_filename_star(std::string_view name);

struct MediaQuery {
    std::optional<std::string> name;
    bool original = false;
};
// The query string; an error text when a known key is given twice.
std::expected<MediaQuery, std::string> parse_media_query(std::string_view query);

// The item's stored file (never the thumbnail), or none; lists the
// directory on the blocking pool.
Task<std::optional<std::filesystem::path>> find_stored_media(Executor blocking, std::filesystem::path dir,
                                                             std::string id);

// Answers a media GET: the thumbnail unless the query asks for the original,
// else the stored file; 404 with an empty body when there is none.
Task<http_server::Response> serve_media_file(Executor blocking, std::filesystem::path office_dir,
                                             std::optional<std::string> folder_id, office::MediaKind kind,
                                             std::string id, MediaQuery query,
                                             const http_server::Request& request);

}  // namespace vantry_host::media

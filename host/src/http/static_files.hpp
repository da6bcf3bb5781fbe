// Static files: the web root as a file tree, single files, and the file
// responses (conditional and range requests) that the media routes share.
#pragma once

#include "http/router.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vantry_host::http_server {

// The content type by file extension ("application/octet-stream" when unknown).
std::string_view content_type_for(const std::filesystem::path& file);

struct FileReplyOptions {
    http::status status = http::status::ok;  // of a whole-file answer
    std::optional<std::string> content_type;  // default: by extension
    bool ranges = true;                        // honour Range and If-Range
};

// Answers a GET or HEAD for one regular file: Last-Modified with
// If-Modified-Since (304), Accept-Ranges and one byte range (206, or 416 when
// unsatisfiable). None when the file cannot be opened or is not a regular file.
std::optional<Response> file_response(const Request& request, const std::filesystem::path& file,
                                      const FileReplyOptions& options = {});

// The file system path under `root` that a request path names, or none when
// it does not stay inside it: percent-decoded segments, "..", encoded slashes
// and NUL refused, symbolic links resolved and checked against the root.
std::optional<std::filesystem::path> resolve_under(const std::filesystem::path& root, std::string_view url_path);

// One file for every request: GET and HEAD, else 405. A missing file answers
// an empty 404.
Handler single_file_service(std::filesystem::path file, http::status status = http::status::ok);

// The directory tree under `root`: a directory serves its "index.html" (a
// directory path without its trailing slash is redirected to it), GET and
// HEAD only (else 405); whatever names no file is answered by `not_found`.
Handler directory_service(std::filesystem::path root, Handler not_found);

}  // namespace vantry_host::http_server

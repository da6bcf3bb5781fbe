// The media side of an export: flat copies of an office's media trees, the
// names stored media get in the export, and the export's file writer. These
// calls block; the export runs them on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "office/fsx.hpp"

namespace vantry_host::backup {

// The name with the part after its last "." in ASCII lower case; a name
// without a dot, or whose only dot is its first character, is unchanged.
std::string lower_extension(std::string_view name);

// The name under which the stored item `media_id` of `kind_dir` lands in the
// export's flat media directory; none when no stored file is found.
std::optional<std::string> stored_media_name(const std::filesystem::path& kind_dir, std::string_view media_id);

// Every regular file under `source` copied into the one directory
// `destination`, names through lower_extension. A missing source is no error
// and creates nothing. The error is a plain text.
std::expected<void, std::string> copy_media_tree(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination);
std::expected<void, std::string> copy_media_files(const std::filesystem::path& directory,
                                                  const std::filesystem::path& destination);

// Creates or truncates `path` (0666 before the umask) and writes all bytes.
office::IoResult<void> write_export_file(const std::filesystem::path& path, std::string_view bytes);

// A card's media reference "/media/folders/{folder}/{kind}/{id}" (query and
// fragment ignored).
struct MediaRef {
    std::string folder_id;
    office::MediaKind kind;
    std::string media_id;
};
std::optional<MediaRef> parse_media_ref(std::string_view text);

// The stored file of an item: the entry named exactly the id, else the first
// entry "{id}.*" that is not the board thumbnail "{id}.board.jpg".
std::optional<std::filesystem::path> find_stored_media(const std::filesystem::path& kind_dir,
                                                       std::string_view media_id);

}  // namespace vantry_host::backup

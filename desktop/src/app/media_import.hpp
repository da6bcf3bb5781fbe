// Media import: a file of this computer copied into the media of the served
// office (a case file's or the index's), as an upload would store it.
#pragma once

#include "server_state.hpp"

#include "media/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib {

// Where an import goes: a case file's media, or the index's (no id).
struct ImportScope {
    std::optional<std::string> folder_id;
    // `Folder("id")` or `Index`, as the request log shows it.
    std::string describe() const;
};

struct MediaImportError {
    enum class Kind { TooLarge, DiskFull, Read, Write };
    Kind kind = Kind::Write;
    std::string system;  // Read and Write: the system error's text
    std::string text() const;
};

// Reads up to `size` bytes into `buf`: the count, 0 at the end, or the errno.
using ByteSource = std::function<std::expected<std::size_t, int>(char* buf, std::size_t size)>;

// The storing step: the kind from the content type, a new id, the kind's
// directory, the copy through one 256 KiB buffer, and an image's board
// picture. A failure after the copy was created removes it.
std::expected<vantry_host::media::MediaEntry, MediaImportError> store_media(
    const ByteSource& source, const std::filesystem::path& office_dir, const std::optional<std::string>& folder_id,
    const std::string& file_name, const std::string& content_type, std::optional<std::uint64_t> limit);

// The item's name: the path's last ordinary component, else "upload".
std::string import_file_name(std::string_view path);

// Free space as the host measures it; tests put a probe of their own here.
using FreeSpaceProbe = std::function<bool(const std::filesystem::path&, std::uint64_t)>;
void set_free_space_probe(FreeSpaceProbe probe);  // empty: the host's own

// The import task of both commands: the MediaEntry's JSON or the error text.
// Only a path that the file dialog returned is read, once.
std::expected<std::string, std::string> import_media_file(ServerState& state, const ImportScope& scope,
                                                          const std::string& file_path);

// "No case file has that id." unless 1 to 64 characters of [0-9a-z].
std::expected<std::string, std::string> import_media(ServerState& state, const std::string& folder_id,
                                                     const std::string& file_path);
std::expected<std::string, std::string> import_index_media(ServerState& state, const std::string& file_path);

}  // namespace app_lib

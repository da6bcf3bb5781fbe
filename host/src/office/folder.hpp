// The folder store: the case files of an office in `folders.json`, a pretty
// JSON array sorted by createdAt. Nothing is cached; every operation reads or
// writes the file anew. Changes follow one protocol under the store's lock:
// lock, load (fail without writing), change, sort, save, unlock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/lock.hpp"
#include "json/reader.hpp"
#include "office/fsx.hpp"

namespace vantry_host::office {

struct Folder {
    std::string id;
    std::string name;
    std::string color;
    std::uint64_t created_at = 0;
    bool archived = false;
    bool is_template = false;

    bool operator==(const Folder&) const = default;
};

// The path of `folders.json` and the lock that orders changes to it; one per
// served office, shared by reference among the handlers.
struct FolderStore {
    std::filesystem::path path;
    std::shared_ptr<AsyncRwLock> lock = std::make_shared<AsyncRwLock>();

    // The store of <office>/folders.json with a lock of its own.
    static FolderStore for_office(const std::filesystem::path& office_dir);
};

// The default case file written at host start when folders.json is missing.
inline constexpr std::string_view kDefaultFolderId = "default";
inline constexpr std::string_view kDefaultFolderName = "Default";
inline constexpr std::string_view kDefaultFolderColor = "#f5d76e";
Folder default_folder(std::uint64_t created_at);

// ---- JSON forms -----------------------------------------------------------

// Parses the bytes of a folders file; nullopt input (no file) gives nullopt.
// The list comes back unsorted. Errors carry the reader's message with line
// and column, of kind UnexpectedEof or InvalidData.
IoResult<std::optional<std::vector<Folder>>> parse_folders(std::optional<std::string_view> bytes);

// Reads one Folder (object or array form) from a reader.
json::JsonResult<Folder> read_folder(json::JsonReader& reader);

// Appends one folder object in the pretty form at `depth` levels of two
// blanks: "{", the keys one level deeper, "}" at `depth`. The caller writes
// the indent before the opening brace.
void write_folder_pretty(const Folder& folder, std::string& out, std::size_t depth);
// The whole file: "[]" for an empty list; no trailing newline.
std::string render_folders_pretty(std::span<const Folder> folders);

// The compact form of API replies.
std::string write_folder_json(const Folder& folder);
// The same as a JSON value (keys in order), for replies built as JSON.
nlohmann::ordered_json folder_to_json(const Folder& folder);

// Stable ascending sort by createdAt.
void sort_folders_by_created(std::vector<Folder>& folders);

// ---- Blocking file work (run on the blocking pool) --------------------------

// Reads `path` (a folders.json file): a missing file gives an empty list;
// two or more folders come back sorted.
IoResult<std::vector<Folder>> load_folders_sync(const std::filesystem::path& path);
// Writes the list as given in the pretty form with write_atomic.
IoResult<void> save_folders_sync(const std::filesystem::path& path, std::span<const Folder> folders);

// ---- Asynchronous forms: the file work runs on `blocking` ------------------

// `path` is the folders.json file (FolderStore::path).
boost::asio::awaitable<IoResult<std::vector<Folder>>> load_folders(boost::asio::any_io_executor blocking,
                                                                   std::filesystem::path path);
// Takes the shared side of the store's lock for the load only; the store is copied (it shares
// its lock), so the awaitable may outlive the caller's value.
boost::asio::awaitable<IoResult<std::vector<Folder>>> load_folders_locked(boost::asio::any_io_executor blocking,
                                                                          FolderStore store);
// Neither sorts nor locks.
boost::asio::awaitable<IoResult<void>> save_folders(boost::asio::any_io_executor blocking,
                                                    std::filesystem::path path, std::vector<Folder> folders);

}  // namespace vantry_host::office

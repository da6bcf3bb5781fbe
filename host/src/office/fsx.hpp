// File helpers of the office store: the office directory layout, atomic
// whole-file writes, the free-space test, partial canonicalisation and the
// identifiers. Everything here blocks; async callers run it on the blocking
// pool or accept the short block.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantry_host::office {

// The program version text written into manifests and lock records.
inline constexpr std::string_view kProgramVersion = "1.7.1";

// ---------------------------------------------------------------------------
// I/O errors as values.

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_error = 0;     // errno when the error came from the system, else 0
    std::string message;  // the text shown to people

    // The system error `err` (an errno value) with its standard text.
    static IoError from_errno(int err);
    // An error of our own making.
    static IoError custom(IoErrorKind kind, std::string message);

    // EACCES or EPERM (or a custom error of that kind).
    bool is_permission_denied() const;
    bool is_not_found() const { return kind == IoErrorKind::NotFound; }
    const std::string& text() const { return message; }
};

template <typename T>
using IoResult = std::expected<T, IoError>;

IoErrorKind io_error_kind_of_errno(int err);

// ---------------------------------------------------------------------------
// Clock and identifiers.

// Wall clock in milliseconds since the Unix epoch: whole seconds * 1000 plus
// the sub-second milliseconds; 0 when the clock reads before the epoch.
std::uint64_t wall_clock_millis();

// One 64-bit draw from this thread's generator (not cryptographic). The room
// store takes the random field of its update keys from here.
std::uint64_t random_u64();

inline constexpr std::string_view kIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
inline constexpr std::size_t kNewIdLength = 10;

// A new identifier: 10 characters of [0-9a-z], uniform, unique by chance.
std::string new_id();

// 1 to 64 characters, each in [0-9a-z].
bool is_valid_id(std::string_view id);

// ---------------------------------------------------------------------------
// Files.

// Replaces the whole content of `target` durably: "<name>.tmp" beside it,
// full flush, rename over the target, flush of the directory. A reader sees
// either the old or the new file. A target without a file name fails with
// "a file to write needs a name". A leftover "<name>.tmp" (or a link planted
// under that name) is replaced, never written through.
IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// True when the volume holding `path` has `bytes` plus 2 GiB available to an
// unprivileged process; a volume that cannot be measured counts as enough.
bool has_free_space(const std::filesystem::path& path, std::uint64_t bytes);

inline constexpr std::uint64_t kFreeSpaceReserve = 2147483648ULL;  // 2 GiB

// The canonical form of a path whose tail may not exist yet: the longest
// resolvable ancestor resolved, the rest appended; else the lexical normal
// form (no "." components, ".." kept). Never fails.
std::filesystem::path canonicalize_partial(const std::filesystem::path& path);

// Paths reach the system as C strings: one holding a NUL byte would name
// another file, so the helpers here refuse it (InvalidInput).
IoResult<void> check_path(const std::filesystem::path& path);

// Makes a directory with all missing parents, mode 0777 (umask applies).
// An existing directory is fine.
IoResult<void> create_dir_all(const std::filesystem::path& dir);

// Reads a whole file. A missing file is an error of kind NotFound. With
// `limit`, reads at most that many bytes.
IoResult<std::string> read_file(const std::filesystem::path& path,
                                std::optional<std::size_t> limit = std::nullopt);

// ---------------------------------------------------------------------------
// Office directory layout.

enum class MediaKind { Images, Videos, Files };

inline constexpr std::array<MediaKind, 3> kMediaKinds = {MediaKind::Images, MediaKind::Videos,
                                                         MediaKind::Files};

// "images", "videos", "files": at once directory name, URL segment and JSON value.
std::string_view media_kind_name(MediaKind kind);
// Exact, case-sensitive match of one of the three names.
std::optional<MediaKind> parse_media_kind(std::string_view text);

inline constexpr std::string_view kOfficeJson = "office.json";
inline constexpr std::string_view kOfficeLock = "office.lock";
inline constexpr std::string_view kFoldersJson = "folders.json";

std::filesystem::path office_json_path(const std::filesystem::path& office_dir);
std::filesystem::path office_lock_path(const std::filesystem::path& office_dir);
std::filesystem::path folders_json_path(const std::filesystem::path& office_dir);
// <office>/boards
std::filesystem::path boards_path(const std::filesystem::path& office_dir);
// <office>/boards/<folder id>/yjs; the folder id is joined unchanged.
std::filesystem::path board_yjs_path(const std::filesystem::path& office_dir, std::string_view folder_id);
// <office>/boards/<folder id>/media
std::filesystem::path board_media_path(const std::filesystem::path& office_dir, std::string_view folder_id);
// <office>/index/yjs
std::filesystem::path index_yjs_path(const std::filesystem::path& office_dir);
// <office>/index/media/<kind>
std::filesystem::path index_media_path(const std::filesystem::path& office_dir, MediaKind kind);

}  // namespace vantry_host::office

template <>
struct fmt::formatter<vantry_host::office::IoError> : fmt::formatter<std::string_view> {
    auto format(const vantry_host::office::IoError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};

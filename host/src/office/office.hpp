// The office: its lock file with the holder record, its manifest, and opening.
//
// At most one process serves an office: it holds an exclusive flock on
// `office.lock` for as long as the office is open, with a compact JSON record
// of who it is. Others probe with a shared lock and read that record. The
// lock belongs to the open file description, so a second acquisition in the
// same process is refused like one from another process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "office/fsx.hpp"

namespace vantry_host::office {

// ---------------------------------------------------------------------------
// Lock holder record.

enum class HolderKind { Desktop = 0, Server = 1 };

// "desktop" or "server".
std::string_view holder_kind_name(HolderKind kind);

struct LockHolder {
    std::uint32_t pid = 0;
    std::string host;     // node name of the holder's machine
    std::string version;  // the holder's program version
    std::uint64_t opened_at = 0;
    std::optional<HolderKind> kind;          // absent until the holder's host runs
    std::optional<std::uint16_t> http_port;  // absent until the holder's host runs

    bool operator==(const LockHolder&) const = default;
};

// Compact JSON, keys in field order, `kind` and `httpPort` only when present.
std::string render_lock_holder(const LockHolder& holder);
// The record from the bytes of `office.lock`; none when they do not hold one.
std::optional<LockHolder> parse_lock_holder(std::string_view bytes);

// This machine's node name from uname, invalid UTF-8 replaced by U+FFFD,
// untrimmed; "localhost" when uname fails.
std::string machine_node_name();

// ---------------------------------------------------------------------------
// Lock.

struct LockError {
    enum class Kind { Held, Io };

    Kind kind = Kind::Io;
    std::optional<LockHolder> holder;  // Held: the record when it could be read
    IoError io;                        // Io: what went wrong

    static LockError held(std::optional<LockHolder> holder);
    static LockError io_error(IoError io);
    bool is_held() const { return kind == Kind::Held; }
};

// "This office is open in another Vantry (process {} on {})." /
// "This office is open in another Vantry." / "Cannot take the office lock: {}"
std::string to_string(const LockError& error);

// A held office lock: the record as last written and the open descriptor of
// `office.lock`. Move-only; destroying it releases the lock.
class OfficeLock {
public:
    OfficeLock() = default;
    OfficeLock(int fd, LockHolder holder);
    OfficeLock(OfficeLock&& other) noexcept;
    OfficeLock& operator=(OfficeLock&& other) noexcept;
    OfficeLock(const OfficeLock&) = delete;
    OfficeLock& operator=(const OfficeLock&) = delete;
    ~OfficeLock();

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const LockHolder& holder() const { return holder_; }

    // Unlocks and closes; the file and its record stay. Idempotent.
    void release();

private:
    friend IoResult<void> write_lock_holder(OfficeLock& lock, const LockHolder& holder);

    int fd_ = -1;
    LockHolder holder_;
};

// Opens or creates `office.lock` (no truncation, mode 0666), takes an
// exclusive non-blocking flock and writes this process's record (a failure of
// that write is ignored).
std::expected<OfficeLock, LockError> acquire_office_lock(const std::filesystem::path& office_dir);

// Rewrites the record in place: truncate, write from offset 0, no flush.
IoResult<void> write_lock_holder(int fd, const LockHolder& holder);
// The same on a held lock, which keeps the record when the write succeeded.
// Callers set `kind` and `http_port` on a copy of `lock.holder()`.
IoResult<void> write_lock_holder(OfficeLock& lock, const LockHolder& holder);

// The record in an open descriptor of `office.lock` (at most 4096 bytes).
std::optional<LockHolder> read_lock_holder(int fd);

struct LockProbe {
    bool held = false;
    std::optional<LockHolder> holder;  // when held and readable
};

// Shared-lock probe without creating the file. Never fails: every error but
// a refused shared lock counts as free.
LockProbe probe_office_lock(const std::filesystem::path& office_dir);

// Consumes the lock: unlock, close. Same as destroying it.
void release_office_lock(OfficeLock lock);

// ---------------------------------------------------------------------------
// Manifest.

struct OfficeManifest {
    std::uint32_t office = 1;  // format number
    std::string id;
    std::string name;
    std::uint64_t created_at = 0;
    std::string created_by;
    std::optional<std::string> shade;
    std::optional<std::string> cabinet;

    bool operator==(const OfficeManifest&) const = default;
};

// The pretty form of office.json: two-blank indent, no trailing newline.
std::string render_office_manifest(const OfficeManifest& manifest);
// The manifest from the bytes of office.json, or the reader's message.
std::expected<OfficeManifest, std::string> parse_office_manifest(std::string_view bytes);

struct OpenError {
    enum class Kind { NoManifest, BadManifest, NotRegistered, Lock, Io };

    Kind kind = Kind::Io;
    std::filesystem::path dir;  // NoManifest, BadManifest
    std::string reason;         // BadManifest
    LockError lock;             // Lock
    IoError io;                 // Io

    static OpenError no_manifest(std::filesystem::path dir);
    static OpenError bad_manifest(std::filesystem::path dir, std::string reason);
    static OpenError not_registered();
    static OpenError lock_error(LockError lock);
    static OpenError io_error(IoError io);

    // The lock was held by somebody else.
    bool is_held() const { return kind == Kind::Lock && lock.is_held(); }
};

// "{} holds no office.json." / "Cannot read {}/office.json: {}" /
// "That office is not in the register." / the lock text / the I/O text.
std::string to_string(const OpenError& error);

// The manifest of an open office, shared by reference; readers copy it with
// snapshot_office_manifest, writers change fields under the unique lock.
struct SharedOfficeManifest {
    explicit SharedOfficeManifest(OfficeManifest m) : manifest(std::move(m)) {}
    mutable std::shared_mutex mutex;
    OfficeManifest manifest;
};
using SharedManifest = std::shared_ptr<SharedOfficeManifest>;

// An open office. Move-only; destroying it releases the office lock.
class OfficeHandle {
public:
    OfficeHandle(std::filesystem::path dir, OfficeLock lock, OfficeManifest manifest);
    OfficeHandle(OfficeHandle&&) noexcept = default;
    OfficeHandle& operator=(OfficeHandle&&) noexcept = default;
    OfficeHandle(const OfficeHandle&) = delete;
    OfficeHandle& operator=(const OfficeHandle&) = delete;
    ~OfficeHandle() = default;

    // The manifest's id at opening.
    const std::string& id() const { return id_; }
    // The office directory as the caller gave it (not canonical).
    const std::filesystem::path& dir() const { return dir_; }
    OfficeLock& lock() { return lock_; }
    const OfficeLock& lock() const { return lock_; }
    const SharedManifest& manifest() const { return manifest_; }

private:
    std::string id_;
    std::filesystem::path dir_;
    OfficeLock lock_;
    SharedManifest manifest_;
};

// Reads and checks <dir>/office.json; NoManifest or BadManifest. No lock.
std::expected<OfficeManifest, OpenError> read_office_manifest(const std::filesystem::path& office_dir);
// Writes <dir>/office.json with write_atomic. Does not make the directory.
IoResult<void> write_office_manifest(const std::filesystem::path& office_dir, const OfficeManifest& manifest);
// office 1, a new id, the cleaned name, now, "1.7.1", no shade or cabinet.
OfficeManifest new_office_manifest(std::string_view name);
// The existing manifest, or a new one made, written and logged.
std::expected<OfficeManifest, OpenError> create_office_manifest(const std::filesystem::path& office_dir,
                                                                std::string_view name);
// Trimmed, control characters dropped, at most 80 characters, trimmed again;
// "Office" when nothing is left.
std::string clean_office_name(std::string_view name);

// With a name: create mode (makes the directory, locks, adopts or creates the
// manifest). Without: the directory must already be an office; the manifest
// is checked before the lock is touched.
std::expected<OfficeHandle, OpenError> open_office_dir(const std::filesystem::path& office_dir,
                                                       std::optional<std::string_view> new_name = std::nullopt);

OfficeManifest snapshot_office_manifest(const SharedOfficeManifest& shared);
OfficeManifest snapshot_office_manifest(const SharedManifest& shared);
OfficeManifest snapshot_office_manifest(const OfficeHandle& handle);

// The marker that begins the error line of an office held elsewhere.
inline constexpr std::string_view kLockedMarker = "VANTRY_HOST_SERVICES_LOCKED";

// A failed opening as a server command reports it (the server turns this
// into its CommandError): one line and the exit status (2 or 78).
struct OpenErrorReport {
    std::string message;
    int status = 78;
};

OpenErrorReport describe_open_error(const OpenError& error, const std::filesystem::path& office_dir);

}  // namespace vantry_host::office

template <>
struct fmt::formatter<vantry_host::office::LockError> : fmt::formatter<std::string_view> {
    auto format(const vantry_host::office::LockError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vantry_host::office::to_string(e), ctx);
    }
};

template <>
struct fmt::formatter<vantry_host::office::OpenError> : fmt::formatter<std::string_view> {
    auto format(const vantry_host::office::OpenError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vantry_host::office::to_string(e), ctx);
    }
};

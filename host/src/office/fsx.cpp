/*
 * File and path primitives for the office store, together with its error values, clock,
 * identifiers and directory layout. Failures come back as IoError values built from errno or from
 * a message. Paths that are taken apart go through one splitter, used both to place a temporary
 * beside its target and to resolve paths whose end does not exist yet. Writes go to that
 * temporary, are flushed and then renamed, so a reader finds the old content or the new. Random
 * numbers come from one generator per thread and need no lock.
 */
#include "office/fsx.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace vantry_host::office {
namespace fs = std::filesystem;

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 u128;

// ---------------------------------------------------------------------------
// Errors.

IoErrorKind io_error_kind_of_errno(int err) {
    switch (err) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EINVAL: return IoErrorKind::InvalidInput;
        default: return IoErrorKind::Other;
    }
}

IoError IoError::from_errno(int err) {
    return IoError{io_error_kind_of_errno(err), err, std::system_category().message(err)};
}

// A system error number of 0 marks an error that did not come from the system.
IoError IoError::custom(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

bool IoError::is_permission_denied() const {
    // When there is a system error number it decides, and the kind is used only for errors made
    // with custom().
    if (os_error != 0) return os_error == EACCES || os_error == EPERM;
    return kind == IoErrorKind::PermissionDenied;
}

namespace {

// Call it directly after the failed call, before close or unlink can change errno.
IoError last_error() { return IoError::from_errno(errno); }

// Full flush of a descriptor to the medium where the platform can.
int full_sync(int fd) {
    int rc;
    do {
#ifdef F_FULLFSYNC
        // On macOS a plain fsync may leave the data in the drive's own cache; this request flushes
        // that as well.
        rc = ::fcntl(fd, F_FULLFSYNC);
#else
        rc = ::fsync(fd);
#endif
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Writes all of `bytes` in calls of at most INT_MAX bytes.
IoResult<void> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // Some platforms refuse a count above INT_MAX, so a larger buffer goes out in several
        // calls.
        std::size_t chunk = left < static_cast<std::size_t>(INT_MAX) ? left : static_cast<std::size_t>(INT_MAX);
        ssize_t n = ::write(fd, p, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // A write that takes nothing without an error would otherwise keep this loop running
        // forever.
        if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::Other, "failed to write whole buffer"));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// The components of a path as written: an optional root, then names, with
// empty and inner "." components dropped; a leading "." is kept.
struct Components {
    bool root = false;
    std::vector<std::string> parts;

    // The root alone gives "/", and no root with no names gives an empty string, which callers
    // must treat as the current directory.
    std::string join() const {
        std::string out = root ? "/" : "";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) out += '/';
            out += parts[i];
        }
        return out;
    }
};

// "./a//b/./c" gives ".", "a", "b", "c", and "/a/" gives the root and "a". A ".." is kept as
// written, because what it means depends on symbolic links that text alone cannot show.
Components split(const std::string& s) {
    Components c;
    c.root = !s.empty() && s[0] == '/';
    std::size_t i = 0;
    bool first = true;
    // The bound includes s.size(), so the piece after a final slash is visited too; it is empty
    // and gets dropped.
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        if (!part.empty()) {
            if (part != "." || (first && !c.root)) c.parts.push_back(part);
        }
        if (!part.empty() || j > 0) first = false;
        i = j + 1;
    }
    return c;
}

bool is_plain_name(const std::string& part) { return !part.empty() && part != "." && part != ".."; }

}  // namespace

// ---------------------------------------------------------------------------
// Clock and identifiers.

std::uint64_t wall_clock_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0, since a negative count would turn into a huge unsigned
    // number.
    if (since.count() < 0) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto sub = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(sub.count());
}

namespace {

// wyrand: a 64-bit state advanced by a constant, mixed by a 128-bit product.
struct Wyrand {
    std::uint64_t state;
    // The addition wraps at 64 bits by design. The two halves of the product are folded together
    // with xor, so high and low bits both reach the result.
    std::uint64_t next() {
        state += 0xa0761d6478bd642fULL;
        u128 t = static_cast<u128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
        return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
    }
};

// Each thread seeds its own generator on first use, from the steady clock and its thread id, so
// threads that start at the same clock tick still differ. The reference belongs to the calling
// thread and must not be handed to another.
Wyrand& thread_generator() {
    thread_local Wyrand gen = [] {
        auto mono = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        auto tid = static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        // Hashed thread ids may differ in a few bits only; the multiplication spreads them over
        // the word before they meet the clock value.
        Wyrand seeder{mono ^ (tid * 0x9E3779B97F4A7C15ULL)};
        return Wyrand{seeder.next() ^ tid};
    }();
    return gen;
}

}  // namespace

std::uint64_t random_u64() { return thread_generator().next(); }

// Draws each character evenly from 36. A 64-bit draw times 36 has the index 0..35 in its upper
// half. A draw of 2^63 + 1 gives index 18 with low half 36 and is taken; 2^63 gives 18 with low
// half 0 and is drawn again. kIdAlphabet must therefore hold 36 characters.
std::string new_id() {
    auto& gen = thread_generator();
    std::string out;
    out.reserve(kNewIdLength);
    for (std::size_t i = 0; i < kNewIdLength; ++i) {
        for (;;) {
            u128 m = static_cast<u128>(gen.next()) * 36U;
            // 2^64 mod 36 == 16: reject the low products that would bias.
            if (static_cast<std::uint64_t>(m) < 16) continue;
            out.push_back(kIdAlphabet[static_cast<std::size_t>(m >> 64)]);
            break;
        }
    }
    return out;
}

// Accepts 1 to 64 digits and lower-case ASCII letters. With no dot or slash allowed, an accepted
// id is one plain path component. Capitals are refused, so two ids never differ by case alone.
bool is_valid_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Files.

IoResult<void> check_path(const fs::path& path) {
    // System calls take C strings and would stop at the NUL, acting on a shorter path than the one
    // given.
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "a path holds a NUL byte"));
    }
    return {};
}

// Replaces the target in one step. For "/srv/office/folders.json" the temporary is
// "/srv/office/folders.json.tmp". That name is fixed, so writers of one target must be ordered by
// their callers. The parent directory must exist already.
IoResult<void> write_atomic(const fs::path& target, std::string_view bytes) {
    if (auto ok = check_path(target); !ok) return ok;
    Components c = split(target.string());
    // Refuses an empty path, the root and a last component of "." or "..", none of which names a
    // file.
    if (c.parts.empty() || !is_plain_name(c.parts.back())) {
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "a file to write needs a name"));
    }
    const std::string name = c.parts.back();
    c.parts.pop_back();
    std::string parent = c.join();
    // A bare name stays relative with no prefix, and the root must not get a second slash.
    const std::string prefix = parent.empty() ? std::string() : (parent == "/" ? parent : parent + "/");
    const std::string final_path = prefix + name;
    const std::string tmp_path = prefix + name + ".tmp";

    // A leftover temporary is replaced, never written through: a symbolic or
    // hard link planted under its name must not lead the write (and its
    // truncation) into another file.
    if (::unlink(tmp_path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(last_error());

    IoResult<void> result = write_all(fd, bytes);
    // The data is flushed before the rename; in the other order a crash could leave the final name
    // on a file whose content never reached the disk.
    if (result && full_sync(fd) != 0) result = std::unexpected(last_error());
    ::close(fd);
    if (!result) {
        ::unlink(tmp_path.c_str());
        return result;
    }

    if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) return std::unexpected(last_error());

    // The rename is an entry in the directory, so the directory is flushed to make it survive a
    // crash. A failure here is not reported, as the new file is already in place.
    const std::string dir = parent.empty() ? std::string(".") : parent;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (dfd >= 0) {
        (void)full_sync(dfd);
        ::close(dfd);
    }
    return {};
}

// Answers false only when the space is known to be too small. A path that cannot be asked about
// gives true, and the write itself then reports the real error.
bool has_free_space(const fs::path& path, std::uint64_t bytes) {
    const std::string& s = path.native();
    if (s.find('\0') != std::string::npos) return true;
    struct statvfs st {};
    if (::statvfs(s.c_str(), &st) != 0) return true;
    u128 avail = static_cast<u128>(st.f_frsize) * st.f_bavail;
    const std::uint64_t max = UINT64_MAX;
    std::uint64_t available = avail > max ? max : static_cast<std::uint64_t>(avail);
    // Capped instead of added when the sum would wrap, since a wrapped sum would make a huge
    // request look small.
    std::uint64_t needed = bytes > max - kFreeSpaceReserve ? max : bytes + kFreeSpaceReserve;
    return available >= needed;
}

// Resolves the longest existing front part through realpath and puts the remaining names back. If
// /srv is a link to /data and holds no "new", "/srv/new/a" fails twice, "/srv" resolves, and the
// result is "/data/new/a".
fs::path canonicalize_partial(const fs::path& path) {
    Components current = split(path.string());
    std::vector<std::string> tail;  // names stripped, last stripped at the back
    for (;;) {
        std::string joined = current.join();
        if (!joined.empty() && joined.find('\0') == std::string::npos) {
            // realpath allocates the result with malloc, hence the free after the copy.
            if (char* resolved = ::realpath(joined.c_str(), nullptr)) {
                fs::path out(resolved);
                std::free(resolved);
                for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
                return out;
            }
        }
        // A ".." cannot be set aside: joined again later, it would step up from a different
        // directory. "missing/../x" therefore ends the search here and comes back as written.
        if (current.parts.empty() || !is_plain_name(current.parts.back())) break;
        tail.push_back(current.parts.back());
        current.parts.pop_back();
    }
    // Nothing resolved: the lexical normal form without any "." component.
    Components lexical = split(path.string());
    if (!lexical.parts.empty() && lexical.parts.front() == ".") lexical.parts.erase(lexical.parts.begin());
    return fs::path(lexical.join());
}

IoResult<void> create_dir_all(const fs::path& dir) {
    if (auto ok = check_path(dir); !ok) return ok;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // On POSIX the value of this error code is an errno number. A directory that already exists is
    // no error and leaves it clear.
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
}

// Reads up to `limit` bytes, or all without one. A longer file is cut without an error, so a
// caller that must notice this has to ask for one byte more than it accepts.
IoResult<std::string> read_file(const fs::path& path, std::optional<std::size_t> limit) {
    if (auto ok = check_path(path); !ok) return std::unexpected(ok.error());
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(last_error());
    std::string out;
    try {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            auto size = static_cast<std::size_t>(st.st_size);
            // Only a hint to save reallocations. The loop reads until the end of the file, so one
            // that grows or has no known size is read just the same.
            out.reserve(limit && *limit < size ? *limit : size);
        }
        char buf[65536];
        for (;;) {
            std::size_t want = sizeof buf;
            if (limit) {
                if (out.size() >= *limit) break;
                // With a limit of 70000 and full reads, the first asks for 65536 bytes and the
                // second for 4464.
                want = std::min(want, *limit - out.size());
            }
            ssize_t n = ::read(fd, buf, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                IoError e = last_error();
                ::close(fd);
                return std::unexpected(e);
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        ::close(fd);
        // Running out of memory becomes an ordinary error, after the descriptor is closed.
        return std::unexpected(IoError::custom(IoErrorKind::Other, "out of memory"));
    }
    ::close(fd);
    return out;
}

// ---------------------------------------------------------------------------
// Layout.

std::string_view media_kind_name(MediaKind kind) {
    switch (kind) {
        case MediaKind::Images: return "images";
        case MediaKind::Videos: return "videos";
        case MediaKind::Files: return "files";
    }
    return "files";
}

// Compares with the names media_kind_name gives, so the two directions cannot drift apart. The
// match is exact: "Images" gives nullopt.
std::optional<MediaKind> parse_media_kind(std::string_view text) {
    for (MediaKind k : kMediaKinds) {
        if (media_kind_name(k) == text) return k;
    }
    return std::nullopt;
}

fs::path office_json_path(const fs::path& office_dir) { return office_dir / kOfficeJson; }
fs::path office_lock_path(const fs::path& office_dir) { return office_dir / kOfficeLock; }
fs::path folders_json_path(const fs::path& office_dir) { return office_dir / kFoldersJson; }
fs::path boards_path(const fs::path& office_dir) { return office_dir / "boards"; }

fs::path board_yjs_path(const fs::path& office_dir, std::string_view folder_id) {
    // The / of fs::path discards its left side when the right side is absolute, so folder_id has
    // to be a bare name such as is_valid_id accepts.
    return office_dir / "boards" / folder_id / "yjs";
}

fs::path board_media_path(const fs::path& office_dir, std::string_view folder_id) {
    return office_dir / "boards" / folder_id / "media";
}

fs::path index_yjs_path(const fs::path& office_dir) { return office_dir / "index" / "yjs"; }

fs::path index_media_path(const fs::path& office_dir, MediaKind kind) {
    return office_dir / "index" / "media" / media_kind_name(kind);
}

}  // namespace vantry_host::office

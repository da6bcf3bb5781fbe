// The office lock: flock on office.lock with its holder record.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "json/reader.hpp"
#include "office/office.hpp"

namespace vantry_host::office {
namespace fs = std::filesystem;

namespace {

// Bounds what read_lock_holder takes from the file. A record cut off at this size does not parse,
// so it counts as no holder.
constexpr std::size_t kHolderReadLimit = 4096;

// Repeats the call only when a signal interrupted it. Other failures return at once with errno
// still set, so callers read errno before making another system call.
int flock_retry(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

json::JsonResult<LockHolder> read_holder(json::JsonReader& r) {
    static constexpr std::array<std::string_view, 6> kFields = {"pid", "host", "version", "openedAt", "kind", "httpPort"};
    LockHolder h;
    // Bits 0 to 3 of the mask mark pid, host, version and openedAt as required. Bits 4 and 5 stay
    // clear because render_lock_holder omits kind and httpPort when they are unset.
    auto seen = json::read_record(r, "struct LockHolder", kFields, 0b1111, kFields.size(),
                                  [&](std::size_t i) -> json::JsonResult<void> {
        switch (i) {
            case 0: {
                auto v = r.read_u32();
                if (!v) return std::unexpected(v.error());
                h.pid = *v;
                return {};
            }
            case 1: {
                auto v = r.read_string();
                if (!v) return std::unexpected(v.error());
                h.host = std::move(*v);
                return {};
            }
            case 2: {
                auto v = r.read_string();
                if (!v) return std::unexpected(v.error());
                h.version = std::move(*v);
                return {};
            }
            case 3: {
                auto v = r.read_u64();
                if (!v) return std::unexpected(v.error());
                h.opened_at = *v;
                return {};
            }
            case 4: {
                auto t = r.peek();
                if (!t) return std::unexpected(t.error());
                if (*t == json::Type::Null) {
                    h.kind.reset();
                    return r.read_null();
                }
                auto v = r.read_string();
                if (!v) return std::unexpected(v.error());
                if (*v == "desktop") {
                    h.kind = HolderKind::Desktop;
                } else if (*v == "server") {
                    h.kind = HolderKind::Server;
                } else {
                    // An unknown kind fails the whole record, so parse_lock_holder returns nothing
                    // and the pid and host are lost with it.
                    return std::unexpected(r.error(json::ErrorKind::Data, "unknown variant `" + *v +
                                                                              "`, expected `desktop` or `server`"));
                }
                return {};
            }
            default: {
                auto t = r.peek();
                if (!t) return std::unexpected(t.error());
                if (*t == json::Type::Null) {
                    h.http_port.reset();
                    return r.read_null();
                }
                auto v = r.read_u16();
                if (!v) return std::unexpected(v.error());
                h.http_port = *v;
                return {};
            }
        }
    });
    if (!seen) return std::unexpected(seen.error());
    return h;
}

}  // namespace

std::string_view holder_kind_name(HolderKind kind) { return kind == HolderKind::Server ? "server" : "desktop"; }

// The keys and the kind names must stay in step with read_holder, which parses this text back in
// another process.
std::string render_lock_holder(const LockHolder& holder) {
    nlohmann::ordered_json j;
    j["pid"] = holder.pid;
    j["host"] = holder.host;
    j["version"] = holder.version;
    j["openedAt"] = holder.opened_at;
    if (holder.kind) j["kind"] = holder_kind_name(*holder.kind);
    if (holder.http_port) j["httpPort"] = *holder.http_port;
    return json::dump_json(j);
}

// Gives all or nothing. A record caught between the truncate and the last write of
// write_lock_holder is incomplete JSON and yields no holder.
std::optional<LockHolder> parse_lock_holder(std::string_view bytes) {
    if (!json::is_valid_utf8(bytes)) return std::nullopt;
    json::JsonReader r(bytes);
    auto h = read_holder(r);
    if (!h || !r.finish()) return std::nullopt;
    return std::move(*h);
}

// The node name is sanitized because parse_lock_holder refuses a record that is not valid UTF-8.
std::string machine_node_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return "localhost";
    return json::sanitize_utf8(u.nodename);
}

LockError LockError::held(std::optional<LockHolder> holder) {
    LockError e;
    e.kind = Kind::Held;
    e.holder = std::move(holder);
    return e;
}

LockError LockError::io_error(IoError io) {
    LockError e;
    e.kind = Kind::Io;
    e.io = std::move(io);
    return e;
}

std::string to_string(const LockError& error) {
    if (error.kind == LockError::Kind::Held) {
        if (error.holder) {
            return fmt::format("This office is open in another Vantry (process {} on {}).", error.holder->pid,
                               error.holder->host);
        }
        return "This office is open in another Vantry.";
    }
    return fmt::format("Cannot take the office lock: {}", error.io.message);
}

OfficeLock::OfficeLock(int fd, LockHolder holder) : fd_(fd), holder_(std::move(holder)) {}

// Leaves -1 in the source, so its destructor does nothing. Otherwise both objects would unlock and
// close the same descriptor.
OfficeLock::OfficeLock(OfficeLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), holder_(std::move(other.holder_)) {}

// The lock already owned is released before the other one is taken over. Without the self check,
// assigning a lock to itself would drop it.
OfficeLock& OfficeLock::operator=(OfficeLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        holder_ = std::move(other.holder_);
    }
    return *this;
}

OfficeLock::~OfficeLock() { release(); }

// Can be called repeatedly, since fd_ becomes -1 after the first time. The explicit unlock matters
// because a flock belongs to the open file description: a descriptor inherited through fork would
// keep it alive after close alone. The file and its record stay on disk, so only the lock tells
// whether the office is open.
void OfficeLock::release() {
    if (fd_ < 0) return;
    (void)flock_retry(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

// Opens the file, checks it, locks it and only then writes the record, so a process that loses the
// race never changes the winner's text. The descriptor is closed on every failure after the open
// and passes to the returned OfficeLock on success.
std::expected<OfficeLock, LockError> acquire_office_lock(const fs::path& office_dir) {
    const fs::path path = office_lock_path(office_dir);
    if (auto ok = check_path(path); !ok) return std::unexpected(LockError::io_error(ok.error()));
    // No truncation: a refused attempt must leave the holder's record intact.
    // A symbolic link planted in its place is refused, not followed; a FIFO
    // never blocks the open or the read.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return std::unexpected(LockError::io_error(IoError::from_errno(errno)));
    // The record is written into this file: a hard link planted under its
    // name, or anything but a plain file, must not receive it.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(LockError::io_error(IoError::from_errno(err)));
    }
    // A link count of 2 means the file has another name; 0 means it was removed after the open,
    // and a lock on it would not meet one taken on a new office.lock.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return std::unexpected(LockError::io_error(
            IoError::custom(IoErrorKind::InvalidData, "office.lock is not a plain file of its own")));
    }
    if (flock_retry(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) {
            // Reading works without the lock because flock is advisory. The result may be empty,
            // and the office is still reported as held.
            auto holder = read_lock_holder(fd);
            ::close(fd);
            return std::unexpected(LockError::held(std::move(holder)));
        }
        ::close(fd);
        return std::unexpected(LockError::io_error(IoError::from_errno(err)));
    }
    LockHolder holder;
    holder.pid = static_cast<std::uint32_t>(::getpid());
    holder.host = machine_node_name();
    holder.version = std::string(kProgramVersion);
    holder.opened_at = wall_clock_millis();
    (void)write_lock_holder(fd, holder);  // the lock holds without a readable record
    return OfficeLock(fd, std::move(holder));
}

// Truncating first keeps the tail of a longer old record from surviving behind a shorter new one.
// It does not move the file offset, hence the seek: writing from offset 90 would leave 90 zero
// bytes in front of the text. A failure midway leaves an empty or partial record.
IoResult<void> write_lock_holder(int fd, const LockHolder& holder) {
    const std::string text = render_lock_holder(holder);
    int rc;
    do {
        rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(IoError::from_errno(errno));
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        // Without this, a write that makes no progress would loop forever.
        if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::Other, "failed to write whole buffer"));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// The copy in memory changes only after the file was written, so a failed write leaves holder_ as
// it was. A released or moved-from lock gives EBADF.
IoResult<void> write_lock_holder(OfficeLock& lock, const LockHolder& holder) {
    if (lock.fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
    auto r = write_lock_holder(lock.fd_, holder);
    if (r) lock.holder_ = holder;
    return r;
}

std::optional<LockHolder> read_lock_holder(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
    std::string bytes;
    char buf[kHolderReadLimit];
    while (bytes.size() < kHolderReadLimit) {
        // Asks only for the room left: after 1000 bytes it requests at most 3096, so the total
        // never passes the limit.
        ssize_t n = ::read(fd, buf, kHolderReadLimit - bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return parse_lock_holder(bytes);
}

// Opens without O_CREAT, so probing never creates the file. A missing file, a refused path or a
// failed open all give the default probe.
LockProbe probe_office_lock(const fs::path& office_dir) {
    const fs::path path = office_lock_path(office_dir);
    if (!check_path(path)) return {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    LockProbe probe;
    // A shared lock conflicts with the exclusive one of a holder but not with other probes, so two
    // probes at once do not report each other.
    if (flock_retry(fd, LOCK_SH | LOCK_NB) == 0) {
        (void)flock_retry(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        probe.held = true;
        probe.holder = read_lock_holder(fd);
    }
    ::close(fd);
    return probe;
}

// Takes the lock by value, so the caller has to move it in. The destructor then finds fd_ at -1
// and does nothing more.
void release_office_lock(OfficeLock lock) { lock.release(); }

}  // namespace vantry_host::office

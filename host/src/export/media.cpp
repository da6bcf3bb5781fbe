/*
 * Copies an office's media directories into one flat directory, finds the file stored for a media
 * id, splits media references and writes export files. copy_media_tree checks the source and
 * creates the destination, then copy_media_files recurses with that same destination and hands
 * regular files to platform_copy. stored_media_name puts names through the same lower_extension as
 * the copy, so a name it returns matches the copied file. The low-level helpers report failure
 * through errno, which their callers must read before another system call can change it.
 */
#include "export/media.hpp"

#include "export/text.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif
#if defined(__APPLE__)
#include <copyfile.h>
#endif

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace vantry_host::backup {
namespace fs = std::filesystem;
namespace {

office::IoError io_error(int err) {
    office::IoErrorKind kind = office::IoErrorKind::Other;
    if (err == ENOENT) kind = office::IoErrorKind::NotFound;
    if (err == EACCES || err == EPERM) kind = office::IoErrorKind::PermissionDenied;
    if (err == EEXIST) kind = office::IoErrorKind::AlreadyExists;
    return office::IoError{kind, err, std::generic_category().message(err)};
}

std::string io_text(const std::error_code& ec) { return ec.message(); }

// Owns one descriptor and closes it on every early return. Copying is deleted because two owners
// would close the same number twice, and the second close could hit a file opened in between. A
// failed open's -1 may be held; the destructor skips it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership so that the caller can close the descriptor itself and see the result,
    // which the destructor drops.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Loops because write may accept only part of the data. On false, errno holds the cause.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of zero bytes sets no errno and would repeat forever, so it is turned into EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the bytes of `in` to `out`: a clone where the file system can share
// the data, else the kernel's copy, else plain reads and writes.
bool copy_data(int in, int out, off_t size) {
#if defined(__linux__) && defined(FICLONE)
    // A failed clone is not an error: the descriptors' offsets are still at zero and the copy
    // below does the work.
    if (::ioctl(out, FICLONE, in) == 0) return true;
#endif
#if defined(__linux__)
    off_t done = 0;
    bool kernel_copy = true;
    while (kernel_copy && done < size) {
        // Null offsets make the kernel use and advance both descriptors' own positions, so each
        // round continues where the last one stopped. At most the size taken by fstat is copied
        // here, even if the file grows meanwhile.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - done), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // These errors mean that this pair of files cannot be copied this way, for example
            // across file systems. Others, such as a full disk, end the copy.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                kernel_copy = false;
                break;
            }
            return false;
        }
        if (n == 0) break;  // the file shrank while it was copied
        done += n;
    }
    if (kernel_copy) return true;
    // Earlier rounds may have moved both offsets, so the fallback starts again with an empty
    // target. Both sides must be rewound: with 4096 bytes done, rewinding only the source would
    // write those bytes twice.
    if (::lseek(in, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) < 0) return false;
#endif
    (void)size;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!write_all(out, buf, static_cast<std::size_t>(n))) return false;
    }
}

// The platform's file copy: replaces the target, takes the source's
// permission bits, clones where it can. Returns 0 or an errno value.
int platform_copy(const fs::path& from, const fs::path& to) {
#if defined(__APPLE__)
    if (::copyfile(from.c_str(), to.c_str(), nullptr, COPYFILE_CLONE | COPYFILE_DATA | COPYFILE_STAT) == 0) {
        return 0;
    }
    return errno;
#else
    // The source is opened before the target, so a missing source neither creates nor truncates
    // anything.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return errno;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errno;
    // Drops the file-type bits. The umask can strip bits from a newly created file, which the
    // later fchmod puts back.
    const mode_t mode = st.st_mode & 07777;
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (out.get() < 0) return errno;
    // The return value is taken from errno before the Fd destructors run, so their close calls
    // cannot change it.
    if (!copy_data(in.get(), out.get(), st.st_size)) return errno;
    // An existing target keeps its old mode through O_CREAT.
    if (::fchmod(out.get(), mode) != 0) return errno;
    // Some file systems report a delayed write error only at close, so this result counts as part
    // of the copy.
    if (::close(out.release()) != 0) return errno;
    return 0;
#endif
}

}  // namespace

// Works on bytes and changes only A to Z after the last dot: "Trip.Day.JPG" becomes
// "Trip.Day.jpg".
std::string lower_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    std::string out(name);
    for (std::size_t i = dot + 1; i < out.size(); ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

std::optional<fs::path> find_stored_media(const fs::path& kind_dir, std::string_view media_id) {
    std::error_code ec;
    const fs::path exact = kind_dir / std::string(media_id);
    (void)fs::status(exact, ec);
    if (!ec) return exact;
    ec.clear();
    fs::directory_iterator it(kind_dir, ec);
    if (ec) return std::nullopt;
    // The dot keeps the id "a1" from matching "a12.png".
    const std::string prefix = std::string(media_id) + ".";
    const std::string thumbnail = std::string(media_id) + ".board.jpg";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // The converted name serves only the comparison; the path returned keeps the bytes found
        // on disk.
        const std::string name = to_valid_utf8(it->path().filename().native());
        if (name.starts_with(prefix) && name != thumbnail) return it->path();
    }
    return std::nullopt;
}

std::optional<std::string> stored_media_name(const fs::path& kind_dir, std::string_view media_id) {
    const auto found = find_stored_media(kind_dir, media_id);
    if (!found) return std::nullopt;
    const std::string name = found->filename().native();
    // An empty id joins to a path with an empty file name, and "." or ".." names a directory. The
    // lookup can succeed for all three, so they are turned away here.
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
    return lower_extension(name);
}

std::expected<void, std::string> copy_media_files(const fs::path& directory, const fs::path& destination) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read media dir: {}", io_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format("Failed to read media dir: {}", io_text(ec)));
        const fs::path entry = it->path();
        // Not the cached type: the entry may have changed since it was listed.
        const fs::file_status st = fs::symlink_status(entry, ec);
        if (ec) {
            // An entry deleted since it was listed is skipped; any other stat failure ends the
            // whole copy.
            if (ec == std::errc::no_such_file_or_directory) {
                ec.clear();
                continue;
            }
            return std::unexpected(fmt::format("Failed to stat {}: {}", path_text(entry), io_text(ec)));
        }
        // Subdirectories get the same destination, which flattens the tree. A link to a directory
        // has its own type here and is not entered, so links cannot cause endless recursion.
        if (st.type() == fs::file_type::directory) {
            if (auto r = copy_media_files(entry, destination); !r) return r;
        } else if (st.type() == fs::file_type::regular) {
            const std::string raw = entry.filename().native();
            const std::string target = is_valid_utf8(raw) ? lower_extension(raw) : raw;
            const int err = platform_copy(entry, destination / target);
            // ENOENT can also mean that the destination is gone. The file is skipped only when the
            // source is known to be missing; if it exists, or the check itself fails, the error is
            // reported.
            if (err == ENOENT) {
                std::error_code gone;
                const bool exists = fs::exists(entry, gone);
                if (!gone && !exists) continue;  // removed while the export ran
            }
            if (err != 0) {
                return std::unexpected(
                    fmt::format("Failed to copy media file: {}", std::generic_category().message(err)));
            }
        }
        // Links, sockets, devices and pipes are not media.
    }
    return {};
}

std::expected<void, std::string> copy_media_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    const bool exists = fs::exists(fs::status(source, ec));
    // A missing source sets ec too, so that one code is let through to the plain success below.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("Failed to read media dir: {}", io_text(ec)));
    }
    if (!exists) return {};
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create media dir: {}", io_text(ec)));
    return copy_media_files(source, destination);
}

office::IoResult<void> write_export_file(const fs::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    if (!write_all(fd.get(), bytes.data(), bytes.size())) return std::unexpected(io_error(errno));
    if (::close(fd.release()) != 0) return std::unexpected(io_error(errno));
    return {};
}

namespace {

bool id_chars(std::string_view s) { return is_plain_id(s); }

// Matching is exact and case-sensitive; an unknown kind makes parse_media_ref return none.
std::optional<office::MediaKind> media_kind_of(std::string_view s) {
    if (s == "images") return office::MediaKind::Images;
    if (s == "videos") return office::MediaKind::Videos;
    if (s == "files") return office::MediaKind::Files;
    return std::nullopt;
}

}  // namespace

// For "/media/folders/f1/images/a9?w=2" the rest is "f1/images/a9", with slashes at 2 and 9,
// giving "f1", Images and "a9".
std::optional<MediaRef> parse_media_ref(std::string_view text) {
    // Cutting first keeps a slash inside the query from counting as a separator.
    const std::size_t cut = text.find_first_of("?#");
    const std::string_view path = cut == std::string_view::npos ? text : text.substr(0, cut);
    constexpr std::string_view kPrefix = "/media/folders/";
    if (!path.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = path.substr(kPrefix.size());
    const std::size_t a = rest.find('/');
    if (a == std::string_view::npos) return std::nullopt;
    const std::size_t b = rest.find('/', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    const std::string_view folder = rest.substr(0, a);
    const std::string_view kind = rest.substr(a + 1, b - a - 1);
    const std::string_view id = rest.substr(b + 1);
    if (id.find('/') != std::string_view::npos) return std::nullopt;
    // The id check also refuses empty parts and dots, so neither part can be "..".
    if (!id_chars(folder) || !id_chars(id)) return std::nullopt;
    const auto parsed = media_kind_of(kind);
    if (!parsed) return std::nullopt;
    return MediaRef{std::string(folder), *parsed, std::string(id)};
}

}  // namespace vantry_host::backup

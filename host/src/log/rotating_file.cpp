/*
 * Appends log bytes through one descriptor and keeps the file's size in memory, so the limit check
 * needs no stat call. open() seeds that count from the existing size, and rotating_log_write()
 * rotates when due and then adds the bytes the kernel accepted. There is no lock here, so callers
 * must serialise writes to one object.
 */
#include "log/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vantry_host::log {

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::uint64_t written,
                                 std::uint64_t limit, int fd, std::string rotated_suffix)
    : path_(std::move(path)), written_(written), limit_(limit), fd_(fd),
      rotated_suffix_(std::move(rotated_suffix)) {}

RotatingLogFile::RotatingLogFile(RotatingLogFile&& other) noexcept
    : path_(std::move(other.path_)), written_(other.written_), limit_(other.limit_), fd_(other.fd_),
      rotated_suffix_(std::move(other.rotated_suffix_)) {
    // The moved-from destructor would otherwise close the descriptor that this object now owns.
    other.fd_ = -1;
}

RotatingLogFile::~RotatingLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

int open_append(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::expected<RotatingLogFile, std::error_code> RotatingLogFile::open(
    const std::filesystem::path& path, std::uint64_t limit, std::string rotated_suffix) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    int fd = open_append(path);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Taken before close(), which may overwrite errno.
        std::error_code ec(errno, std::system_category());
        ::close(fd);
        return std::unexpected(ec);
    }
    return RotatingLogFile(path, static_cast<std::uint64_t>(st.st_size), limit, fd,
                           std::move(rotated_suffix));
}

std::expected<std::size_t, std::error_code> rotating_log_write(RotatingLogFile& file,
                                                               std::string_view bytes) {
    const std::uint64_t n = bytes.size();
    // With a limit of 100 and 90 written, 20 more bytes rotate first. An empty file never rotates,
    // so one write larger than the limit goes out whole instead of rotating forever.
    if (file.written_ > 0 && file.written_ + n > file.limit_) {
        std::filesystem::path rotated = file.path_;
        rotated.replace_filename(file.path_.filename().native() + file.rotated_suffix_);
        if (::rename(file.path_.c_str(), rotated.c_str()) == 0) {
            // The old descriptor is closed after the new one is open; if opening fails, it stays
            // in use and still reaches the renamed file.
            int fd = open_append(file.path_);
            if (fd >= 0) {
                ::close(file.fd_);
                file.fd_ = fd;
                file.written_ = 0;
            }
        }
    }
    // A longer buffer becomes a short write, which the returned count tells the caller.
    std::size_t count = std::min<std::size_t>(bytes.size(), INT_MAX);
    ssize_t w = ::write(file.fd_, bytes.data(), count);
    if (w < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    file.written_ += static_cast<std::uint64_t>(w);
    return static_cast<std::size_t>(w);
}

}  // namespace vantry_host::log

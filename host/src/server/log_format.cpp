#include "server/log_format.hpp"

#include "server/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace vantry_server {

using vantry_host::log::Level;

std::string log_timestamp(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return {};
    long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (year < 0 || year > 9999) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void log_line_format(LineForm form, Level level, std::string_view message,
                     fmt::memory_buffer& out) {
    if (form == LineForm::Journal) {
        std::string_view prefix = "<6>";
        switch (level) {
            case Level::Error: prefix = "<3>"; break;
            case Level::Warn: prefix = "<4>"; break;
            case Level::Info: prefix = "<6>"; break;
            case Level::Debug:
            case Level::Trace: prefix = "<7>"; break;
        }
        fmt::format_to(std::back_inserter(out), "{}{}\n", prefix, message);
        return;
    }
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    fmt::format_to(std::back_inserter(out), "{} {:<5} {}\n", log_timestamp(secs),
                   vantry_host::log::level_name(level), message);
}

bool stderr_is_journal() {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) return false;
    std::string_view text(value);
    if (!is_valid_utf8(text)) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto dev = parse_u64_plus(text.substr(0, colon));
    auto ino = parse_u64_plus(text.substr(colon + 1));
    if (!dev || !ino) return false;
    return *dev == static_cast<std::uint64_t>(st.st_dev) &&
           *ino == static_cast<std::uint64_t>(st.st_ino);
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::uint64_t written,
                                 std::uint64_t limit, int fd)
    : path_(std::move(path)), written_(written), limit_(limit), fd_(fd) {}

RotatingLogFile::RotatingLogFile(RotatingLogFile&& other) noexcept
    : path_(std::move(other.path_)), written_(other.written_), limit_(other.limit_), fd_(other.fd_) {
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
    const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    int fd = open_append(path);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::error_code ec(errno, std::system_category());
        ::close(fd);
        return std::unexpected(ec);
    }
    return RotatingLogFile(path, static_cast<std::uint64_t>(st.st_size), kLogFileLimit, fd);
}

std::expected<std::size_t, std::error_code> rotating_log_write(RotatingLogFile& file,
                                                               std::string_view bytes) {
    const std::uint64_t n = bytes.size();
    if (file.written_ > 0 && file.written_ + n > file.limit_) {
        std::filesystem::path rotated = file.path_;
        rotated.replace_filename(file.path_.filename().native() + ".1");
        if (::rename(file.path_.c_str(), rotated.c_str()) == 0) {
            int fd = open_append(file.path_);
            if (fd >= 0) {
                ::close(file.fd_);
                file.fd_ = fd;
                file.written_ = 0;
            }
        }
    }
    std::size_t count = std::min<std::size_t>(bytes.size(), INT_MAX);
    ssize_t w = ::write(file.fd_, bytes.data(), count);
    if (w < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    file.written_ += static_cast<std::uint64_t>(w);
    return static_cast<std::size_t>(w);
}

}  // namespace vantry_server

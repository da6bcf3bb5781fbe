/*
 * Names, lists, removes and finishes backup directories on the local file system. A stamp has a
 * fixed width, so sorting names as bytes within one directory also sorts them by time. Both ways
 * of listing pass each directory entry through the same two tests, `backup_rest` for the kind and
 * prefix and `is_backup_stamp` for what follows. A backup is written under a working name, and
 * `finish_backup` then flushes, renames and flushes again, in that order. Failures come back as
 * text, except in listing, where they shorten the result, and in removal, where they are logged.
 */
#include "export/backup.hpp"

#include "export/text.hpp"
#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace vantry_host::backup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vantry_host::backup";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The rest of a directory entry's name after the prefix, when the entry is a
// directory in its own right with a UTF-8 name that starts with the prefix.
std::optional<std::string> backup_rest(const fs::directory_entry& entry) {
    std::error_code ec;
    // `symlink_status` does not follow links, so a link that points at a directory is passed over.
    // An entry that vanished since it was listed is passed over too.
    const fs::file_status st = entry.symlink_status(ec);
    if (ec || st.type() != fs::file_type::directory) return std::nullopt;
    const std::string name = entry.path().filename().native();
    if (!is_valid_utf8(name) || !name.starts_with(kBackupPrefix)) return std::nullopt;
    return name.substr(kBackupPrefix.size());
}

// `F_FULLFSYNC` also asks the drive to empty its own cache, which plain `fsync` does not do on
// macOS. A file system that refuses it falls through to `fsync`.
int full_sync(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(fd);
}

std::expected<void, std::string> sync_path(const fs::path& p, bool directory) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (directory) flags |= O_DIRECTORY;
    const int fd = ::open(p.c_str(), flags);
    if (fd < 0) {
        return std::unexpected(fmt::format("{}: {}", path_text(p), std::generic_category().message(errno)));
    }
    const int rc = full_sync(fd);
    // Saved before `close`, which may overwrite `errno`.
    const int err = errno;
    ::close(fd);
    // Some file systems refuse fsync on a directory; the data is what matters.
    if (rc != 0 && !(directory && (err == EINVAL || err == EBADF))) {
        return std::unexpected(fmt::format("{}: {}", path_text(p), std::generic_category().message(err)));
    }
    return {};
}

// The whole tree on the disk before the backup gets its finished name. On
// Linux one syncfs of the volume that holds it does what a flush of every file
// and directory would, in one call; elsewhere each one is flushed.
std::expected<void, std::string> flush_tree(const fs::path& path) {
#if defined(__linux__)
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", path_text(path), std::generic_category().message(errno)));
    // `syncfs` accepts any descriptor on the volume, so opening the top directory is enough.
    const int rc = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(fmt::format("{}: {}", path_text(path), std::generic_category().message(err)));
    return {};
#else
    return sync_tree(path);
#endif
}

}  // namespace

std::string backup_stamp_at(std::int64_t unix_millis) {
    // Rounds down for times before the epoch too, where plain division would round towards zero:
    // -1 gives -(1000 / 1000) = -1 and -1001 gives -(2000 / 1000) = -2.
    const std::int64_t secs = unix_millis >= 0 ? unix_millis / 1000 : -((-unix_millis + 999) / 1000);
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    char buf[32];
    // A year outside 0 to 9999 does not fit the four digits. Such a time falls back to the plain
    // millisecond count, with negatives as 0, and `is_backup_stamp` does not accept that form.
    if (::gmtime_r(&t, &tm) != nullptr && tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999) {
        const int n = std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (n == 16) return std::string(buf, 16);
    }
    return std::to_string(unix_millis < 0 ? 0 : unix_millis);
}

std::string backup_stamp() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return backup_stamp_at(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Checks the shape only: eight digits, 'T', six digits, 'Z'. A month of 99 passes. The length is
// tested first because the fixed positions are read right after it.
bool is_backup_stamp(std::string_view text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 8 || i == 15) continue;
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

void sort_backup_paths(std::vector<fs::path>& paths) {
    if (paths.size() < 2) return;
    // Comparing whole strings would let the separator take part: "a-b/x" would come before "a/x"
    // because '-' is less than '/'. By component, "a" comes before "a-b".
    std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        auto ia = a.begin();
        auto ib = b.begin();
        for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
            // std::string compares its chars as unsigned bytes.
            const int c = ia->native().compare(ib->native());
            if (c != 0) return c < 0;
        }
        // All shared components are equal here, so the shorter path goes first; equal paths give
        // false, as a strict ordering requires.
        return ia == a.end() && ib != b.end();
    });
}

std::vector<fs::path> list_backups(const fs::path& dir, std::string_view suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto rest = backup_rest(*it);
        if (!rest || !ends_with(*rest, suffix)) continue;
        // The suffix is known to be present, so the subtraction cannot wrap. With ".partial" a
        // rest of 24 characters leaves 16 for the stamp; with an empty suffix the whole rest must
        // be the stamp.
        if (!is_backup_stamp(std::string_view(*rest).substr(0, rest->size() - suffix.size()))) continue;
        out.push_back(dir / it->path().filename());
    }
    sort_backup_paths(out);
    return out;
}

BackupListing::BackupListing(const fs::path& dir) : dir_(dir) {
    std::error_code ec;
    it_ = fs::directory_iterator(dir, ec);
    // A directory that cannot be opened behaves like an empty one: the first call to `next`
    // returns nothing.
    if (ec) it_ = fs::directory_iterator();
}

// Both public methods advance the same iterator, so an entry that one of them skips is not offered
// to the other later.
std::optional<fs::path> BackupListing::next(Match match) {
    std::error_code ec;
    while (it_ != fs::directory_iterator()) {
        // Copied before the iterator moves on, since advancing replaces the entry it refers to. If
        // advancing fails, the pass ends after this entry has still been judged.
        const fs::directory_entry entry = *it_;
        it_.increment(ec);
        if (ec) it_ = fs::directory_iterator();
        const auto rest = backup_rest(entry);
        if (!rest) continue;
        std::string_view stamp = *rest;
        // A 27-character rest ending in ".incomplete" is cut to its 16-character stamp. A
        // ".partial" name keeps its suffix and then fails the stamp test on length.
        if (match == Match::Entry && stamp.size() > 10 && ends_with(stamp, kIncompleteSuffix)) {
            stamp.remove_suffix(kIncompleteSuffix.size());
        }
        if (is_backup_stamp(stamp)) return dir_ / entry.path().filename();
    }
    return std::nullopt;
}

std::optional<fs::path> BackupListing::next_finished_backup() { return next(Match::Finished); }
std::optional<fs::path> BackupListing::next_backup_entry() { return next(Match::Entry); }

void remove_backup(const fs::path& path) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    // A path that is already gone is a quiet success. After any other error the removal is still
    // tried, and its own result decides what is logged.
    if (ec == std::errc::no_such_file_or_directory) return;
    ec.clear();
    fs::remove_all(path, ec);
    if (!ec) {
        log::info(kTarget, "Removed the backup {}", path_text(path));
    } else if (ec != std::errc::no_such_file_or_directory) {
        log::warn(kTarget, "Cannot remove the backup {}: {}", path_text(path), ec.message());
    }
}

std::expected<void, std::string> sync_tree(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(path), ec.message()));
    if (st.type() == fs::file_type::regular) return sync_path(path, false);
    // Links and special files count as done, without being followed or flushed.
    if (st.type() != fs::file_type::directory) return {};
    fs::directory_iterator it(path, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(path), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format("{}: {}", path_text(path), ec.message()));
        if (auto r = sync_tree(it->path()); !r) return r;
    }
    // An iterator that fails to advance becomes the end iterator, so the loop stops before its own
    // check and the error is picked up here.
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(path), ec.message()));
    return sync_path(path, true);
}

std::expected<void, std::string> finish_backup(const fs::path& working, const fs::path& final_dir) {
    auto fail = [&](std::string cause) {
        return std::unexpected(fmt::format("Cannot finish the backup {}: {}", path_text(final_dir), cause));
    };
    if (auto r = flush_tree(working); !r) return fail(r.error());
    std::error_code ec;
    // The flush has to come first, because the new name declares the contents complete. Both paths
    // must be on one file system, or the rename fails.
    fs::rename(working, final_dir, ec);
    if (ec) return fail(ec.message());
    // A bare relative name has an empty parent path, which cannot be opened, so the current
    // directory stands in for it.
    const fs::path parent = final_dir.has_parent_path() ? final_dir.parent_path() : fs::path(".");
    // The new name is an entry in the parent directory, so it is durable only once that directory
    // is flushed. An error from this step leaves the directory already under its final name.
    if (auto r = sync_path(parent, true); !r) return fail(r.error());
    return {};
}

}  // namespace vantry_host::backup

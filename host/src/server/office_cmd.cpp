/*
 * Describes, renames and imports offices. The info and rename commands resolve a directory first,
 * then print a summary or rewrite the manifest under the office's lock. Import locks the source,
 * and the target when that is an office, builds a complete copy beside the target, gives it the
 * right owner and swaps it in by renaming, so a failure during the copy leaves the target in
 * place. copy_tree and chown_tree walk with explicit stacks and do not descend into links. System
 * errors come back as std::error_code and become CommandError messages where the failed step is
 * known.
 */
#include "server/office_cmd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "export/backup.hpp"
#include "office/folder.hpp"
#include "office/fsx.hpp"
#include "server/office_choice.hpp"

namespace vantry_server {
namespace fs = std::filesystem;
namespace office = vantry_host::office;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor on each return path. Copying is deleted because two owners would close the
// same number twice, and the second close could hit a file opened since.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The names in a directory opened without following a link, in listing order.
std::expected<std::vector<std::string>, std::error_code> list_dir_nofollow(const fs::path& dir) {
    // Fails if the directory has been replaced by a link since the caller's lstat, so the walk
    // does not leave the tree through it.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    DIR* d = ::fdopendir(fd);
    if (!d) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // errno is read before closedir, which may change it. A listing cut short by an error is
    // returned as the error, not as a partial list.
    auto ec = errno ? last_error() : std::error_code{};
    ::closedir(d);
    if (ec) return std::unexpected(ec);
    return names;
}

// Copies one regular file with its permission bits and modification time. A link found at the
// source is skipped and reported as success, as copy_tree does with links.
std::error_code copy_file_nofollow(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) return errno == ELOOP ? std::error_code{} : last_error();
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return {};  // swapped for something else meanwhile: skip it
    // O_EXCL refuses an existing file, so nothing is overwritten. The mode stays 0600 until the
    // content is complete, so a private file is not readable by others halfway through.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return last_error();
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return last_error();
            done += w;
        }
    }
    // Permission bits only: set-id and sticky bits never travel with a copy made as root.
    if (::fchmod(out.fd, st.st_mode & 0777) != 0) return last_error();
    // Set after the last write, which would move the modification time again; the access time is
    // left alone.
    timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::futimens(out.fd, times) != 0) return last_error();
    return {};
}

// True when outer's components begin inner's, so equal paths count too. /a/b/c is within /a/b, but
// /a/bc is not, though its text starts the same. An empty component, such as the one a trailing
// separator leaves, is passed over.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The closing sentence is a promise to the user, so this is only for failures where no office has
// been moved, or where it has been moved back.
CommandError step_failed(const std::string& step, std::error_code ec) {
    return {fmt::format("Cannot {}: {}. Every file is where it was.", step, ec.message()), kExitFailure};
}

}  // namespace

// Units are decimal: 999 gives "999 bytes", 1000 gives "1.0 KB", and 1500000 is divided twice to
// give "1.5 MB". Beyond TB the number just grows.
std::string size_text(std::uint64_t bytes) {
    if (bytes <= 999) return fmt::format("{} bytes", bytes);
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    while (value >= 1000.0 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

// Uses UTC, so the same office shows the same date on each machine: 86400000 gives "1970-01-02".
std::string creation_date_text(std::uint64_t millis) {
    if (millis >= 253402300800000ULL) return "an unknown date";
    time_t secs = static_cast<time_t>(millis / 1000);
    tm utc{};
    if (!::gmtime_r(&secs, &utc)) return "an unknown date";
    return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

// Only the manifest is required. A folders.json that is missing or cannot be parsed leaves the
// counts at their starting values rather than failing the summary. Archived case files are counted
// in both numbers.
std::expected<OfficeSummary, CommandError> load_office_summary(const fs::path& dir) {
    auto manifest = office::read_office_manifest(dir);
    if (!manifest) {
        auto report = office::describe_open_error(manifest.error(), dir);
        return std::unexpected(CommandError{report.message, report.status});
    }
    OfficeSummary summary;
    summary.manifest = std::move(*manifest);
    summary.path = dir;
    if (auto bytes = office::read_file(office::folders_json_path(dir))) {
        if (auto folders = office::parse_folders(std::string_view(*bytes)); folders && *folders) {
            for (const auto& f : **folders) {
                ++summary.case_files;
                if (f.archived) ++summary.archived;
            }
        }
    }
    summary.size_on_disk = dir_size(dir);
    auto probe = office::probe_office_lock(dir);
    if (probe.held) {
        // A held lock may name no holder. OpenBy is set only with one, and render_office_summary
        // relies on that when it dereferences holder.
        summary.lock.kind = probe.holder ? OfficeLockState::Kind::OpenBy : OfficeLockState::Kind::OpenUnknownHolder;
        summary.lock.holder = probe.holder;
    }
    return summary;
}

std::string render_office_summary(const OfficeSummary& s) {
    std::string out = fmt::format("{}\n  id          {}\n  path        {}\n  created     {}, by Vantry {}\n  case files  {}",
                                  s.manifest.name, s.manifest.id, s.path.string(),
                                  creation_date_text(s.manifest.created_at), s.manifest.created_by, s.case_files);
    if (s.archived > 0) out += fmt::format(" ({} archived)", s.archived);
    out += fmt::format("\n  on disk     {}\n", size_text(s.size_on_disk));
    switch (s.lock.kind) {
        case OfficeLockState::Kind::NotOpen: out += "  open        no"; break;
        case OfficeLockState::Kind::OpenUnknownHolder: out += "  open        in another Vantry"; break;
        case OfficeLockState::Kind::OpenBy: {
            const auto& h = *s.lock.holder;
            out += fmt::format("  open        in {} {} (process {} on {}",
                               h.kind == office::HolderKind::Server ? "Vantry Server" : "Vantry", h.version,
                               h.pid, h.host);
            if (h.http_port) out += fmt::format(", port {}", *h.http_port);
            out += ")";
            break;
        }
    }
    out += "\n";
    return out;
}

std::expected<void, CommandError> office_info(const OfficeInfoArgs& args) {
    auto dir = resolve_command_office(args.office);
    if (!dir) return std::unexpected(dir.error());
    auto summary = load_office_summary(*dir);
    if (!summary) return std::unexpected(summary.error());
    fmt::print("{}", render_office_summary(*summary));
    std::fflush(stdout);
    return {};
}

// Takes the office's lock through open_office_dir and keeps it from reading the manifest to
// writing it, so that another Vantry does not change it in between.
std::expected<void, CommandError> office_rename(const OfficeRenameArgs& args) {
    auto dir = resolve_command_office(args.office);
    if (!dir) return std::unexpected(dir.error());
    auto handle = office::open_office_dir(*dir);
    if (!handle) {
        if (handle.error().is_held()) return std::unexpected(describe_office_busy(handle.error().lock.holder));
        auto report = office::describe_open_error(handle.error(), *dir);
        return std::unexpected(CommandError{report.message, kExitBadData});
    }
    const std::string name = office::clean_office_name(args.name);
    // Starts from the current manifest so that only the name changes; the id and creation data are
    // written back as they were.
    auto manifest = office::snapshot_office_manifest(*handle);
    manifest.name = name;
    auto written = office::write_office_manifest(*dir, manifest);
    std::expected<void, CommandError> result;
    if (!written) {
        result = std::unexpected(CommandError{
            fmt::format("Cannot write {}/office.json: {}.", dir->string(), written.error().message), kExitBadData});
    } else {
        fmt::print("The office at {} is now called {}.\n", dir->string(), name);
        std::fflush(stdout);
    }
    office::release_office_lock(std::move(handle->lock()));
    return result;
}

// The suffix joins the name itself, so /srv, office and .x give /srv/office.x. Staying in the same
// directory is what lets a plain rename swap the copy in later.
fs::path sibling_path(const fs::path& parent, const std::string& name, const std::string& suffix) {
    return parent / (name + suffix);
}

// Works depth first over a stack, so deep trees do not deepen the call stack. A directory is made
// before its entries are pushed, so the parent exists when its children are copied. The first
// error stops the walk and leaves what was copied so far.
std::error_code copy_tree(const fs::path& from, const fs::path& to) {
    std::vector<std::pair<fs::path, fs::path>> pending{{from, to}};
    while (!pending.empty()) {
        // Moved out before the pop, since the pushes below may reallocate the vector and would
        // leave a reference dangling.
        auto [src, dst] = std::move(pending.back());
        pending.pop_back();
        struct stat st {};
        if (::lstat(src.c_str(), &st) != 0) return last_error();
        if (S_ISREG(st.st_mode)) {
            if (auto ec = copy_file_nofollow(src, dst)) return ec;
        } else if (S_ISDIR(st.st_mode)) {
            if (::mkdir(dst.c_str(), 0777) != 0) return last_error();
            auto names = list_dir_nofollow(src);
            if (!names) return names.error();
            // Reversed onto the stack, so entries are copied in listing order.
            for (auto it = names->rbegin(); it != names->rend(); ++it) pending.emplace_back(src / *it, dst / *it);
        }
        // Links, sockets, devices and pipes are not part of an office.
    }
    return {};
}

std::error_code copy_office_into(const fs::path& source, const fs::path& staging) {
    if (::mkdir(staging.c_str(), 0777) != 0) return last_error();
    // Just these four entries make the trip; anything else in the source stays behind. Absent ones
    // are skipped, since an office may have only folders.json.
    for (const char* name : {"office.json", "folders.json", "boards", "index"}) {
        std::error_code ec;
        if (!fs::exists(source / name, ec)) continue;
        if (auto failed = copy_tree(source / name, staging / name)) return failed;
    }
    return {};
}

std::error_code chown_tree(const fs::path& path, unsigned uid, unsigned gid) {
    // Children before their directory: the new owner gets a directory only
    // once everything inside it is done.
    std::vector<std::pair<fs::path, bool>> pending{{path, false}};
    while (!pending.empty()) {
        // The first visit marks the entry and pushes its children above it; the second, once they
        // are gone, changes its owner. A directory d holding a and b is done as a, b, d.
        auto [p, listed] = pending.back();
        if (!listed) {
            pending.back().second = true;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) return last_error();
            if (S_ISDIR(st.st_mode)) {
                auto names = list_dir_nofollow(p);
                if (!names) return names.error();
                for (auto it = names->rbegin(); it != names->rend(); ++it) pending.emplace_back(p / *it, false);
            }
            continue;
        }
        pending.pop_back();
        if (::fchownat(AT_FDCWD, p.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    }
    return {};
}

// The copy goes to whoever owns the directory it will stand in, so an import run as root does not
// leave root's files in another account's place. stat follows a link here, since the real
// directory's owner counts.
std::error_code hand_to_directory_owner(const fs::path& staging, const fs::path& parent) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return last_error();
    return chown_tree(staging, st.st_uid, st.st_gid);
}

CommandError describe_lock_failure(const fs::path& path, const office::LockError& error) {
    if (error.is_held()) return describe_office_busy(error.holder);
    auto report = office::describe_open_error(office::OpenError::lock_error(error), path);
    return CommandError{report.message, kExitBadData};
}

// The order of steps matters: path checks first, then the locks, the staged copy and its owner,
// and last the renames. Until the target is cleared or set aside near the end, nothing in it is
// moved or removed, so the earlier errors can simply return.
std::expected<void, CommandError> office_import(const OfficeImportArgs& args) {
    fs::path source;
    if (args.from) {
        source = *args.from;
    } else {
        auto chosen = choose_office(read_register_for_caller(std::nullopt));
        if (!chosen) return std::unexpected(chosen.error());
        source = chosen->dir;
    }
    if (!args.into)
        return std::unexpected(CommandError{
            "Pass --into. Only the Linux package has a service office to import into.", kExitUserAction});
    const fs::path target = *args.into;
    // One stamp serves both sibling names, so the staging copy and the set-aside office of a run
    // can be matched.
    const std::string stamp = vantry_host::backup::backup_stamp();

    auto source_kind = classify_office_dir(source);
    if (!source_kind)
        return std::unexpected(
            CommandError{fmt::format("Cannot read {}: {}.", source.string(), source_kind.error().message()), kExitBadData});
    if (*source_kind == OfficeDirKind::Empty || *source_kind == OfficeDirKind::HoldsFiles)
        return std::unexpected(CommandError{fmt::format("{} is not an office.", source.string()), kExitBadData});

    const auto canonical_source = office::canonicalize_partial(source);
    const auto canonical_target = office::canonicalize_partial(target);
    if (canonical_source == canonical_target)
        return std::unexpected(
            CommandError{"The office to import and the place to import it are the same.", kExitUserAction});
    // The staging copy would land inside what it copies and grow until the disk is full.
    if (is_within(canonical_target, canonical_source))
        return std::unexpected(CommandError{
            fmt::format("{} is inside the office to import. Import into a place outside it.", target.string()),
            kExitUserAction});

    // Held until the swap is done, so that another Vantry does not write to the source while it is
    // being copied.
    auto source_lock = office::acquire_office_lock(source);
    if (!source_lock) return std::unexpected(describe_lock_failure(source, source_lock.error()));

    auto target_kind = classify_office_dir(target);
    if (!target_kind)
        return std::unexpected(
            CommandError{fmt::format("Cannot read {}: {}.", target.string(), target_kind.error().message()), kExitBadData});
    std::optional<office::OfficeLock> target_lock;
    const bool target_is_office = *target_kind == OfficeDirKind::Office || *target_kind == OfficeDirKind::FoldersOnly;
    if (*target_kind == OfficeDirKind::HoldsFiles)
        return std::unexpected(CommandError{
            fmt::format("{} holds files and no office. Import into an empty directory, or an office.", target.string()),
            kExitBadData});
    // The lock comes before the --replace check, so an office in use is reported as busy even
    // without --replace. A directory with only folders.json is guarded the same way.
    if (target_is_office) {
        auto lock = office::acquire_office_lock(target);
        if (!lock) return std::unexpected(describe_lock_failure(target, lock.error()));
        target_lock = std::move(*lock);
        if (!args.replace) {
            auto there = office::read_office_manifest(target);
            return std::unexpected(CommandError{
                fmt::format("{} already holds an office{}. Pass --replace to set it aside and import over it.",
                            target.string(), there ? ", " + there->name : std::string()),
                kExitUserAction});
        }
    }

    // A bare name such as office has an empty parent, which stands for the current directory.
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    if (auto made = office::create_dir_all(parent); !made)
        return std::unexpected(CommandError{
            fmt::format("Cannot create {}: {}. Every file is where it was.", parent.string(), made.error().message),
            kExitFailure});
    const fs::path final_name = target.filename();
    if (final_name.empty() || final_name == "." || final_name == "..")
        return std::unexpected(CommandError{"Name a directory to import into.", kExitUserAction});
    const std::string name = final_name.string();

    const fs::path staging = sibling_path(parent, name, ".importing-" + stamp);
    if (auto ec = copy_office_into(source, staging))
        return std::unexpected(step_failed(fmt::format("copy into {}", staging.string()), ec));
    // A source with only folders.json brings no manifest. This runs before the ownership change,
    // so that a file written here is handed over too.
    if (auto made = office::create_office_manifest(staging, "Office"); !made)
        return std::unexpected(CommandError{office::to_string(made.error()), kExitFailure});
    // Done while the copy still has its staging name, so it does not appear at the target with the
    // wrong owner.
    if (auto ec = hand_to_directory_owner(staging, parent))
        return std::unexpected(step_failed(fmt::format("hand {} to its directory's owner", staging.string()), ec));

    std::optional<fs::path> set_aside;
    if (!target_is_office) {
        // A target that is no office was missing or empty when checked. rmdir refuses a directory
        // with anything in it, so files that arrived since then stop the import instead of being
        // lost.
        if (::rmdir(target.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(step_failed(fmt::format("clear {}", target.string()), last_error()));
    } else {
        const fs::path aside = sibling_path(parent, name, ".before-import-" + stamp);
        if (::rename(target.c_str(), aside.c_str()) != 0)
            return std::unexpected(step_failed(fmt::format("set {} aside", target.string()), last_error()));
        set_aside = aside;
    }
    // Staging and target share a parent, so one rename puts the whole copy in place and the target
    // is not seen half filled.
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        auto ec = last_error();
        if (!set_aside) return std::unexpected(step_failed(fmt::format("move the copy to {}", target.string()), ec));
        // Put the former office back, so the target is as it was.
        if (::rename(set_aside->c_str(), target.c_str()) == 0)
            return std::unexpected(step_failed(fmt::format("move the copy to {}", target.string()), ec));
        // The rollback failed too, so the message gives both locations for putting things right by
        // hand.
        return std::unexpected(CommandError{
            fmt::format("Cannot move the copy to {}: {}. The office that was there is now at {}, and the copy at {}.",
                        target.string(), ec.message(), set_aside->string(), staging.string()),
            kExitFailure});
    }

    if (target_lock) office::release_office_lock(std::move(*target_lock));
    office::release_office_lock(std::move(*source_lock));

    // The swap is final by now; an error from here on concerns the summary alone.
    auto summary = load_office_summary(target);
    if (!summary) return std::unexpected(summary.error());
    fmt::print("{}", render_office_summary(*summary));
    if (set_aside) fmt::print("The office that was there is now at {}.\n", set_aside->string());
    fmt::print("The copy at {} is still there. Do not open it in the Vantry app again, or the two will drift apart.\n",
               source.string());
    std::fflush(stdout);
    return {};
}

}  // namespace vantry_server

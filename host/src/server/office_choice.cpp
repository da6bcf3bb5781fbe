/*
 * Settles which office directory a command acts on and checks directories before they are used.
 * read_register_for_caller looks up the register, going by the sudo caller's home when there is
 * one, choose_office picks from the result in a fixed order, and resolve_command_office joins the
 * two for commands that need just the path. Failures travel back as CommandError values with a
 * message and exit status, or as plain error codes that the caller words itself. The remaining
 * functions classify a directory, vet the backup target and add up file sizes.
 */
#include "server/office_choice.hpp"

#include "office/fsx.hpp"
#include "server/text.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace vantry_server {

namespace fs = std::filesystem;
namespace office = vantry_host::office;

std::string_view office_source_text(OfficeSource source) {
    switch (source) {
        case OfficeSource::NamedByOption: return "named by --office";
        case OfficeSource::LastOpened: return "the office the Vantry app opened last";
        case OfficeSource::AppDataDir: return "the Vantry app's own data directory";
    }
    return "named by --office";
}

std::optional<Account> lookup_account(std::string_view name) {
    // c_str() below stops at the first NUL, so a longer name would be looked up as its shorter
    // beginning.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string n(name);
    std::vector<char> buffer(16384, 0);
    passwd entry{};
    passwd* found = nullptr;
    // The entry's strings live in buffer, so the home path is copied into Account before the
    // buffer goes. An entry too big for it gives ERANGE and counts as not found.
    if (::getpwnam_r(n.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return Account{n, fs::path(found->pw_dir), found->pw_uid, found->pw_gid};
}

std::optional<Account> sudo_caller() {
    if (::geteuid() != 0) return std::nullopt;
    const char* user = std::getenv("SUDO_USER");
    if (user == nullptr) return std::nullopt;
    std::string_view name(user);
    // Root calling sudo is no other account, so the running account's own register is used then.
    if (!is_valid_utf8(name) || name.empty() || name == "root") return std::nullopt;
    return lookup_account(name);
}

office::RegisterLookup read_register_for_caller(std::optional<fs::path> given) {
    if (auto caller = sudo_caller())
        return office::read_office_register(std::move(given), office::desktop_data_dir_of(caller->home));
    return office::read_desktop_register(std::move(given));
}

std::expected<OfficeChoice, CommandError> choose_office(const office::RegisterLookup& lookup) {
    if (lookup.given_office) return OfficeChoice{*lookup.given_office, OfficeSource::NamedByOption};
    // A last-opened id with no matching entry drops through to the data directory, but a matching
    // entry whose directory is gone is an error: falling back there would silently act on another
    // office.
    if (lookup.office_register && lookup.office_register->last_opened_id) {
        const auto& id = *lookup.office_register->last_opened_id;
        for (const auto& entry : lookup.office_register->offices) {
            if (entry.id != id) continue;
            std::error_code ec;
            if (fs::is_directory(entry.path, ec)) return OfficeChoice{entry.path, OfficeSource::LastOpened};
            return std::unexpected(CommandError{
                fmt::format("The office the Vantry app opened last, at {}, is not there. Reconnect "
                            "its drive, or pass --office.",
                            entry.path.string()),
                kExitBadData});
        }
    }
    if (lookup.data_dir) return OfficeChoice{*lookup.data_dir, OfficeSource::AppDataDir};
    return std::unexpected(CommandError{
        "This account has no home directory to look for an office in. Pass --office.", kExitBadData});
}

std::expected<fs::path, CommandError> resolve_command_office(std::optional<fs::path> given) {
    auto choice = choose_office(read_register_for_caller(std::move(given)));
    if (!choice) return std::unexpected(choice.error());
    return choice->dir;
}

std::expected<OfficeDirKind, std::error_code> classify_office_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        // A missing path counts as empty, which lets an import create it.
        if (errno == ENOENT) return OfficeDirKind::Empty;
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (!S_ISDIR(st.st_mode)) return OfficeDirKind::HoldsFiles;
    // stat follows links, so a link to a regular file counts as one.
    auto is_file = [&](const char* name) {
        struct stat f {};
        return ::stat((dir / name).c_str(), &f) == 0 && S_ISREG(f.st_mode);
    };
    if (is_file("office.json")) return OfficeDirKind::Office;
    if (is_file("folders.json")) return OfficeDirKind::FoldersOnly;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(std::error_code(errno, std::system_category()));
    bool any = false;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, and it
        // keeps an old value unless cleared.
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            any = errno != 0;  // an entry that cannot be read is still an entry
            break;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        any = true;
        break;
    }
    ::closedir(d);
    return any ? OfficeDirKind::HoldsFiles : OfficeDirKind::Empty;
}

CommandError describe_office_busy(const std::optional<office::LockHolder>& holder) {
    std::string first = office::to_string(office::LockError::held(holder));
    std::string advice = "Quit Vantry first.";
    if (holder && holder->kind == office::HolderKind::Server)
        advice = fmt::format("Stop the service first: {}.",
                             "sudo /Applications/Vantry.app/Contents/MacOS/vantry-server service stop");
    return CommandError{first + " " + advice, kExitUserAction};
}

std::expected<std::optional<BackupPlan>, CommandError> plan_backups(const ServeArgs& args,
                                                                    const fs::path& office_dir) {
    if (!args.backup_dir) return std::optional<BackupPlan>{};
    const fs::path& dir = *args.backup_dir;
    fs::path backup_canon = office::canonicalize_partial(dir);
    fs::path office_canon = office::canonicalize_partial(office_dir);
    // Compares whole components: the backup directory is inside when the office path is a prefix
    // of it. For office /a/b, both /a/b/c and /a/b itself are inside, while /a/bc and /a are not.
    auto b = backup_canon.begin();
    bool inside = true;
    for (auto o = office_canon.begin(); o != office_canon.end(); ++o, ++b) {
        // A trailing separator shows up as an empty last component.
        if (o->empty() && std::next(o) == office_canon.end()) break;
        if (b == backup_canon.end() || *b != *o) {
            inside = false;
            break;
        }
    }
    if (inside)
        return std::unexpected(CommandError{
            fmt::format("--backup-dir {} is inside the office. Put the backups beside it.", dir.string()),
            kExitBadData});
    // Made only after the check, so a refused directory leaves nothing behind in the office.
    if (auto made = office::create_dir_all(dir); !made)
        return std::unexpected(CommandError{
            fmt::format("Cannot create --backup-dir {}: {}.", dir.string(), made.error().text()),
            kExitBadData});
    return std::optional<BackupPlan>{BackupPlan{dir, args.backup_every, args.backup_keep, args.backup_format}};
}

// Sums file lengths, not allocated blocks, depth first. Whatever cannot be opened or examined adds
// 0 instead of failing, so the total may come out low. lstat keeps links from being followed,
// which also rules out endless loops through them.
std::uint64_t dir_size(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    std::uint64_t total = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        fs::path p = dir / e->d_name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) total += dir_size(p);
        else if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(d);
    return total;
}

}  // namespace vantry_server

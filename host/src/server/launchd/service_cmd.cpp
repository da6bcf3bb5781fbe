/*
 * Installs, controls and reports on the LaunchDaemon that serves one office, turning a parsed
 * service command into file changes and launchctl runs. run_service_command picks the handler;
 * start, stop and restart are one launchctl call behind a root check, while status combines the
 * property list, launchctl's view and a probe of the port. Install settles account, program and
 * office first and refuses bad input before anything is written. After the confirmation it writes
 * the property list, prepares the log directory, unloads an old service and loads the new one, in
 * that order.
 */
#include "server/launchd/service_cmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "office/office.hpp"
#include "server/text.hpp"
#include "office/vantry_data_dir.hpp"

namespace vantry_server::launchd {
namespace {

// Flushing after the line makes it appear at once even when standard output is a pipe, as before
// the health wait in launchd_install, which can last 15 seconds.
void say(std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

// Compares whole path components, so /Users/a/Documents2 does not lie in /Users/a/Documents
// although the text begins alike. Only the spelling counts: nothing is looked up on disk and links
// are not resolved.
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

// The root check comes first, so launchctl does not run without it. The done text is printed only
// after launchctl succeeds; a failure message becomes the command's error with kExitFailure.
CommandResult simple_launchctl(const ServicePlatform& platform, std::vector<std::string> args,
                               std::string_view done) {
    if (auto root = require_root(platform); !root) return root;
    auto run = run_launchctl(platform, args);
    if (!run) return std::unexpected(CommandError{run.error(), kExitFailure});
    say(done);
    return {};
}

// The status lines drawn from `launchctl print`.
struct PrintedState {
    std::optional<std::string> state;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> last_exit;
};

// The first line of each kind wins, so a nested section that repeats a key further down cannot
// replace the value. Lines are trimmed before the match, so indentation does not matter: a tab and
// then "state = running" gives "running". A key that does not occur leaves its field empty.
PrintedState read_printed_state(std::string_view output) {
    PrintedState found;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // Without a final newline the rest is emptied here, which ends the loop; substr(end + 1)
        // with npos would wrap to 0 and read the same line forever.
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (line.starts_with("state = ")) {
            if (!found.state) found.state = std::string(line.substr(8));
        } else if (line.starts_with("pid = ")) {
            if (!found.pid) {
                auto value = parse_u64_plus(line.substr(6));
                // A number that needs more than 32 bits is dropped, not cut down to another id:
                // 4294967296 leaves pid empty where the cast would give 0.
                if (value && *value <= 0xffffffffULL) found.pid = static_cast<std::uint32_t>(*value);
            }
        } else if (line.starts_with("last exit code = ")) {
            if (!found.last_exit) found.last_exit = std::string(line.substr(17));
        }
    }
    return found;
}

}  // namespace

CommandResult require_root(const ServicePlatform& platform) {
    if (platform.effective_uid() != 0)
        return std::unexpected(CommandError{"Run this with sudo.", kExitUserAction});
    return {};
}

CommandResult launchd_start(const ServicePlatform& platform) {
    return simple_launchctl(platform, {"kickstart", std::string(kServiceTarget)}, "Started.");
}

// Without -k, kickstart leaves a running instance alone, so the flag is what makes this differ
// from launchd_start.
CommandResult launchd_restart(const ServicePlatform& platform) {
    return simple_launchctl(platform, {"kickstart", "-k", std::string(kServiceTarget)}, "Restarted.");
}

// Signals the process only; the property list stays on disk and the job stays loaded, unlike after
// launchd_uninstall.
CommandResult launchd_stop(const ServicePlatform& platform) {
    return simple_launchctl(
        platform, {"kill", "SIGTERM", std::string(kServiceTarget)},
        "Stopped. It starts again at the next boot, or with: sudo vantry-server service start");
}

// Unloads the service before removing its list. The bootout result is ignored because it also
// fails when nothing is loaded, and the list has to go in that case too. A missing list counts as
// success, so a second uninstall reports no error.
CommandResult launchd_uninstall(const ServicePlatform& platform) {
    if (auto root = require_root(platform); !root) return root;
    (void)run_launchctl(platform, {"bootout", std::string(kServiceTarget)});
    const auto& plist = platform.property_list;
    if (::unlink(plist.c_str()) == 0) {
        say(fmt::format("Removed {}. The office and the logs stay where they are.", path_text(plist)));
        return {};
    }
    if (errno == ENOENT) {
        say("No service is installed.");
        return {};
    }
    return std::unexpected(CommandError{
        fmt::format("Cannot remove {}: {}.", path_text(plist), std::strerror(errno)), kExitFailure});
}

// Needs no root and returns success even when the service is absent or down, since its findings
// are text for the reader. A list that cannot be opened or is not valid UTF-8 is reported like a
// missing one.
CommandResult launchd_status(const ServicePlatform& platform) {
    std::ifstream file(platform.property_list, std::ios::binary);
    std::ostringstream content;
    if (file) content << file.rdbuf();
    if (!file || file.bad() || !is_valid_utf8(content.str())) {
        say("No service is installed.");
        return {};
    }
    if (auto program = read_service_program(content.str())) {
        struct stat st{};
        // stat follows links, so a link to a regular file counts as present, while a dangling link
        // or a directory is reported as gone.
        if (::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            say(fmt::format(
                "The service names {}, which is gone: Vantry was moved or deleted. Remove the service "
                "with: sudo vantry-server service uninstall",
                *program));
        }
    }
    // The list was found above, so a failed print is taken to mean that the service is installed
    // but not loaded.
    if (auto printed = run_launchctl(platform, {"print", std::string(kServiceTarget)})) {
        auto state = read_printed_state(*printed);
        say(fmt::format("State: {}{}", state.state.value_or("unknown"),
                        state.pid ? fmt::format(" (process {})", *state.pid) : std::string()));
        if (state.last_exit) say(fmt::format("Last exit: {}", *state.last_exit));
    } else {
        say("State: installed, not loaded");
    }
    // The port is probed whatever launchctl said: a process can be running without answering yet.
    // The wait of one second keeps the command short.
    say(fmt::format("Port {}: {}", platform.probe_port,
                    probe_service_health(platform, 1) ? "answering" : "not answering"));
    return {};
}

// launchd_install puts the returned text after "the office is in", so a new place must read well
// there. The comparison is by spelling alone, so an office reached through a link elsewhere is not
// recognised.
std::optional<std::string> protected_place_of(const std::filesystem::path& office,
                                              const std::filesystem::path& home) {
    if (starts_with_path(office, "/Volumes")) return "an external volume";
    for (const char* place : {"Desktop", "Documents", "Downloads"}) {
        if (starts_with_path(office, home / place)) return std::string(place);
    }
    return std::nullopt;
}

// False both when the text is absent and when the program cannot start. The exit status is not
// looked at.
bool command_output_contains(const std::filesystem::path& program, const std::string& argument,
                             std::string_view text) {
    auto run = run_program(program, {argument});
    return run && lossy_utf8(run->out).find(text) != std::string::npos;
}

}  // namespace vantry_server::launchd

namespace vantry_server::launchd {
namespace {

namespace fs = std::filesystem;
namespace office = vantry_host::office;

bool has_control_chars(std::string_view text) {
    // The bytes are read as unsigned because a signed char would make 0xC3, the first byte of many
    // accented letters, negative and so less than 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A path or name that the property list cannot carry faithfully.
bool unfit_for_plist(std::string_view text) { return !is_valid_utf8(text) || has_control_chars(text); }

std::expected<fs::path, CommandError> running_program() {
    std::error_code ec;
    auto path = fs::canonical("/proc/self/exe", ec);
    if (ec) return std::unexpected(CommandError{fmt::format("Cannot find this program: {}.", ec.message()), kExitFailure});
    return path;
}

// The same component test as starts_with_path, used on the program's location: with the root
// /Applications, /Applications/Vantry.app/x passes and /ApplicationsOld/x does not.
bool under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// For messages only. Bytes that are not UTF-8 are replaced, so the result may no longer name the
// file; file calls must keep using the path itself.
std::string display_path(const fs::path& p) { return lossy_utf8(p.native()); }

}  // namespace

// Text made only of letters, digits and the listed signs comes back unchanged. Empty text is
// quoted as '', since otherwise the argument would vanish from the command line.
std::string shell_quote(std::string_view text) {
    bool plain = !text.empty();
    for (char c : text) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos)) {
            plain = false;
            break;
        }
    }
    if (plain) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

// Reads one byte at a time up to the line end, so input after the answer stays unread on the
// descriptor. The prompt has no line end and needs the flush to show before the read blocks.
std::expected<bool, CommandError> confirm_install() {
    fmt::print("Install the service? [y/N] ");
    std::fflush(stdout);
    std::string line;
    for (;;) {
        char c;
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // A closed standard input is treated like end of input: the line stays empty and the
        // answer is no.
        if (n < 0 && errno == EBADF) break;
        if (n < 0)
            return std::unexpected(CommandError{fmt::format("Cannot read the answer: {}.", std::strerror(errno)), kExitFailure});
        // End of input keeps what was read so far, so a "y" without a line end still counts as
        // yes.
        if (n == 0) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    if (!is_valid_utf8(line))
        return std::unexpected(CommandError{"Cannot read the answer: stream did not contain valid UTF-8.", kExitFailure});
    auto answer = trim_unicode_space(line);
    // Trimming has removed the line end, so "yes\n" compares equal to "yes". Other text, "YES" and
    // an empty line included, means no.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

std::expected<void, CommandError> prepare_log_dir(const fs::path& home, const fs::path& log_dir, unsigned uid,
                                                  unsigned gid) {
    auto fail = [&](int err) {
        return std::unexpected(
            CommandError{fmt::format("Cannot create {}: {}.", display_path(log_dir), std::strerror(err)), kExitFailure});
    };
    // The account owns everything below its home and could plant links there:
    // walk down from the home one opened directory at a time, never following one.
    auto rel = log_dir.lexically_relative(home);
    // An empty result means the two paths cannot be related, and a leading ".." means the log
    // directory lies outside the home. Both are refused, since the walk below must start at the
    // home.
    if (rel.empty() || *rel.begin() == "..") return fail(EINVAL);
    int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    for (const auto& part : rel) {
        // The relative path is "." when the log directory is the home itself; there is nothing to
        // descend into.
        if (part == ".") continue;
        // O_NOFOLLOW makes the open fail on a link, and O_DIRECTORY makes it fail on a plain file,
        // so either ends the walk with an error.
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            // EEXIST means something appeared under this name since the failed open. That is
            // accepted here, because the second open applies the same link and directory checks to
            // it.
            if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
                int err = errno;
                ::close(fd);
                return fail(err);
            }
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // errno is saved before close can overwrite it. The parent is closed on success and
        // failure alike, so one descriptor is open at a time.
        int err = errno;
        ::close(fd);
        if (next < 0) return fail(err);
        fd = next;
    }
    // Changing the owner through the descriptor affects the very directory the walk opened, even
    // if its name has been given to something else meanwhile. Only this last directory is handed
    // over.
    int rc = ::fchown(fd, uid, gid);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(err);
    return {};
}

// These are hints, not checks: a tool that cannot run or prints something else just means its note
// is left out.
void print_host_notes(const ServicePlatform& platform) {
    if (command_output_contains(platform.fdesetup, "status", "FileVault is On"))
        say("FileVault is on: after a power cut this Mac waits for someone to unlock it before the service starts.");
    if (command_output_contains(platform.socketfilterfw, "--getglobalstate", "enabled")) {
        std::error_code ec;
        auto self = fs::read_symlink("/proc/self/exe", ec);
        say("The firewall is on. If it blocks the service, allow it with:");
        say(fmt::format("  sudo {} --add {}", platform.socketfilterfw.string(),
                        ec ? std::string("vantry-server") : shell_quote(display_path(self))));
    }
    say("To keep this Mac awake and starting again after a power cut, run:");
    say("  sudo pmset -a sleep 0 womp 1 autorestart 1");
}

// Checks run from account to program to office, and nothing is written until they pass and the
// user agrees. A dry run needs no root and goes through the same account, office and text checks,
// then prints the list instead of installing it.
CommandResult launchd_install(const ServiceInstallArgs& args, const ServicePlatform& platform) {
    if (!args.dry_run && platform.effective_uid() != 0)
        return std::unexpected(CommandError{
            "Run this with sudo. The service is a LaunchDaemon and only root can install one.", kExitUserAction});

    std::optional<Account> account;
    // A name given with --user has no fallback: if it is unknown the command fails. Without one,
    // the sudo caller is tried first and then the USER variable.
    if (args.user) {
        account = platform.lookup_account(*args.user);
        if (!account)
            return std::unexpected(CommandError{fmt::format("There is no account called {}.", *args.user), kExitBadData});
    } else {
        account = platform.sudo_caller();
        if (!account) {
            const char* user = std::getenv("USER");
            if (user && is_valid_utf8(user)) account = platform.lookup_account(user);
        }
        if (!account)
            return std::unexpected(CommandError{"Name the account to serve as with --user.", kExitUserAction});
    }
    // Applies however the account was found, so USER=root or --user root is refused as well.
    if (account->uid == 0)
        return std::unexpected(
            CommandError{"The service does not run as root. Name an account with --user.", kExitUserAction});
    if (unfit_for_plist(account->name))
        return std::unexpected(CommandError{
            fmt::format("The account name {} holds control characters or bytes that are not UTF-8.",
                        lossy_utf8(account->name)),
            kExitBadData});

    auto program = running_program();
    if (!program) return std::unexpected(program.error());
    // macOS can run a downloaded app from a temporary AppTranslocation path, which a service
    // started at a later boot could not rely on.
    if (!under(*program, platform.applications) || program->string().find("/AppTranslocation/") != std::string::npos) {
        auto text = fmt::format("{} is not in {}. Move Vantry to Applications first.", display_path(*program),
                                platform.applications.string());
        if (!args.dry_run) return std::unexpected(CommandError{text, kExitBadData});
        // The note goes to standard error so that the output of a dry run holds nothing but the
        // property list.
        fmt::print(stderr, "Note: {}\n", text);
        std::fflush(stderr);
    }

    const fs::path data_dir = office::desktop_data_dir_of(account->home);
    auto chosen = choose_office(office::read_office_register(args.office, data_dir));
    if (!chosen) return std::unexpected(chosen.error());
    fs::path office_dir = chosen->dir;
    // launchd starts the service in /, where a relative path means something else.
    if (office_dir.is_relative()) {
        std::error_code ec;
        office_dir = fs::absolute(office_dir, ec).lexically_normal();
        // The message uses chosen->dir because office_dir has already been overwritten by the
        // failed conversion.
        if (ec)
            return std::unexpected(
                CommandError{fmt::format("Cannot read {}: {}.", display_path(chosen->dir), ec.message()), kExitBadData});
    }

    auto kind = classify_office_dir(office_dir);
    if (!kind)
        return std::unexpected(
            CommandError{fmt::format("Cannot read {}: {}.", display_path(office_dir), kind.error().message()), kExitBadData});
    if (*kind == OfficeDirKind::HoldsFiles)
        return std::unexpected(CommandError{
            fmt::format("{} holds files and no office. Name an office with --office.", display_path(office_dir)),
            kExitBadData});

    // The create flag is set only for an empty directory. One that holds files but no office was
    // refused above.
    ServiceSpec spec{*program, account->name, office_dir,
                     account->home / "Library" / "Logs" / std::string(kBundleId), *kind == OfficeDirKind::Empty};
    // The account name was checked earlier; these paths are complete only now. A line break in a
    // directory name, for example, stops the command here, before the list is rendered.
    for (const fs::path* p : {&spec.program, &spec.office, &spec.log_dir}) {
        if (unfit_for_plist(p->native()))
            return std::unexpected(CommandError{
                fmt::format("{} holds control characters or bytes that are not UTF-8, which the service cannot be "
                            "given. Rename it first.",
                            display_path(*p)),
                kExitBadData});
    }

    if (args.dry_run) {
        fmt::print("{}", render_property_list(spec));
        std::fflush(stdout);
        return {};
    }

    auto manifest = office::read_office_manifest(office_dir);
    const std::string office_name = manifest ? manifest->name : "a new office";
    say(fmt::format("Vantry Server will serve this office from boot, as {}:\n  {}\n  {}", account->name, office_name,
                    display_path(office_dir)));
    if (auto place = protected_place_of(office_dir, account->home))
        say(fmt::format("Note: the office is in {}, which macOS keeps a service out of. Give vantry-server Full "
                        "Disk Access in System Settings, or move the office.",
                        *place));
    // Answering no is a normal end and returns success; nothing has been changed at this point.
    if (!args.yes) {
        auto yes = confirm_install();
        if (!yes) return std::unexpected(yes.error());
        if (!*yes) {
            say("The service is not installed.");
            return {};
        }
    }

    // If the list or the log directory fails, the command returns before bootout, so a service
    // that is already loaded keeps running.
    if (auto written = write_property_list(platform, spec); !written) return written;
    if (auto made = prepare_log_dir(account->home, spec.log_dir, account->uid, account->gid); !made) return made;
    (void)run_launchctl(platform, {"bootout", std::string(kServiceTarget)});
    // bootstrap refuses a label that is still loaded, which is why bootout runs first. Its failure
    // is ignored since a first install has nothing to unload.
    if (auto loaded = run_launchctl(platform, {"bootstrap", std::string(kDomainTarget), platform.property_list.string()});
        !loaded)
        return std::unexpected(CommandError{loaded.error(), kExitFailure});
    say(fmt::format("Installed {}.", display_path(platform.property_list)));

    auto probe = office::probe_office_lock(office_dir);
    // A lock held by another server does not count, and neither does one whose holder is unknown;
    // both lead to the log hint below if the port stays silent.
    const bool desktop_holds = probe.held && probe.holder && probe.holder->kind != office::HolderKind::Server;
    // An answer on the port outranks the lock state. The command succeeds in all three outcomes,
    // because the service is loaded even if it does not serve yet.
    if (probe_service_health(platform, 15)) {
        say("Serving. Devices on this network open:");
        for (const auto& address : platform.lan_ipv4()) say(fmt::format("  http://{}:{}", address, platform.probe_port));
        say(fmt::format("  http://{}:{}", platform.mdns_host_name, platform.probe_port));
    } else if (desktop_holds) {
        say("The service starts serving when you quit Vantry.");
    } else {
        say(fmt::format("The service has not answered yet. Its log is {}.", display_path(spec.log_dir / kServeLogName)));
    }
    print_host_notes(platform);
    return {};
}

}  // namespace vantry_server::launchd

namespace vantry_server::launchd {

CommandResult run_service_command(const ServiceCommand& command, const ServicePlatform& platform) {
    return std::visit(
        [&platform](const auto& c) -> CommandResult {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ServiceInstallArgs>) return launchd_install(c, platform);
            else if constexpr (std::is_same_v<T, ServiceUninstall>) return launchd_uninstall(platform);
            else if constexpr (std::is_same_v<T, ServiceStatus>) return launchd_status(platform);
            else if constexpr (std::is_same_v<T, ServiceStart>) return launchd_start(platform);
            else if constexpr (std::is_same_v<T, ServiceStop>) return launchd_stop(platform);
            else return launchd_restart(platform);
        },
        command.command);
}

}  // namespace vantry_server::launchd

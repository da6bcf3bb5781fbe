/*
 * Runs the service commands for launchd: each one calls launchctl, prints its outcome as plain
 * lines and returns either success or a CommandError with an exit status. Start, restart and stop
 * share one path that checks for root, runs launchctl and prints a closing line. Uninstall checks
 * for root too but works on the property list itself, while status needs no root and combines the
 * property list, launchctl's report and a health probe. Nothing is kept between calls: what the
 * commands need comes from the ServicePlatform they are given.
 */
#include "server/service_cmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "server/text.hpp"

namespace vantry_server::launchd {
namespace {

// The flush makes each line appear at once even when stdout is a pipe or a file, where stdio would
// hold it back in a block.
void say(std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

// Compares whole path components, not characters, so /Volumes2/a does not count as inside
// /Volumes, while /Volumes itself does. The test is purely lexical: symlinks and ".." are not
// resolved.
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

CommandResult simple_launchctl(const ServicePlatform& platform, std::vector<std::string> args,
                               std::string_view done) {
    // Root is checked before launchctl runs, so a user without it gets the sudo hint and exit
    // status rather than launchctl's own error.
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

// Keeps the first match of each key, so a later line of the same form cannot replace it. Keys are
// matched after trimming, which makes the indentation irrelevant: "pid = 412" is cut after 6
// characters and parsed as 412.
PrintedState read_printed_state(std::string_view output) {
    PrintedState found;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // A last line without a newline leaves an empty view here, which ends the loop after that
        // line.
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (line.starts_with("state = ")) {
            if (!found.state) found.state = std::string(line.substr(8));
        } else if (line.starts_with("pid = ")) {
            if (!found.pid) {
                auto value = parse_u64_plus(line.substr(6));
                // A number above 32 bits is dropped instead of being cut down to a wrong process
                // number.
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

CommandResult launchd_restart(const ServicePlatform& platform) {
    // With -k, launchd kills a running instance before it starts the new one; without it, a
    // running service would be left as it is.
    return simple_launchctl(platform, {"kickstart", "-k", std::string(kServiceTarget)}, "Restarted.");
}

CommandResult launchd_stop(const ServicePlatform& platform) {
    // The signal goes to the running process only. The job stays loaded and its property list
    // stays on disk, which is why the service comes back at the next boot.
    return simple_launchctl(
        platform, {"kill", "SIGTERM", std::string(kServiceTarget)},
        "Stopped. It starts again at the next boot, or with: sudo vantry-server service start");
}

// The result of bootout is ignored because the job may not be loaded at all. Whether the property
// list can be removed alone decides the outcome.
CommandResult launchd_uninstall(const ServicePlatform& platform) {
    if (auto root = require_root(platform); !root) return root;
    (void)run_launchctl(platform, {"bootout", std::string(kServiceTarget)});
    const auto& plist = platform.property_list;
    if (::unlink(plist.c_str()) == 0) {
        say(fmt::format("Removed {}. The office and the logs stay where they are.", path_text(plist)));
        return {};
    }
    // A missing property list is a success, so uninstall can be repeated.
    if (errno == ENOENT) {
        say("No service is installed.");
        return {};
    }
    return std::unexpected(CommandError{
        fmt::format("Cannot remove {}: {}.", path_text(plist), std::strerror(errno)), kExitFailure});
}

CommandResult launchd_status(const ServicePlatform& platform) {
    std::ifstream file(platform.property_list, std::ios::binary);
    std::ostringstream content;
    if (file) content << file.rdbuf();
    // A property list that cannot be read or is not UTF-8 gets the same answer as an absent one.
    if (!file || file.bad() || !is_valid_utf8(content.str())) {
        say("No service is installed.");
        return {};
    }
    if (auto program = read_service_program(content.str())) {
        struct stat st{};
        // A failed stat and anything but a regular file both count as gone. This is only a
        // warning, and the rest of the status still follows.
        if (::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            say(fmt::format(
                "The service names {}, which is gone: Vantry was moved or deleted. Remove the service "
                "with: sudo vantry-server service uninstall",
                *program));
        }
    }
    if (auto printed = run_launchctl(platform, {"print", std::string(kServiceTarget)})) {
        auto state = read_printed_state(*printed);
        say(fmt::format("State: {}{}", state.state.value_or("unknown"),
                        state.pid ? fmt::format(" (process {})", *state.pid) : std::string()));
        if (state.last_exit) say(fmt::format("Last exit: {}", *state.last_exit));
    } else {
        say("State: installed, not loaded");
    }
    // The probe runs whatever launchctl said, since the two answers are independent of each other.
    say(fmt::format("Port {}: {}", platform.probe_port,
                    probe_service_health(platform, 1) ? "answering" : "not answering"));
    return {};
}

std::optional<std::string> protected_place_of(const std::filesystem::path& office,
                                              const std::filesystem::path& home) {
    if (starts_with_path(office, "/Volumes")) return "an external volume";
    for (const char* place : {"Desktop", "Documents", "Downloads"}) {
        // With home /Users/me, the office /Users/me/Documents/office gives "Documents", and so
        // does that folder itself, while /Users/me/Documents2 gives nothing.
        if (starts_with_path(office, home / place)) return std::string(place);
    }
    return std::nullopt;
}

bool command_output_contains(const std::filesystem::path& program, const std::string& argument,
                             std::string_view text) {
    auto run = run_program(program, {argument});
    // A program that cannot be run gives false, the same as output without the text.
    return run && lossy_utf8(run->out).find(text) != std::string::npos;
}

}  // namespace vantry_server::launchd

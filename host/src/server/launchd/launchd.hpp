// The LaunchDaemon that serves one office from boot: its fixed names, the
// property list, launchctl and the health probe shared by the service commands.
//
// Every tool is reached through a `ServicePlatform` value. Production uses the
// compiled-in system paths; only tests build another value, so nothing in the
// environment can point a command that runs as root at a different tool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/command_error.hpp"
#include "server/office_choice.hpp"

namespace vantry_server::launchd {

inline constexpr std::string_view kLabel = "it.vtry.server";
inline constexpr std::string_view kServiceTarget = "system/it.vtry.server";
inline constexpr std::string_view kDomainTarget = "system";
inline constexpr std::string_view kBundleId = "it.vtry.desktop";
inline constexpr std::string_view kServeLogName = "vantry-server.log";
inline constexpr std::string_view kStderrLogName = "vantry-server.stderr.log";
inline constexpr std::uint16_t kProbePort = 3883;

struct ServicePlatform {
    std::filesystem::path launchctl = "/bin/launchctl";
    std::filesystem::path plutil = "/usr/bin/plutil";
    std::filesystem::path fdesetup = "/usr/bin/fdesetup";
    std::filesystem::path socketfilterfw = "/usr/libexec/ApplicationFirewall/socketfilterfw";
    std::filesystem::path property_list = "/Library/LaunchDaemons/it.vtry.server.plist";
    std::filesystem::path applications = "/Applications";
    std::uint16_t probe_port = kProbePort;
    // Owner the property list is given; root in production.
    unsigned owner_uid = 0;
    unsigned owner_gid = 0;
    // Whose rights the commands run with; the process's effective uid.
    unsigned (*effective_uid)() = &default_effective_uid;

    // The account lookups; tests give accounts whose homes are scratch directories.
    std::optional<Account> (*sudo_caller)() = &vantry_server::sudo_caller;
    std::optional<Account> (*lookup_account)(std::string_view) = &vantry_server::lookup_account;

    // What the serving lines print: the LAN addresses and the mDNS host name.
    std::vector<std::string> (*lan_ipv4)() = &default_lan_ipv4;
    std::string mdns_host_name = default_mdns_host_name();

    static unsigned default_effective_uid();
    static std::vector<std::string> default_lan_ipv4();
    static std::string default_mdns_host_name();

    static const ServicePlatform& production();
};

struct ServiceSpec {
    std::filesystem::path program;
    std::string user;
    std::filesystem::path office;
    std::filesystem::path log_dir;
    bool create = false;
};

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;"; nothing else.
std::string xml_escape(std::string_view text);

// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

std::vector<std::string> program_arguments(const ServiceSpec& spec);
std::string render_property_list(const ServiceSpec& spec);

// Renders, then writes a temporary file beside the target with its final mode
// and owner, lints it and only then renames it over the target: a list that
// fails the lint never replaces the installed one.
std::expected<void, CommandError> write_property_list(const ServicePlatform& platform,
                                                      const ServiceSpec& spec);

// The first ProgramArguments string, unescaped.
std::optional<std::string> read_service_program(std::string_view plist_text);

// What a finished child process left.
struct ProcessOutput {
    bool exited = false;  // false: killed by a signal
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the program directly (no shell) with an empty standard input and both
// outputs collected; the error is the system's text when it cannot start.
std::expected<ProcessOutput, std::string> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args);

// launchctl's standard output, or the message that describes its failure.
std::expected<std::string, std::string> run_launchctl(const ServicePlatform& platform,
                                                      const std::vector<std::string>& args);

// True when 127.0.0.1 on the probe port answers a health request with
// "HTTP/1.1 200" before the wait has passed; the first attempt is always made.
bool probe_service_health(const ServicePlatform& platform, unsigned wait_seconds);

}  // namespace vantry_server::launchd

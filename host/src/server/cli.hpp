// The command line of vantry-server: the command tree, the serve options and
// the two value parsers of our own.
#pragma once

#include "server/export_format.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantry_server {

inline constexpr std::string_view kVersion = VANTRY_VERSION;

struct ServeArgs {
    std::optional<std::filesystem::path> office;
    bool create = false;
    bool wait = false;
    std::uint16_t http_port = 3883;
    std::uint16_t ws_port = 8080;
    std::optional<std::filesystem::path> web_root;
    bool no_mdns = false;
    std::optional<std::filesystem::path> log_file;
    bool restart_on_update = false;
    bool print_ready = false;
    std::optional<std::filesystem::path> backup_dir;
    std::chrono::seconds backup_every{86400};
    std::uint32_t backup_keep = 7;
    ExportFormat backup_format = ExportFormat::Markdown;
};

struct OfficeInfoArgs {
    std::optional<std::filesystem::path> office;
};
struct OfficeRenameArgs {
    std::optional<std::filesystem::path> office;
    std::string name;
};
struct OfficeImportArgs {
    std::optional<std::filesystem::path> from;
    std::optional<std::filesystem::path> into;
    bool replace = false;
};
struct OfficeCommand {
    std::variant<OfficeInfoArgs, OfficeRenameArgs, OfficeImportArgs> command;
};

struct ServiceInstallArgs {
    std::optional<std::string> user;
    std::optional<std::filesystem::path> office;
    bool yes = false;
    bool dry_run = false;
};
struct ServiceUninstall {};
struct ServiceStatus {};
struct ServiceStart {};
struct ServiceStop {};
struct ServiceRestart {};
struct ServiceCommand {
    std::variant<ServiceInstallArgs, ServiceUninstall, ServiceStatus, ServiceStart, ServiceStop,
                 ServiceRestart>
        command;
};

using CliCommand = std::variant<ServeArgs, OfficeCommand, ServiceCommand>;

struct Cli {
    std::optional<CliCommand> command;
    ServeArgs serve;  // the serve options given without a command
};

// What the parser says instead of a parse: help, the version or a usage error.
struct CliExit {
    std::string text;  // ends with a line feed
    bool to_stdout = false;
    int status = 2;
};

// Parses the whole argument vector, program name first.
std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// The value parser of --backup-every.
std::expected<std::chrono::seconds, std::string> parse_interval(std::string_view text);
// The value parser of --backup-format.
std::expected<ExportFormat, std::string> parse_export_format(std::string_view text);

}  // namespace vantry_server

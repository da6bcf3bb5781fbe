// The service commands: install, status, start, stop, restart and uninstall.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "server/cli.hpp"
#include "server/command_error.hpp"
#include "server/launchd/launchd.hpp"

namespace vantry_server::launchd {

using CommandResult = std::expected<void, CommandError>;

CommandResult launchd_install(const ServiceInstallArgs& args, const ServicePlatform& platform = ServicePlatform::production());
CommandResult launchd_status(const ServicePlatform& platform = ServicePlatform::production());
CommandResult launchd_start(const ServicePlatform& platform = ServicePlatform::production());
CommandResult launchd_stop(const ServicePlatform& platform = ServicePlatform::production());
CommandResult launchd_restart(const ServicePlatform& platform = ServicePlatform::production());
CommandResult launchd_uninstall(const ServicePlatform& platform = ServicePlatform::production());

// Runs one service command of the command line.
CommandResult run_service_command(const ServiceCommand& command,
                                  const ServicePlatform& platform = ServicePlatform::production());

CommandResult require_root(const ServicePlatform& platform);

// The privacy-protected place that holds the office, if any.
std::optional<std::string> protected_place_of(const std::filesystem::path& office,
                                              const std::filesystem::path& home);

// Asks on the terminal; true for "y", "Y", "yes" and "Yes".
std::expected<bool, CommandError> confirm_install();

// Makes the log directory (no symbolic link followed below the home) and gives
// the opened directory to the account.
std::expected<void, CommandError> prepare_log_dir(const std::filesystem::path& home,
                                                  const std::filesystem::path& log_dir, unsigned uid,
                                                  unsigned gid);

void print_host_notes(const ServicePlatform& platform);

// The text quoted for a POSIX shell when it holds anything but plain characters.
std::string shell_quote(std::string_view text);

// Whether the program's standard output, run with the one argument, holds the text.
bool command_output_contains(const std::filesystem::path& program, const std::string& argument,
                             std::string_view text);

}  // namespace vantry_server::launchd

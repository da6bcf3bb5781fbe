// The window's permission check: a shell command runs only when the table
// grants it to the calling window, for the app's own pages.
#pragma once

#include "app_config.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantry_desktop::config {

// "*" stands for any text, "/" included; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

const PermissionGrant* find_grant(const PermissionTable& table, std::string_view command);

// The grant that lets `window` (from a local page or not) call `command`.
std::expected<const PermissionGrant*, std::string> check_command(const PermissionTable& table,
                                                                  std::string_view command,
                                                                  std::string_view window, bool local);

// Whether the scope admits the address: an allowed entry matches and no denied one does.
bool scope_admits_url(const PermissionTable& table, std::uint64_t scope, std::string_view url);

}  // namespace vantry_desktop::config

// Export on request: the served office written into a directory the person
// chose, as Markdown or JSON, with the report of what was written.
#pragma once

#include "server_state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace app_lib {

// True when `path` is `dir` or lies inside it, both taken in canonical form
// (no ".." left to climb out).
bool path_within(std::string_view dir, std::string_view path);

// The report's JSON, or the error text. Only a directory the directory
// dialog returned, or a path inside it, is written.
std::expected<std::string, std::string> backup_all_folders(ServerState& state, const std::string& format,
                                                           const std::string& target_dir);

}  // namespace app_lib

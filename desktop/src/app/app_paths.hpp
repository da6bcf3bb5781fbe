// Where the app keeps its things: the data directory with the register, the
// log directory, the on-disk front-end, and the office a command line names.
#pragma once

#include "office/vantry_data_dir.hpp"
#include "server_state.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

inline constexpr std::string_view kAppIdentifier = vantry_host::office::kDesktopAppId;

// <home>/Library/Application Support/it.vtry.desktop, else ./vantry-data.
std::filesystem::path app_data_dir(const std::optional<std::filesystem::path>& home);
// <home>/Library/Logs/it.vtry.desktop; none without a home directory.
std::optional<std::filesystem::path> app_log_dir(const std::optional<std::filesystem::path>& home);

// What resolve_web_dir may look at: the shell's resource directory and the
// running executable, either unknown.
struct WebDirFacts {
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> executable;
};

// This process's facts. On Linux the resource directory of an installed
// program is <bin>/../lib/Vantry, where vantry-web is installed.
WebDirFacts current_web_dir_facts();

// The first existing vantry-web of: the resource directory, the executable's
// directory, its parent; else ../.output/public unchecked.
std::filesystem::path resolve_web_dir(const WebDirFacts& facts);
std::filesystem::path resolve_web_dir();

AppPaths make_app_paths(const std::optional<std::filesystem::path>& home, std::filesystem::path web_dir);

// The office a list of raw program arguments (program name first) names.
std::optional<std::filesystem::path> office_argument(const std::vector<std::string>& args);

// A path as text for the front-end: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace app_lib

// The app's commands as the front-end invokes them by name.
#pragma once

#include "shell/shell.hpp"

#include <array>
#include <string_view>

namespace app_lib {

struct ServerState;
class AppHandle;

inline constexpr std::array<std::string_view, 18> kCommandNames{
    "get_host_session", "office_status",      "list_offices",     "switch_office",       "open_office_at",
    "inspect_office_location", "create_office", "rename_office",  "set_office_shade",    "set_office_cabinet",
    "forget_office",    "check_for_update",   "discover_hosts",   "backup_all_folders",  "import_media",
    "import_index_media", "save_media_copy",  "save_manual_pdf",
};

bool is_app_command(std::string_view name);

// Runs one command; called on the command pool, never on the window's loop
// nor on a worker of the host's runtime.
vantry_desktop::shell::CommandResult run_command(ServerState& state, AppHandle& app, std::string_view name,
                                                 const std::string& args_json);
// The same without a window: events and titles go nowhere.
vantry_desktop::shell::CommandResult run_command(ServerState& state, std::string_view name,
                                                 const std::string& args_json);

}  // namespace app_lib

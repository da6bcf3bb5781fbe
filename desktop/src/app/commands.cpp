/*
 * Dispatches a command by name: the name is checked against the fixed list, then offered to the
 * office commands and after them to the switch commands. A dispatcher answers with an empty
 * optional to pass the name on, and anything else is the final result, errors included.
 */
#include "commands.hpp"

#include "app_handle.hpp"
#include "office_commands.hpp"
#include "server_state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace app_lib {

bool is_app_command(std::string_view name) {
    return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

std::optional<std::expected<std::string, std::string>> run_switch_command(ServerState& state, AppHandle& app,
                                                                          std::string_view name,
                                                                          const std::string& args_json);

vantry_desktop::shell::CommandResult run_command(ServerState& state, std::string_view name, const std::string& args) {
    // Lives only for this call, so nothing run from here may keep a reference to it.
    NoWindow none;
    return run_command(state, none, name, args);
}

vantry_desktop::shell::CommandResult run_command(ServerState& state, AppHandle& app, std::string_view name,
                                                 const std::string& args) {
    // A dispatcher sees only listed names, so a new command must also be entered in kCommandNames.
    if (!is_app_command(name)) return std::unexpected(fmt::format("Command {} not found", name));
    if (auto done = run_office_command(state, name, args)) return std::move(*done);
    if (auto done = run_switch_command(state, app, name, args)) return std::move(*done);
    // Every registered command has its dispatcher above; a name that reaches here is none of ours.
    return std::unexpected(fmt::format("Command {} not found", name));
}

}  // namespace app_lib

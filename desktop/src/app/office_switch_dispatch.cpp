// The commands that need the window as well as the shared state.
#include "command_args.hpp"
#include "office_switch_commands.hpp"

#include "export/text.hpp"

namespace app_lib {

// The outer optional is empty when the name is none of these commands, so the caller can tell an
// unknown command from a failed one. The inner value is the JSON answer or an error text.
std::optional<std::expected<std::string, std::string>> run_switch_command(ServerState& state, AppHandle& app,
                                                                          std::string_view name,
                                                                          const std::string& args_json) {
    CommandArgs args(name, args_json);
    auto opened = [](std::expected<OfficeOpened, std::string> r) -> std::expected<std::string, std::string> {
        // A text that names a path reaches the page as valid UTF-8.
        if (!r) return std::unexpected(vantry_host::backup::to_valid_utf8(r.error()));
        return to_json(*r);
    };
    if (name == "create_office") {
        // Arguments are checked one by one before the command runs, so a bad one changes nothing;
        // if both are bad, the error for parentDir is reported.
        auto parent = args.text("parentDir");
        if (!parent) return std::unexpected(parent.error());
        auto office_name = args.text("name");
        if (!office_name) return std::unexpected(office_name.error());
        return opened(create_office(state, app, *parent, *office_name));
    }
    if (name == "open_office_at") {
        auto path = args.text("path");
        if (!path) return std::unexpected(path.error());
        return opened(open_office_at(state, app, *path));
    }
    if (name == "switch_office") {
        auto id = args.text("id");
        if (!id) return std::unexpected(id.error());
        return opened(switch_office(state, app, *id));
    }
    // This answer is already JSON and its only error is a fixed ASCII text, so it skips the
    // conversion in opened.
    if (name == "get_host_session") return get_host_session(state);
    return std::nullopt;
}

}  // namespace app_lib

/*
 * Maps a command name and its JSON arguments to the matching function and turns the outcome into
 * JSON text or an error text. An outer wrapper cleans error texts for the page, and the inner
 * function tries the office commands one by one and hands other names to the media commands. The
 * result has two layers: an empty optional means the name is unknown, while the expected inside
 * tells success from failure.
 */
#include "app_paths.hpp"
#include "command_args.hpp"
#include "location.hpp"
#include "office_commands.hpp"
#include "path_grants.hpp"

#include "export/text.hpp"

#include <nlohmann/json.hpp>

namespace app_lib {

namespace {
using Result = std::expected<std::string, std::string>;

// Dumping through the library adds the quotes and escapes, so the result is a complete JSON value.
std::string json_text(const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string json_opt(const std::optional<std::string>& s) { return s ? json_text(*s) : std::string("null"); }
}  // namespace

std::optional<Result> run_office_command_raw(ServerState& state, std::string_view name, const std::string& args_json);
std::optional<Result> run_media_command(ServerState& state, std::string_view name, const std::string& args_json);

// Texts that name a path may hold bytes that are no UTF-8: the page gets
// them as U+FFFD.
std::optional<Result> run_office_command(ServerState& state, std::string_view name, const std::string& args_json) {
    auto r = run_office_command_raw(state, name, args_json);
    // The first test asks whether the command is known, the second whether it failed. Unknown
    // names and successes pass through unchanged.
    if (r && !*r) return std::unexpected(vantry_host::backup::to_valid_utf8(r->error()));
    return r;
}

std::optional<Result> run_office_command_raw(ServerState& state, std::string_view name, const std::string& args_json) {
    // In the branches below, arguments are read in order and the first bad one ends the command
    // before anything is changed.
    CommandArgs args(name, args_json);
    if (name == "office_status") return office_status(state);
    if (name == "list_offices") {
        auto r = list_offices(state);
        if (!r) return std::unexpected(r.error());
        return to_json(*r);
    }
    if (name == "forget_office") {
        auto id = args.text("id");
        if (!id) return std::unexpected(id.error());
        if (auto r = forget_office(state, *id); !r) return std::unexpected(r.error());
        // A command with no result answers with the JSON value null, which keeps it apart from the
        // empty optional for an unknown name.
        return std::string("null");
    }
    if (name == "set_office_cabinet" || name == "set_office_shade") {
        // The two commands differ just in the argument's key and the setter, so one flag picks
        // both.
        bool cabinet = name == "set_office_cabinet";
        auto id = args.text("id");
        if (!id) return std::unexpected(id.error());
        auto value = args.optional_text(cabinet ? "cabinet" : "shade");
        if (!value) return std::unexpected(value.error());
        auto r = cabinet ? set_office_cabinet(state, *id, *value) : set_office_shade(state, *id, *value);
        if (!r) return std::unexpected(r.error());
        // Returns the value as stored, not as sent: " steel " comes back as "steel" and a blank
        // one as null.
        return json_opt(*r);
    }
    if (name == "rename_office") {
        auto id = args.text("id");
        if (!id) return std::unexpected(id.error());
        auto new_name = args.text("name");
        if (!new_name) return std::unexpected(new_name.error());
        auto r = rename_office(state, *id, *new_name);
        if (!r) return std::unexpected(r.error());
        return json_text(*r);
    }
    if (name == "inspect_office_location") {
        auto parent = args.text("parentDir");
        if (!parent) return std::unexpected(parent.error());
        auto office_name = args.text("name");
        if (!office_name) return std::unexpected(office_name.error());
        auto r = inspect_office_location(state, *parent, *office_name);
        if (!r) return std::unexpected(r.error());
        return to_json(*r);
    }
    if (name == "save_manual_pdf") {
        auto file_name = args.text("fileName");
        if (!file_name) return std::unexpected(file_name.error());
        auto destination = args.text("destination");
        if (!destination) return std::unexpected(destination.error());
        // Tested before the grant is taken, so a bad file name does not touch the grant for the
        // destination.
        if (!is_manual_file_name(*file_name) || file_name->find('\0') != std::string::npos) {
            return std::unexpected(std::string("Not a manual file name."));
        }
        // The destination comes from the page, so it is written to only if a save-file grant
        // exists for that path.
        if (!path_grants().take(*destination, PathGrantKind::SaveFile)) {
            return std::unexpected("Cannot write " + *destination + ": choose the file in the save dialog");
        }
        // Found afresh on every call: the app paths are not needed.
        if (auto r = save_manual_pdf(resolve_web_dir(), *file_name, *destination); !r) return std::unexpected(r.error());
        return std::string("null");
    }
    // Names not matched above go on with their raw arguments; the media commands decide whether
    // the name is known at all.
    return run_media_command(state, name, args_json);
}

}  // namespace app_lib

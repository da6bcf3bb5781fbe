// The media, export, update and discovery commands by name, their arguments
// read in the order the page sends them.
#include "command_args.hpp"
#include "discovery.hpp"
#include "export_request.hpp"
#include "media_copy.hpp"
#include "media_import.hpp"
#include "update_check.hpp"

namespace app_lib {

// An empty result means the name is not one of these commands, so a caller can tell that from a
// command that ran and failed, which gives an error text. Arguments are read one after the other,
// and the first that cannot be read returns its error before the command has touched anything.
std::optional<std::expected<std::string, std::string>> run_media_command(ServerState& state, std::string_view name,
                                                                         const std::string& args_json) {
    CommandArgs args(name, args_json);
    if (name == "import_media") {
        auto folder = args.text("folderId");
        if (!folder) return std::unexpected(folder.error());
        auto path = args.text("filePath");
        if (!path) return std::unexpected(path.error());
        return import_media(state, *folder, *path);
    }
    // Takes no folder id: the file goes to the index instead of a case file.
    if (name == "import_index_media") {
        auto path = args.text("filePath");
        if (!path) return std::unexpected(path.error());
        return import_index_media(state, *path);
    }
    if (name == "save_media_copy") {
        auto media_path = args.text("mediaPath");
        if (!media_path) return std::unexpected(media_path.error());
        auto destination = args.text("destination");
        if (!destination) return std::unexpected(destination.error());
        return save_media_copy(state, *media_path, *destination);
    }
    // The format is passed on as text; backup_all_folders parses it and rejects an unknown one.
    if (name == "backup_all_folders") {
        auto format = args.text("format");
        if (!format) return std::unexpected(format.error());
        auto target = args.text("targetDir");
        if (!target) return std::unexpected(target.error());
        return backup_all_folders(state, *format, *target);
    }
    // Neither this command nor the next reads an argument; the update settings are the defaults,
    // not values from the page.
    if (name == "check_for_update") return check_for_update(default_update_settings());
    if (name == "discover_hosts") return discover_hosts(state);
    return std::nullopt;
}

}  // namespace app_lib

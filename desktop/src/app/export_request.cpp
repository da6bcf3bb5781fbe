/*
 * Checks that an export target lies in a folder granted through the directory dialog, then exports
 * the served office there and returns the report as JSON. The export guard is taken first and held
 * to the return. The served office, the format and the grant are then checked in that order, and
 * the first that fails ends the call with an error text before anything is exported.
 */
#include "export_request.hpp"

#include "path_grants.hpp"

#include "export/export.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <future>

namespace app_lib {

namespace fs = std::filesystem;
namespace office = vantry_host::office;
namespace backup = vantry_host::backup;

// Compares whole components, not characters: for dir /a/b the path /a/b/c passes, while /a/bc
// fails because "b" and "bc" differ. A path equal to dir passes too, since the loop ends with
// dir's components.
bool path_within(std::string_view dir, std::string_view path) {
    if (dir.empty() || path.empty() || dir.find('\0') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos) {
        // System calls end a path at its first NUL, so a path holding one would name a different
        // place than the text compared here.
        return false;
    }
    const fs::path d = office::canonicalize_partial(fs::path(std::string(dir)));
    const fs::path p = office::canonicalize_partial(fs::path(std::string(path)));
    // Two relative paths could match by their text alone, so neither side may be relative.
    if (!d.is_absolute() || !p.is_absolute()) return false;
    for (const auto& c : p) {
        // A ".." still present would let a path that starts with dir's components lead out of it
        // again.
        if (c == "..") return false;
    }
    auto di = d.begin();
    auto pi = p.begin();
    for (; di != d.end(); ++di, ++pi) {
        if (di->empty()) continue;  // a trailing separator
        if (pi == p.end() || *di != *pi) return false;
    }
    return true;
}

std::expected<std::string, std::string> backup_all_folders(ServerState& state, const std::string& format,
                                                           const std::string& target_dir) {
    // No switch while the export reads the office, and one export at a time
    // into one folder.
    auto guard = guard_export(state.office_guard, fs::path(target_dir));
    // Looked up only once the guard is held, so the office found here is the one the export goes
    // on to read.
    auto served = state.host->served.current();
    if (!served) return std::unexpected(std::string("The host has not started yet."));
    auto chosen = backup::parse_export_format(format);
    if (!chosen) return std::unexpected(chosen.error());
    // The page may only write into a folder the person chose in the dialog.
    if (!path_grants().take_if(PathGrantKind::Directory,
                               [&](const std::string& granted) { return path_within(granted, target_dir); })) {
        return std::unexpected("Cannot write " + target_dir + ": choose the folder in the folder dialog");
    }
    backup::ExportOffice office{served->office_dir, served->office_id, served->manifest};
    auto report = vantry_host::wait_on_runtime(state.host->hub->runtime,
                                  backup::export_office(fs::path(target_dir), state.host->hub, office, *chosen));
    // The export has ended by now, with the guard still held as a local of this function.
    if (!report) return std::unexpected(report.error());
    return backup::backup_report_json(*report);
}

}  // namespace app_lib

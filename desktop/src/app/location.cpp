/*
 * Reports on the place where a new office would go. The parent folder and the name give a
 * directory, which is checked on disk for what already lies there, compared with the known office
 * locations for nesting, and searched for folder names of cloud-sync services. Overlaps are found
 * on lists of path components, so separators and "." make no difference. The findings are a report
 * for the page: an overlap or a sync folder is not an error here.
 */
#include "location.hpp"

#include "app_paths.hpp"
#include "host_api.hpp"

#include "export/stem.hpp"
#include "export/text.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>

#include <cerrno>

#include <system_error>

namespace app_lib {

namespace fs = std::filesystem;
namespace office = vantry_host::office;

// An absolute path keeps its root as the first component: "/a//b/" gives "/", "a", "b". A relative
// "a/b" therefore never equals it.
std::vector<std::string> path_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

namespace {

// Works on components so that /data/Office2 does not count as lying inside /data/Office. An empty
// prefix matches everything.
bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
    if (prefix.size() > whole.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (whole[i] != prefix[i]) return false;
    }
    return true;
}

// A missing value becomes JSON null, so its key is still present in the report.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
}  // namespace

std::string to_json(const LocationReport& r) {
    // The ordered type keeps the keys as inserted; the plain json type would sort them.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = r.path;
    j["exists"] = r.exists;
    j["isOffice"] = r.is_office;
    j["notEmpty"] = r.not_empty;
    j["nestedIn"] = opt(r.nested_in);
    j["syncWarning"] = opt(r.sync_warning);
    // Paths may hold bytes that are not UTF-8. The replace handler puts U+FFFD in their place,
    // where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

fs::path new_office_dir(const fs::path& parent_dir, std::string_view name) {
    std::string cleaned = office::clean_office_name(name);
    std::string stem = vantry_host::backup::safe_file_stem(cleaned, "Office");
    return parent_dir / stem;
}

std::vector<fs::path> known_office_locations(const OfficeRegister& reg, const fs::path& data_dir) {
    std::vector<fs::path> out;
    bool has_data_dir = false;
    auto data = path_components(data_dir);
    for (const auto& e : reg.offices) {
        out.push_back(e.path);
        // Compared as written, without resolving links: /a/b/ equals /a/b, but a symbolic link to
        // it counts as another location.
        if (path_components(e.path) == data) has_data_dir = true;
    }
    if (!has_data_dir) out.push_back(data_dir);
    return out;
}

// Finds nesting in both directions: with an office at /a/b, both /a/b/c and /a overlap it. The
// first location that overlaps is returned, in canonical form.
std::optional<fs::path> find_overlapping_office(const fs::path& path, const std::vector<fs::path>& locations) {
    auto target = path_components(office::canonicalize_partial(path));
    for (const auto& loc : locations) {
        fs::path canon = office::canonicalize_partial(loc);
        auto c = path_components(canon);
        // The same directory is not nesting, so choosing a known office's own place reports no
        // overlap.
        if (c == target) continue;
        if (starts_with(target, c) || starts_with(c, target)) return canon;
    }
    return std::nullopt;
}

// Walks the canonical path from the root and returns at the first name that matches, ignoring
// ASCII case. A folder "OneDrive - Work" matches by its prefix.
std::optional<std::string> cloud_sync_provider(const fs::path& path) {
    fs::path canon = office::canonicalize_partial(path);
    bool library_seen = false;
    for (const auto& c : canon) {
        const std::string& raw = c.native();
        if (raw.empty() || raw == "/" || raw == "." || raw == "..") continue;
        std::string t = vantry_host::backup::ascii_lower(path_text(c));
        if (t == "library") {
            // "Mobile Documents" counts only below a "Library" folder, as in
            // /Users/x/Library/Mobile Documents; a folder of that name elsewhere is passed over.
            library_seen = true;
            continue;
        }
        if (t == "dropbox") return "Dropbox";
        if (t.starts_with("onedrive")) return "OneDrive";
        if (t == "mobile documents" && library_seen) return "iCloud Drive";
        if (t == "my drive" || t == "googledrive" || t == "google drive") return "Google Drive";
        if (t == "icloud drive" || t.starts_with("com~apple~clouddocs")) return "iCloud Drive";
    }
    return std::nullopt;
}

bool dir_has_entries(const fs::path& path) {
    DIR* dir = ::opendir(path.c_str());
    // A path that cannot be opened, a missing one included, counts as having no entries.
    if (!dir) return false;
    bool any = false;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before the loop.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        any = true;
        break;
    }
    // An error while listing counts as something being there.
    if (!any && errno != 0) any = true;
    ::closedir(dir);
    return any;
}

std::expected<LocationReport, std::string> inspect_office_location(ServerState& state, const std::string& parent_dir,
                                                                   const std::string& name) {
    fs::path dir = new_office_dir(parent_dir, name);
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(std::string("The host has not started yet."));
    auto locations = known_office_locations(load_office_register(paths->register_path), paths->data_dir);
    LocationReport r;
    r.path = path_text(dir);
    // With an error code the status calls do not throw; a path that is missing simply reads as
    // false.
    std::error_code ec;
    r.exists = fs::exists(fs::status(dir, ec));
    r.is_office = fs::is_regular_file(fs::status(office::office_json_path(dir), ec));
    r.not_empty = dir_has_entries(dir);
    if (auto nested = find_overlapping_office(dir, locations)) r.nested_in = path_text(*nested);
    r.sync_warning = cloud_sync_provider(dir);
    return r;
}

}  // namespace app_lib

/*
 * Works out the app's directories from the home directory, the running executable and the command
 * line. Facts about the process are gathered apart from the choice of the front-end directory, so
 * that choice can be made from any given facts. Lookups on disk use the error-code forms, and a
 * failed one moves on to the next candidate or a fallback.
 */
#include "app_paths.hpp"

#include "export/text.hpp"

#include <unistd.h>

#include <climits>
#include <system_error>

namespace app_lib {

namespace fs = std::filesystem;

fs::path app_data_dir(const std::optional<fs::path>& home) {
    if (!home || home->empty()) return fs::path("./vantry-data");
    return vantry_host::office::desktop_data_dir_of(*home);
}

std::optional<fs::path> app_log_dir(const std::optional<fs::path>& home) {
    if (!home || home->empty()) return std::nullopt;
    return *home / "Library" / "Logs" / std::string(kAppIdentifier);
}

namespace {
std::optional<fs::path> executable_path() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

// A link whose target is gone counts as missing.
bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}
}  // namespace

WebDirFacts current_web_dir_facts() {
    WebDirFacts facts;
    facts.executable = executable_path();
    if (facts.executable && facts.executable->has_parent_path()) {
        // Two steps up from the file: /usr/bin/vantry gives /usr/lib/Vantry.
        facts.resource_dir = facts.executable->parent_path().parent_path() / "lib" / "Vantry";
    }
    return facts;
}

fs::path resolve_web_dir(const WebDirFacts& facts) {
    if (facts.resource_dir) {
        auto c = *facts.resource_dir / "vantry-web";
        if (exists_following_links(c)) return c;
    }
    if (facts.executable && facts.executable->has_parent_path()) {
        auto dir = facts.executable->parent_path();
        auto beside = dir / "vantry-web";
        if (exists_following_links(beside)) return beside;
        // The second test stops at the root, whose parent is itself.
        if (dir.has_parent_path() && dir.parent_path() != dir) {
            auto above = dir.parent_path() / "vantry-web";
            if (exists_following_links(above)) return above;
        }
    }
    return fs::path("../.output/public");
}

fs::path resolve_web_dir() { return resolve_web_dir(current_web_dir_facts()); }

AppPaths make_app_paths(const std::optional<fs::path>& home, fs::path web_dir) {
    AppPaths paths;
    paths.data_dir = app_data_dir(home);
    paths.register_path = paths.data_dir / vantry_host::office::kRegisterFile;
    paths.web_dir = std::move(web_dir);
    return paths;
}

// The first argument that settles the matter wins, so {"app", "-v", "/srv/a"} gives /srv/a if that
// directory exists. Paths given through --office are returned without looking at the disk.
std::optional<fs::path> office_argument(const std::vector<std::string>& args) {
    using vantry_host::backup::is_valid_utf8;
    constexpr std::string_view kEq = "--office=";
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool utf8 = is_valid_utf8(a);
        if (utf8 && a.starts_with(kEq)) return fs::path(a.substr(kEq.size()));
        if (a == "--office") {
            // The next argument is taken as it stands, even if it starts with a dash.
            if (i + 1 < args.size()) return fs::path(args[i + 1]);
            return std::nullopt;
        }
        // Other options are skipped alone; a value following one is examined as an argument of its
        // own.
        if (utf8 && a.starts_with("-")) continue;
        if (a.empty()) continue;
        std::error_code ec;
        if (fs::is_directory(fs::status(a, ec))) return fs::path(a);
    }
    return std::nullopt;
}

std::string path_text(const fs::path& path) { return vantry_host::backup::to_valid_utf8(path.native()); }

}  // namespace app_lib

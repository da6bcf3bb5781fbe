/*
 * Lists the registered offices, edits one manifest field, takes an office off the register and
 * copies a manual PDF to a chosen place. The three setters clean and check their value, then share
 * edit_manifest, which finds the office by id in the register, rewrites its office.json under a
 * per-directory lock and then brings the served handle in line if that office is the one open.
 * Listing combines the register, the directories on disk and the served id, and turns a bad
 * directory or manifest into a marked entry instead of failing the whole list.
 */
#include "office_commands.hpp"

#include "app_paths.hpp"
#include "host_api.hpp"
#include "location.hpp"
#include "office_switch_commands.hpp"
#include "register.hpp"

#include "export/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace app_lib {

namespace fs = std::filesystem;
namespace office = vantry_host::office;

namespace {
constexpr std::string_view kHostNotStarted = "The host has not started yet.";

// An empty optional becomes JSON null, so the key stays in the object and the page can tell "none"
// from a missing field.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// One lock per office directory, so two edits of one office.json never
// lose each other's change.
std::shared_ptr<std::mutex> manifest_edit_lock(const fs::path& dir) {
    // The static mutex guards the map alone and is held just for the lookup. Slots are not erased,
    // so callers for one directory get the same mutex for the life of the process.
    static std::mutex m;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    // The canonical form is the key, so two spellings of one directory share a lock. It is worked
    // out before the map is locked, which keeps file system work outside that lock.
    std::string key = office::canonicalize_partial(dir).native();
    std::lock_guard lock(m);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

std::string trimmed(const std::string& s) { return std::string(vantry_host::backup::trim_unicode(s)); }

enum class Field { Name, Shade, Cabinet };

// Changes one field on disk first and in memory second. An unknown id, an unreadable manifest or a
// failed write returns early, so the served copy never shows a change that was not stored.
std::expected<void, std::string> edit_manifest(ServerState& state, const std::string& id, Field field,
                                               const std::optional<std::string>& value) {
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(std::string(kHostNotStarted));
    auto reg = load_office_register(paths->register_path);
    const OfficeEntry* entry = find_register_entry(reg, id);
    if (!entry) return std::unexpected(office::to_string(office::OpenError::not_registered()));
    auto apply = [&](office::OfficeManifest& m) {
        switch (field) {
            // Name needs a value: rename_office, the one caller that uses it, passes a string. For
            // shade and cabinet an empty optional is valid and clears the field.
            case Field::Name: m.name = *value; break;
            case Field::Shade: m.shade = value; break;
            case Field::Cabinet: m.cabinet = value; break;
        }
    };
    {
        // The shared pointer is declared before the guard, so the mutex outlives the lock on it.
        // The block ends before state.served is locked, so the two locks are not held together.
        auto edit_lock = manifest_edit_lock(entry->path);
        std::lock_guard guard(*edit_lock);
        // Read inside the lock, so the edit builds on the last finished write and keeps the fields
        // another edit has just changed.
        auto manifest = office::read_office_manifest(entry->path);
        if (!manifest) return std::unexpected(office::to_string(manifest.error()));
        apply(*manifest);
        if (auto w = office::write_office_manifest(entry->path, *manifest); !w) {
            return std::unexpected(fmt::format("Cannot write office.json: {}", w.error().text()));
        }
    }
    // The read guard keeps the served handle in place while its manifest is edited, and the
    // manifest's own mutex shuts out its readers. If another office is served, the disk edit is
    // all that is needed.
    auto served = state.served.lock().read_blocking();
    if (auto& handle = state.served.get(); handle && handle->id() == id) {
        std::unique_lock write(handle->manifest()->mutex);
        apply(handle->manifest()->manifest);
    }
    return {};
}

// Missing and blank input both become "no value", which edit_manifest stores as a cleared field;
// other text comes back trimmed.
std::optional<std::string> blank_is_none(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string t = trimmed(*v);
    if (t.empty()) return std::nullopt;
    return t;
}
}  // namespace

std::string to_json(const OfficeListing& listing) {
    nlohmann::ordered_json offices = nlohmann::ordered_json::array();
    for (const auto& e : listing.offices) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["id"] = e.id;
        j["name"] = e.name;
        j["path"] = e.path;
        j["lastOpenedAt"] = e.last_opened_at;
        j["open"] = e.open;
        j["missing"] = e.missing;
        j["problem"] = opt(e.problem);
        j["syncWarning"] = opt(e.sync_warning);
        j["shade"] = opt(e.shade);
        j["cabinet"] = opt(e.cabinet);
        offices.push_back(std::move(j));
    }
    nlohmann::ordered_json top = nlohmann::ordered_json::object();
    top["offices"] = std::move(offices);
    top["openId"] = opt(listing.open_id);
    // With the replace handler, bytes that are not UTF-8 come out as U+FFFD; the library's default
    // handler would throw on them.
    return top.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string fallback_office_name(const fs::path& path) {
    std::vector<std::string> comps;
    bool first = true;
    for (const auto& c : path) {
        const std::string& s = c.native();
        // A trailing slash gives an empty last component. Without this skip, "/srv/offices/" would
        // yield an empty name instead of "offices".
        if (s.empty()) continue;
        // A later "." is dropped, so "a/." gives "a". A leading one is kept, so "./" ends with "."
        // as its last component and falls through to the whole path.
        if (s == "." && !first) continue;
        comps.push_back(s);
        first = false;
    }
    if (!comps.empty()) {
        const std::string& last = comps.back();
        if (last != "/" && last != "." && last != "..") return path_text(fs::path(last));
    }
    return path_text(path);
}

// The lock is released on return, so the answer is a snapshot: a switch may change the served
// office right after it.
std::optional<std::string> served_office_id(ServerState& state) {
    auto guard = state.served.lock().read_blocking();
    if (auto& handle = state.served.get()) return handle->id();
    return std::nullopt;
}

std::expected<std::string, std::string> office_status(ServerState& state) { return office_status_json(state); }

std::expected<OfficeListing, std::string> list_offices(ServerState& state) {
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(std::string(kHostNotStarted));
    auto reg = load_office_register(paths->register_path);
    OfficeListing listing;
    // Read once before the loop, so the open flags and openId in one listing agree even if a
    // switch happens meanwhile.
    listing.open_id = served_office_id(state);
    for (const auto& e : reg.offices) {
        OfficeListEntry out;
        out.id = e.id;
        out.path = path_text(e.path);
        out.last_opened_at = e.last_opened_at;
        out.open = listing.open_id && *listing.open_id == e.id;
        // The error_code form does not throw on a file system error. A path that cannot be
        // checked, or that is a plain file, counts as missing.
        std::error_code ec;
        auto st = fs::status(e.path, ec);
        if (ec || !fs::is_directory(st)) {
            out.missing = true;
            out.name = fallback_office_name(e.path);
        } else if (auto m = office::read_office_manifest(e.path)) {
            out.name = m->name;
            out.shade = m->shade;
            out.cabinet = m->cabinet;
        } else {
            // An existing directory with an unreadable manifest is reported as a problem and not
            // as missing. Its name then comes from the path.
            out.problem = vantry_host::backup::to_valid_utf8(office::to_string(m.error()));
            out.name = fallback_office_name(e.path);
        }
        out.sync_warning = cloud_sync_provider(e.path);
        listing.offices.push_back(std::move(out));
    }
    return listing;
}

std::expected<std::optional<std::string>, std::string> set_office_cabinet(ServerState& state, const std::string& id,
                                                                          std::optional<std::string> cabinet) {
    auto value = blank_is_none(cabinet);
    // Compared after trimming, so " steel " is stored as "steel", while "Steel" is refused. No
    // value skips the test and clears the pattern.
    if (value && *value != "catalog" && *value != "steel" && *value != "shelf") {
        return std::unexpected(std::string("A cabinet pattern is catalog, steel or shelf."));
    }
    if (auto r = edit_manifest(state, id, Field::Cabinet, value); !r) return std::unexpected(r.error());
    return value;
}

std::expected<std::optional<std::string>, std::string> set_office_shade(ServerState& state, const std::string& id,
                                                                        std::optional<std::string> shade) {
    auto value = blank_is_none(shade);
    if (value) {
        // One to 32 bytes of a to z; blank input was already turned into "none". "Oak" fails on
        // its capital and "dark-red" on its hyphen.
        bool ok = value->size() <= 32;
        for (char c : *value) ok = ok && c >= 'a' && c <= 'z';
        if (!ok) return std::unexpected(std::string("A shade is a short lowercase name."));
    }
    if (auto r = edit_manifest(state, id, Field::Shade, value); !r) return std::unexpected(r.error());
    return value;
}

std::expected<std::string, std::string> rename_office(ServerState& state, const std::string& id,
                                                      const std::string& name) {
    std::string cleaned = office::clean_office_name(name);
    if (auto r = edit_manifest(state, id, Field::Name, cleaned); !r) return std::unexpected(r.error());
    return cleaned;
}

std::expected<void, std::string> forget_office(ServerState& state, const std::string& id) {
    // The served office has to stay in the register, because edit_manifest finds offices there and
    // would refuse edits to the open one.
    if (auto served = served_office_id(state); served && *served == id) {
        return std::unexpected(std::string("Close this office before taking it off the list."));
    }
    return update_office_register(state, [&](OfficeRegister& reg) {
        std::erase_if(reg.offices, [&](const OfficeEntry& e) { return e.id == id; });
        // Otherwise last_opened_id would name an entry that is no longer in the list.
        if (reg.last_opened_id && *reg.last_opened_id == id) reg.last_opened_id.reset();
    });
}

// Counts components as fallback_office_name does. "guide.pdf" has one and passes; "a/guide.pdf",
// "../guide.pdf", "./guide.pdf" and "/guide.pdf" have two and fail. The ending is case-sensitive,
// and ".pdf" alone passes with its four bytes.
bool is_manual_file_name(const std::string& file_name) {
    std::size_t count = 0;
    bool first = true;
    for (const auto& c : fs::path(file_name)) {
        const std::string& s = c.native();
        if (s.empty()) continue;
        if (s == "." && !first) continue;
        ++count;
        first = false;
    }
    return count == 1 && file_name.size() >= 4 && file_name.ends_with(".pdf");
}

std::expected<void, std::string> save_manual_pdf(const fs::path& web_dir, const std::string& file_name,
                                                 const std::string& destination) {
    // A NUL is refused because system calls end a path there, so the file opened would not be the
    // name that was checked.
    if (file_name.find('\0') != std::string::npos || !is_manual_file_name(file_name)) return std::unexpected(std::string("Not a manual file name."));
    fs::path source = web_dir / "manual" / file_name;
    std::error_code ec;
    // Reported as an invalid argument for the same reason: the copy would otherwise go to the part
    // before the NUL.
    if (destination.find('\0') != std::string::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
    } else {
        fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return std::unexpected(fmt::format("Cannot write {}: {}", destination, ec.message()));
    return {};
}

}  // namespace app_lib

/*
 * Loads the office register from disk, edits it in memory and writes it back as JSON. Loading
 * always yields a usable register, empty if need be, and a separate flag tells whether the file on
 * disk still holds something unread. Changes to the stored list go through update_office_register,
 * which holds one process-wide mutex from load to write and moves a damaged file aside first.
 * Plain loading takes no lock.
 */
#include "register.hpp"

#include "host_api.hpp"
#include "log/log.hpp"

#include "export/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <system_error>

namespace app_lib {

namespace fs = std::filesystem;
namespace office = vantry_host::office;
namespace vlog = vantry_host::log;

namespace {
constexpr std::string_view kHostNotStarted = "The host has not started yet.";

std::mutex& register_mutex() {
    static std::mutex m;
    return m;
}

std::string write_error(std::string_view why) { return fmt::format("Cannot write the office register: {}", why); }
}  // namespace

OfficeRegister empty_office_register() {
    OfficeRegister r;
    r.version = 1;
    return r;
}

fs::path register_quarantine_path(const fs::path& register_path) {
    fs::path bad = register_path;
    // Only the last extension is swapped: offices.json loses ".json" and gains ".json.bad".
    bad.replace_extension("json.bad");
    return bad;
}

RegisterLoad load_office_register_checked(const fs::path& register_path) {
    RegisterLoad out{empty_office_register(), false};
    auto bytes = office::read_file(register_path);
    if (!bytes) {
        // A missing file is the normal state before the first write, so it gives an empty register
        // and no damage.
        if (bytes.error().is_not_found()) return out;
        vlog::error(kRegisterLogTarget, "Cannot read {}: {}", register_path.string(), bytes.error().text());
        out.damaged = true;
        return out;
    }
    auto parsed = office::parse_office_register(*bytes);
    if (parsed) {
        out.office_register = std::move(*parsed);
        return out;
    }
    // A text that ends early is left in place and only flagged, unlike other parse errors, which
    // move the file at once. Moving it is left to update_office_register, just before a write.
    if (parsed.error().kind == vantry_host::json::ErrorKind::Eof) {
        vlog::error(kRegisterLogTarget, "Cannot read {}: {}", register_path.string(), parsed.error().text());
        out.damaged = true;
        return out;
    }
    fs::path bad = register_quarantine_path(register_path);
    vlog::error(kRegisterLogTarget, "{} does not parse ({}); moved to {}", register_path.string(),
                parsed.error().text(), bad.string());
    std::error_code ec;
    fs::rename(register_path, bad, ec);
    // Still in place: the next write must not replace it unseen.
    if (ec) out.damaged = true;
    return out;
}

// Drops the damaged flag, so an empty result may also mean an unreadable file. Use it for reading;
// a change belongs in update_office_register.
OfficeRegister load_office_register(const fs::path& register_path) {
    return load_office_register_checked(register_path).office_register;
}

const OfficeEntry* find_register_entry(const OfficeRegister& reg, std::string_view id) {
    for (const auto& e : reg.offices) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// A known id keeps its place in the list and gets the new path and time, so an office that moved
// does not appear twice. An unknown id goes to the end. Either way it becomes the last opened.
void upsert_register_entry(OfficeRegister& reg, std::string_view id, const fs::path& dir) {
    std::uint64_t now = office::wall_clock_millis();
    bool found = false;
    for (auto& e : reg.offices) {
        if (e.id == id) {
            e.path = dir;
            e.last_opened_at = now;
            found = true;
            break;
        }
    }
    if (!found) reg.offices.push_back(OfficeEntry{std::string(id), dir, now});
    reg.last_opened_id = std::string(id);
}

// Text that is not UTF-8 is refused before dump, which would otherwise throw. Replacing the bad
// bytes instead would store a path that names another directory.
std::expected<std::string, std::string> render_office_register(const OfficeRegister& reg) {
    using vantry_host::backup::is_valid_utf8;
    nlohmann::ordered_json top = nlohmann::ordered_json::object();
    top["version"] = reg.version;
    if (reg.last_opened_id) {
        if (!is_valid_utf8(*reg.last_opened_id)) return std::unexpected("id contains invalid UTF-8 characters");
        top["lastOpenedId"] = *reg.last_opened_id;
    } else {
        // The key is written even without a value, as null, so the file has the same keys each
        // time.
        top["lastOpenedId"] = nullptr;
    }
    auto offices = nlohmann::ordered_json::array();
    for (const auto& e : reg.offices) {
        if (!is_valid_utf8(e.path.native())) return std::unexpected("path contains invalid UTF-8 characters");
        if (!is_valid_utf8(e.id)) return std::unexpected("id contains invalid UTF-8 characters");
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["id"] = e.id;
        entry["path"] = e.path.native();
        entry["lastOpenedAt"] = e.last_opened_at;
        offices.push_back(std::move(entry));
    }
    top["offices"] = std::move(offices);
    return top.dump(2);
}

namespace {
std::expected<void, std::string> write_register_to(const fs::path& register_path, const OfficeRegister& reg) {
    if (register_path.has_parent_path()) {
        if (auto made = office::create_dir_all(register_path.parent_path()); !made) {
            return std::unexpected(write_error(made.error().text()));
        }
    }
    auto bytes = render_office_register(reg);
    if (!bytes) return std::unexpected(write_error(bytes.error()));
    if (auto w = office::write_atomic(register_path, *bytes); !w) return std::unexpected(write_error(w.error().text()));
    return {};
}
}  // namespace

// Replaces the whole stored list with reg without looking at the file. The lock covers only the
// write, so reg must not rest on an older load that others may have changed since.
std::expected<void, std::string> write_office_register(ServerState& state, const OfficeRegister& reg) {
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(std::string(kHostNotStarted));
    std::lock_guard lock(register_mutex());
    return write_register_to(paths->register_path, reg);
}

std::expected<void, std::string> update_office_register(ServerState& state,
                                                        const std::function<void(OfficeRegister&)>& change) {
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(std::string(kHostNotStarted));
    // The mutex is not recursive and stays held while change runs, so change must not call this
    // function or write_office_register; it would wait for itself.
    std::lock_guard lock(register_mutex());
    auto load = load_office_register_checked(paths->register_path);
    if (load.damaged) {
        fs::path bad = register_quarantine_path(paths->register_path);
        std::error_code ec;
        // If the file cannot be moved, the update ends here: change is not called and the old file
        // stays as it was. After a successful move, change starts from an empty register.
        fs::rename(paths->register_path, bad, ec);
        if (ec) return std::unexpected(write_error(ec.message()));
        vlog::error(kRegisterLogTarget, "{} could not be read; moved to {} before writing a new one",
                    paths->register_path.string(), bad.string());
    }
    change(load.office_register);
    return write_register_to(paths->register_path, load.office_register);
}

}  // namespace app_lib

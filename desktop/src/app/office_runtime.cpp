/*
 * Opens an office, starts the host on it and replaces the one served before, at start-up or on a
 * person's choice. Both routes end in switch_to_office, which holds the switch lock throughout,
 * opens the new office before it stops the old one, and brings the old one back if the new host
 * does not start. At start-up, run_office_runtime tries the given path, then the registered
 * offices, then the data directory, and stops early if a process on this machine holds one or a
 * person has chosen meanwhile.
 */
#include "office_runtime.hpp"

#include "app_paths.hpp"
#include "host_api.hpp"
#include "location.hpp"
#include "register.hpp"

#include "log/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace app_lib {

namespace fs = std::filesystem;
namespace office = vantry_host::office;
namespace host = vantry_host::host;
namespace vlog = vantry_host::log;

namespace {
constexpr std::string_view kHostNotStarted = "The host has not started yet.";
constexpr std::string_view kChosenMeanwhile = "An office was chosen meanwhile.";

std::string compact(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps a held lock as its own kind with the holder's details, which holder_on_this_machine needs
// later. Other failures are flattened to text.
SwitchError from_open_error(const office::OpenError& e, const fs::path& canonical) {
    if (e.kind == office::OpenError::Kind::NoManifest) {
        return SwitchError::text(fmt::format("{} is not an office.", path_text(canonical)));
    }
    if (e.is_held()) return SwitchError::held(e.lock.holder);
    return SwitchError::text(office::to_string(e));
}

// The previous office is gone and the new one did not start: bring the
// previous one back, or serve nothing.
void reopen_previous(ServerState& state, AppHandle& app, const fs::path& previous) {
    vlog::error(kRuntimeTarget, "Reopening {} after a failed switch", previous.string());
    // Opened anew from its path, because the switch has already dropped the old handle.
    auto reopened = office::open_office_dir(previous);
    std::string failure;
    if (!reopened) {
        failure = office::to_string(reopened.error());
    } else if (auto ports = start_office_host(state, *reopened); !ports) {
        failure = ports.error();
    } else {
        // Info and id are taken before the handle is moved into state.served; afterwards it can no
        // longer be asked.
        OfficeOpened info = office_opened_info(*reopened);
        std::string id = reopened->id();
        {
            auto w = state.served.lock().write_blocking();
            state.served.get() = std::move(*reopened);
        }
        vlog::info(kRuntimeTarget, "Office {} reopened on port {}", id, ports->first);
        emit_office_opened(app, info);
        return;
    }
    // state.served stays empty here. The caller still returns the error of the new office, so this
    // second failure shows only in the log.
    vlog::error(kRuntimeTarget, "Could not reopen the previous office: {}", failure);
}
}  // namespace

std::string to_json(const OfficeOpened& o) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = o.id;
    j["name"] = o.name;
    j["path"] = o.path;
    return compact(j);
}

SwitchError SwitchError::text(std::string message) { return SwitchError{Kind::Message, std::move(message), {}}; }
SwitchError SwitchError::held(std::optional<office::LockHolder> holder) {
    return SwitchError{Kind::Held, {}, std::move(holder)};
}
SwitchError SwitchError::chosen_meanwhile() { return SwitchError{Kind::ChosenMeanwhile, {}, {}}; }
std::string SwitchError::to_string() const {
    if (kind == Kind::Message) return message;
    if (kind == Kind::ChosenMeanwhile) return std::string(kChosenMeanwhile);
    return office::to_string(office::LockError::held(holder));
}

bool same_dir(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

OfficeOpened office_opened_info(const office::OfficeHandle& h) {
    return OfficeOpened{h.id(), office::snapshot_office_manifest(h).name, path_text(h.dir())};
}

void emit_office_opened(AppHandle& app, const OfficeOpened& opened) {
    app.emit(std::string(kOfficeOpenedEvent), to_json(opened));
}

// The name appears from the second registered office on: with one the title is "Vantry", with two
// it is "Vantry: " and the office's name.
std::string main_window_title(const std::string& office_name, std::size_t registered) {
    return registered <= 1 ? std::string("Vantry") : "Vantry: " + office_name;
}

void set_main_window_title(AppHandle& app, const std::string& office_name, std::size_t registered) {
    app.set_main_title(main_window_title(office_name, registered));
}

// Returns the http and board ports that the started host reports, in that order. The handle stays
// with the caller, who moves it into state.served on success.
std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> start_office_host(ServerState& state,
                                                                                      office::OfficeHandle& h) {
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(std::string(kHostNotStarted));
    auto started = host::start_host_blocking(paths->web_dir, *state.host, h, state.http_port, state.board_port, false);
    if (!started) {
        const auto& e = started.error();
        switch (e.kind) {
            case host::HostStartError::Kind::Prepare:
                return std::unexpected(fmt::format("Cannot prepare {}: {}", e.path.string(), e.error));
            case host::HostStartError::Kind::BoardServer:
                return std::unexpected(fmt::format("Cannot start the board server: {}", e.error));
            default: return std::unexpected(fmt::format("Cannot start the host: {}", e.error));
        }
    }
    // The lock's holder record gains the kind and the real port, so another process that finds the
    // lock taken can tell who serves the office and on which port.
    office::LockHolder holder = h.lock().holder();
    holder.kind = office::HolderKind::Desktop;
    holder.http_port = started->http_port;
    (void)office::write_lock_holder(h.lock(), holder);
    return std::pair{started->http_port, started->board_port};
}

// Order matters: check for a person's choice, return early if the office is already served, open
// the new one, shut out exports, stop the old host, start the new one, publish it, then update
// register, title and page.
SwitchResult switch_to_office(ServerState& state, AppHandle& app, const fs::path& path,
                              std::optional<std::string> new_name, SwitchBy by) {
    auto switching = state.switch_lock.write_blocking();
    // The person chose an office while the runtime was on its way: theirs stays.
    if (by == SwitchBy::Runtime && state.office_chosen) {
        // The runtime gets the office already served as a success. With none served, it gets
        // ChosenMeanwhile and stops trying.
        auto r = state.served.lock().read_blocking();
        if (const auto& served = state.served.get()) return office_opened_info(*served);
        return std::unexpected(SwitchError::chosen_meanwhile());
    }
    const fs::path canonical = office::canonicalize_partial(path);
    {
        auto r = state.served.lock().read_blocking();
        // Choosing the office already open restarts nothing, but still counts as a choice, so the
        // runtime will not move away from it.
        if (const auto& served = state.served.get(); served && same_dir(served->dir(), canonical)) {
            if (by == SwitchBy::Command) state.office_chosen = true;
            return office_opened_info(*served);
        }
    }
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(SwitchError::text(std::string(kHostNotStarted)));

    std::optional<std::string_view> name;
    if (new_name) name = *new_name;
    // Opened while the old office still runs, so a path that is no office, or one held elsewhere,
    // leaves the current one untouched. The name is a view into new_name, which lives until this
    // function returns.
    auto opened = office::open_office_dir(canonical, name);
    if (!opened) return std::unexpected(from_open_error(opened.error(), canonical));
    office::OfficeHandle next = std::move(*opened);

    // No export reads the office from here until the next one is served.
    auto exclusive = state.office_guard.switching();
    // Holds the path and not the handle, because the handle is dropped below and reopen_previous
    // starts from the path.
    std::optional<fs::path> previous;
    {
        auto r = state.served.lock().read_blocking();
        if (const auto& served = state.served.get()) previous = served->dir();
    }
    if (previous) {
        // On a timeout nothing has been replaced yet: state.served keeps the old office, and the
        // new handle is dropped on return.
        if (!host::stop_host_blocking(*state.host, kSwitchStopDeadline)) {
            return std::unexpected(SwitchError::text("The office did not close in time. It is still open; try again."));
        }
        // The host's slot and then state.served are emptied before the new host starts. The write
        // lock waits for readers of the old handle to finish.
        state.host->served.replace(std::nullopt);
        auto w = state.served.lock().write_blocking();
        state.served.get().reset();
    }

    auto ports = start_office_host(state, next);
    // The new handle is destroyed in its own block before the previous office is reopened. The
    // export guard is still held, so no export runs between the two.
    if (!ports) {
        { office::OfficeHandle dropped = std::move(next); }
        if (previous) reopen_previous(state, app, *previous);
        return std::unexpected(SwitchError::text(ports.error()));
    }
    // Taken before the move, since the log, the title and the event below still need them.
    OfficeOpened info = office_opened_info(next);
    const std::string id = next.id();
    {
        auto w = state.served.lock().write_blocking();
        state.served.get() = std::move(next);
    }
    // The new office is published by now, so exports may go on; the register and the title do not
    // need them kept out.
    exclusive.unlock();
    // Set only once the office is served, so a failed choice does not stop the runtime from trying
    // its candidates.
    if (by == SwitchBy::Command) state.office_chosen = true;
    {
        std::lock_guard lock(state.elsewhere_mutex);
        // This process now serves an office, so an earlier report of one held elsewhere no longer
        // applies.
        state.elsewhere.reset();
    }

    std::size_t registered = 0;
    auto recorded = update_office_register(state, [&](OfficeRegister& reg) {
        // Counted after the insert, inside the same edit, so the title reflects the list with this
        // office in it.
        upsert_register_entry(reg, id, canonical);
        registered = reg.offices.size();
    });
    if (!recorded) return std::unexpected(SwitchError::text(recorded.error()));
    set_main_window_title(app, info.name, registered);
    vlog::info(kRuntimeTarget, "Office {} open at {} (http {}, ws {})", id, canonical.string(), ports->first,
               ports->second);
    emit_office_opened(app, info);
    return info;
}

// Adds the overlap check to a switch for paths that did not come from the register. Nothing is
// registered here; switch_to_office does that once the office runs.
SwitchResult open_office_path(ServerState& state, AppHandle& app, const fs::path& path, SwitchBy by) {
    const fs::path canonical = office::canonicalize_partial(path);
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(SwitchError::text(std::string(kHostNotStarted)));
    auto reg = load_office_register(paths->register_path);
    bool registered = false;
    // A registered office skips the overlap check, so it can be reopened from its own place.
    for (const auto& e : reg.offices) registered = registered || same_dir(e.path, canonical);
    if (!registered) {
        auto locations = known_office_locations(reg, paths->data_dir);
        if (auto overlap = find_overlapping_office(canonical, locations)) {
            return std::unexpected(SwitchError::text(fmt::format(
                "That location overlaps the office at {}. An office cannot hold another one.", path_text(*overlap))));
        }
    }
    return switch_to_office(state, app, canonical, std::nullopt, by);
}

// Returns the first office that opens. A failed candidate is logged and the next one tried, except
// when a local process holds it or a person has chosen.
std::expected<OfficeOpened, std::string> run_office_runtime(ServerState& state, AppHandle& app,
                                                            std::optional<fs::path> office_arg) {
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(std::string(kHostNotStarted));
    const std::string node = office::machine_node_name();

    if (office_arg) {
        auto opened = open_office_path(state, app, *office_arg, SwitchBy::Runtime);
        if (opened) return *opened;
        // A holder on this machine ends the start: the page is told about that process, and no
        // other office is opened in its place.
        if (auto holder = holder_on_this_machine(opened.error(), node)) {
            return std::unexpected(report_served_elsewhere(*holder, *office_arg, state, app));
        }
        if (opened.error().kind == SwitchError::Kind::ChosenMeanwhile) return std::unexpected(opened.error().to_string());
        vlog::error(kRuntimeTarget, "--office {} refused: {}", path_text(*office_arg), opened.error().to_string());
    }

    auto reg = load_office_register(paths->register_path);
    std::vector<fs::path> candidates;
    // Drops repeats by directory and keeps the first position. With A, B and C registered and B
    // opened last, the order is B, A, C, then the data directory.
    auto add = [&](const fs::path& p) {
        for (const auto& c : candidates) {
            if (same_dir(c, p)) return;
        }
        candidates.push_back(p);
    };
    // An id that matches no entry adds nothing, and the plain register order decides.
    if (reg.last_opened_id) {
        for (const auto& e : reg.offices) {
            if (e.id == *reg.last_opened_id) {
                add(e.path);
                break;
            }
        }
    }
    for (const auto& e : reg.offices) add(e.path);
    // Last, so it is used when no registered office opens. It also keeps the list from being
    // empty, so the final error comes from a real attempt.
    add(paths->data_dir);

    std::string last_error;
    for (const auto& candidate : candidates) {
        std::optional<std::string> name;
        // The data directory alone is opened with a name; the other candidates are passed without
        // one.
        if (same_dir(candidate, paths->data_dir)) name = "Office";
        auto opened = switch_to_office(state, app, candidate, name, SwitchBy::Runtime);
        if (opened) return *opened;
        if (auto holder = holder_on_this_machine(opened.error(), node)) {
            return std::unexpected(report_served_elsewhere(*holder, candidate, state, app));
        }
        last_error = opened.error().to_string();
        // The person's choice stands; no other candidate is tried for it.
        if (opened.error().kind == SwitchError::Kind::ChosenMeanwhile) return std::unexpected(last_error);
        vlog::error(kRuntimeTarget, "Cannot open office at {}: {}", path_text(candidate), last_error);
    }
    return std::unexpected(last_error);
}

}  // namespace app_lib

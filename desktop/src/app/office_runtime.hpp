// The one road by which an office becomes the served office, the office
// runtime at start-up, and the report of an office that another process on
// this machine holds. Everything here blocks: it runs on the command pool,
// never on a worker of the host's runtime.
#pragma once

#include "app_handle.hpp"
#include "server_state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace app_lib {

inline constexpr std::string_view kRuntimeTarget = "app_lib::office_runtime";
inline constexpr std::string_view kOfficeOpenedEvent = "vantry://office-opened";
inline constexpr std::string_view kOfficeServedHereEvent = "vantry://office-served-here";
inline constexpr auto kSwitchStopDeadline = std::chrono::seconds(8);

struct OfficeOpened {
    std::string id;
    std::string name;
    std::string path;
    bool operator==(const OfficeOpened&) const = default;
};

// {"id":..,"name":..,"path":..}
std::string to_json(const OfficeOpened& opened);

struct SwitchError {
    // ChosenMeanwhile: the start-up runtime gave way to an office the person chose.
    enum class Kind { Message, Held, ChosenMeanwhile };
    Kind kind = Kind::Message;
    std::string message;                                    // Message
    std::optional<vantry_host::office::LockHolder> holder;  // Held: the record, when readable

    static SwitchError text(std::string message);
    static SwitchError held(std::optional<vantry_host::office::LockHolder> holder);
    static SwitchError chosen_meanwhile();
    std::string to_string() const;
};

using SwitchResult = std::expected<OfficeOpened, SwitchError>;

// Who asks for a switch: the start-up runtime gives way to a person's choice.
enum class SwitchBy { Command, Runtime };

// The same directory, component for component.
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b);

OfficeOpened office_opened_info(const vantry_host::office::OfficeHandle& office);
void emit_office_opened(AppHandle& app, const OfficeOpened& opened);
// "Vantry" with at most one registered office, else "Vantry: {name}".
std::string main_window_title(const std::string& office_name, std::size_t registered);
void set_main_window_title(AppHandle& app, const std::string& office_name, std::size_t registered);

// Starts the host for an opened office and records this process in its
// lock; the bound HTTP and board ports, or the error's text.
std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> start_office_host(
    ServerState& state, vantry_host::office::OfficeHandle& office);

// Makes the office at `path` the served office. With a new name a missing
// office is created. A switch asked for by the runtime after a command has
// opened an office changes nothing and answers the served office.
SwitchResult switch_to_office(ServerState& state, AppHandle& app, const std::filesystem::path& path,
                              std::optional<std::string> new_name, SwitchBy by = SwitchBy::Command);

// A directory the person named: never one that overlaps a known office.
SwitchResult open_office_path(ServerState& state, AppHandle& app, const std::filesystem::path& path,
                              SwitchBy by = SwitchBy::Command);

// ---------------------------------------------------------------------------
// An office held by another process on this machine.

std::optional<vantry_host::office::LockHolder> holder_on_this_machine(const SwitchError& error,
                                                                      std::string_view node_name);

// GET http://127.0.0.1:{port}/api/health within a second, no proxy, no
// redirect: true for a status from 200 to 299.
bool probe_holder_health(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(1));

// Compact JSON in the record's key order; `state_tag` puts {"state":..}
// first, as the status command writes it.
std::string to_json(const OfficeHeldElsewhere& record, std::optional<std::string_view> state_tag = std::nullopt);

// Probes, fills and keeps the record, sends the event; answers the lock
// error's text.
std::string report_served_elsewhere(const vantry_host::office::LockHolder& holder,
                                    const std::filesystem::path& office_path, ServerState& state, AppHandle& app);

// ---------------------------------------------------------------------------
// Start-up.

// Opens the office named on the command line, else the last opened, else
// another registered one, else an office in the data directory.
std::expected<OfficeOpened, std::string> run_office_runtime(ServerState& state, AppHandle& app,
                                                            std::optional<std::filesystem::path> office_arg);

}  // namespace app_lib

// Serving an open office: host start, lock holder, ready line, main loop and stop.
#pragma once

#include "server/serve.hpp"

namespace vantry_server {

// What the start-up found, handed on to the serving part.
struct ServeSetup {
    ServeArgs args;
    ServeTimings timings;
    std::filesystem::path web_root;
    std::optional<BackupPlan> plan;
    std::optional<ProgramIdentity> identity;
    vantry_host::CancellationToken shutdown;
    ServeRuntime runtime;
};

vantry_host::Task<ServeOutcome> serve_office(vantry_host::office::OfficeHandle office, ServeSetup setup,
                                             const std::optional<ServiceNotifier>& notifier, ServeKeep& keep);

// The ready line's JSON, keys in their fixed order.
std::string ready_json(std::uint16_t http_port, std::uint16_t ws_port, const std::filesystem::path& data_dir,
                       std::string_view office_id, std::string_view office_name);

}  // namespace vantry_server

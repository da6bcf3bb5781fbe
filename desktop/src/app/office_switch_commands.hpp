// The commands that make the app serve another office, the office status,
// and the host session of the window.
#pragma once

#include "app_handle.hpp"
#include "office_runtime.hpp"
#include "server_state.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace app_lib {

std::expected<OfficeOpened, std::string> create_office(ServerState& state, AppHandle& app,
                                                       const std::string& parent_dir, const std::string& name);
std::expected<OfficeOpened, std::string> open_office_at(ServerState& state, AppHandle& app, const std::string& path);
std::expected<OfficeOpened, std::string> switch_office(ServerState& state, AppHandle& app, const std::string& id);

// {"state":"open",...}, {"state":"servedHere",...} or {"state":"none"}.
std::string office_status_json(ServerState& state);

// The host's served office, waiting up to `limit` for one to be published.
std::optional<vantry_host::host::ServedOffice> wait_for_served_office(vantry_host::host::HostState& host,
                                                                      std::chrono::milliseconds limit);

// The session facts for 127.0.0.1 and the served office's directory.
std::expected<std::string, std::string> get_host_session(ServerState& state);

}  // namespace app_lib

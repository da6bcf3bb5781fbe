// The host's whole HTTP surface: the API and media routes behind the request
// log and CORS, the page /200 and the web root, all behind the gate.
#pragma once

#include "services/api_state.hpp"
#include "http/router.hpp"

namespace vantry_host::host {

// The layers, outermost first: gate, request log, CORS.
Task<http_server::Response> gate_middleware(http_server::Request& request, const http_server::Handler& next);
Task<http_server::Response> log_request(http_server::Request& request, const http_server::Handler& next);
Task<http_server::Response> cors_layer(http_server::Request& request, const http_server::Handler& next);

// A new FolderStore per call: each started host has its own folder-store lock.
http_server::Router build_router(ServedOffice office, RoomHubPtr hub, std::shared_ptr<MdnsSlot> mdns = nullptr);

}  // namespace vantry_host::host

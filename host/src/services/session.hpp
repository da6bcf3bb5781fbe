// GET /api/health and GET /api/session.
#pragma once

#include "services/api_state.hpp"
#include "services/network_summary.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vantry_host::host {

struct SessionReply {
    std::string ws_url;
    std::uint16_t ws_port = 0;
    std::uint16_t http_port = 0;
    bool persistence_degraded = false;
    SessionNetwork network;
    std::vector<std::string> local_ips;
    std::string office_id;
    std::string office_name;
    std::optional<std::string> office_shade;
    std::optional<std::string> office_cabinet;
    std::optional<std::string> mdns_name;  // the host name announced over mDNS, while it is
};

// Wall clock in milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_millis();

// The reply for a host text, the addresses to share and the flag; reads the
// manifest now and the cached network summary.
Task<SessionReply> build_session_reply(const ServedOffice& office, std::string host,
                                       std::vector<std::string> local_ips, bool persistence_degraded,
                                       Executor blocking);
std::string session_reply_json(const SessionReply& reply);

// The host text of a request: the first Host header when it is text, else
// "localhost"; the part before the first colon.
std::string request_host(const http_server::Request& request);

Task<http_server::Response> get_health(const ApiState& state, http_server::Request& request);
Task<http_server::Response> get_session(const ApiState& state, http_server::Request& request);

}  // namespace vantry_host::host

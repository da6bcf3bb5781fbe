/*
 * Answers the health and session requests. get_session works out the addresses to share,
 * build_session_reply joins them with the served office, its manifest and the network reading, and
 * session_reply_json turns the result into text. The mDNS name is filled in between the last two,
 * so build_session_reply alone gives a reply without it.
 */
#include "services/session.hpp"

#include "gate/gate.hpp"
#include "mdns/mdns.hpp"
#include "services/host.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace vantry_host::host {

using http_server::Request;
using http_server::Response;
namespace http = boost::beast::http;

std::uint64_t now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned conversion would turn
    // into a huge number. The cast drops what is below a millisecond: 1.9996 s gives 1999.
    if (since.count() < 0) return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// "desk.local:8080" gives "desk.local", "[::1]:8080" gives "[::1]", and an opening bracket without
// a closing one gives "localhost". The port is dropped because build_session_reply appends the
// board port.
std::string request_host(const Request& request) {
    auto host = request.header_value(http::field::host);
    std::string_view h = host && gate::is_header_text(*host) ? *host : std::string_view("localhost");
    // An IPv6 literal keeps its brackets (and its colons) in the URL.
    if (h.starts_with('[')) {
        const auto end = h.find(']');
        if (end == std::string_view::npos) return "localhost";
        return std::string(h.substr(0, end + 1));
    }
    return std::string(h.substr(0, h.find(':')));
}

Task<SessionReply> build_session_reply(const ServedOffice& office, std::string host,
                                       std::vector<std::string> local_ips, bool persistence_degraded,
                                       Executor blocking) {
    SessionReply r;
    // One snapshot, taken before the await, gives name, shade and cabinet from the same moment.
    office::OfficeManifest m = office::snapshot_office_manifest(office.manifest);
    r.ws_url = "ws://" + host + ":" + std::to_string(office.board_port);
    r.ws_port = office.board_port;
    r.http_port = office.http_port;
    r.persistence_degraded = persistence_degraded;
    r.network = co_await network_summary(std::move(blocking));
    r.local_ips = std::move(local_ips);
    r.office_id = office.office_id;
    r.office_name = m.name;
    r.office_shade = m.shade;
    r.office_cabinet = m.cabinet;
    co_return r;
}

std::string session_reply_json(const SessionReply& r) {
    nlohmann::ordered_json j;
    j["wsUrl"] = r.ws_url;
    j["wsPort"] = r.ws_port;
    j["httpPort"] = r.http_port;
    j["persistenceDegraded"] = r.persistence_degraded;
    nlohmann::ordered_json net;
    net["kind"] = r.network.kind;
    // Absent values are written as null and not left out, so the reply has the same keys each
    // time.
    net["ssid"] = r.network.ssid ? nlohmann::ordered_json(*r.network.ssid) : nlohmann::ordered_json(nullptr);
    j["network"] = std::move(net);
    j["localIps"] = r.local_ips;
    j["officeId"] = r.office_id;
    j["officeName"] = r.office_name;
    j["officeShade"] = r.office_shade ? nlohmann::ordered_json(*r.office_shade) : nlohmann::ordered_json(nullptr);
    j["officeCabinet"] =
        r.office_cabinet ? nlohmann::ordered_json(*r.office_cabinet) : nlohmann::ordered_json(nullptr);
    j["mdnsName"] = r.mdns_name ? nlohmann::ordered_json(*r.mdns_name) : nlohmann::ordered_json(nullptr);
    // Bytes that are not UTF-8 come out as U+FFFD; with the default strict handler, a network or
    // office name holding such bytes would make dump throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Task<Response> get_health(const ApiState& state, Request&) {
    nlohmann::ordered_json j;
    j["ok"] = true;
    j["httpPort"] = state.office.http_port;
    j["wsPort"] = state.office.board_port;
    j["nowMillis"] = now_millis();
    co_return http_server::json_response(http::status::ok, j.dump());
}

Task<Response> get_session(const ApiState& state, Request& request) {
    const auto& local = request.reached.local;
    // Loopback is 127.x.x.x for IPv4 and ::1 for IPv6. Such an address is no use to another
    // device, so the LAN addresses are listed instead; otherwise the one address this request came
    // in on is given.
    bool loopback = (local.is_v4() && local.to_v4().to_bytes()[0] == 127) ||
                    (local.is_v6() && local.to_v6() == boost::asio::ip::address_v6::loopback());
    std::vector<std::string> ips;
    if (loopback) {
        ips = mdns::list_lan_ipv4();
    } else {
        ips.push_back(local.to_string());
    }
    bool degraded = state.hub->degraded->load();
    SessionReply reply =
        co_await build_session_reply(state.office, request_host(request), std::move(ips), degraded, state.blocking());
    if (state.mdns) reply.mdns_name = announced_host_name(*state.mdns);
    co_return http_server::json_response(http::status::ok, session_reply_json(reply));
}

}  // namespace vantry_host::host

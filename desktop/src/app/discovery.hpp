// LAN host discovery: a 3-second multicast DNS browse of "_vantry._tcp.local."
// listing the other hosts of this system, never the app's own instance.
#pragma once

#include "server_state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

struct DiscoveredHost {
    std::string name;
    std::string full_name;
    std::vector<std::string> ips;  // dotted IPv4 only
    std::uint16_t port = 0;
    std::optional<std::uint16_t> ws_port;
    std::optional<std::string> version;
};

// The compact JSON array the page gets, keys in record order.
std::string to_json(const std::vector<DiscoveredHost>& hosts);

// Digits with one optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_ws_port(std::string_view text);

// A resolved instance as read off the wire.
struct ResolvedService {
    std::string full_name;  // as sent, trailing dot included
    std::string host_name;
    std::uint16_t port = 0;
    std::vector<std::array<std::uint8_t, 4>> ipv4;
    std::size_t ipv6_count = 0;
    // TXT strings in order: the key and, after "=", the value's bytes.
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;
};

DiscoveredHost to_discovered_host(const ResolvedService& service);

// The records of one mDNS message: instances of the service type with what
// the message tells of them. Malformed messages give nothing.
struct MdnsRecords {
    std::vector<std::string> instances;  // PTR targets of the service type
    struct Srv {
        std::string name, target;
        std::uint16_t port = 0;
    };
    std::vector<Srv> srv;
    std::vector<std::pair<std::string, std::vector<std::string>>> txt;  // owner, its strings
    std::vector<std::pair<std::string, std::array<std::uint8_t, 4>>> a;
    std::vector<std::string> aaaa;  // owners
};
std::optional<MdnsRecords> parse_mdns_response(const std::uint8_t* data, std::size_t size);

// The browse: never fails; failures are logged and give an empty list.
// `own_name`: the full name this app's host registered, if any.
std::vector<DiscoveredHost> discover_hosts_mdns(const std::shared_ptr<vantry_host::host::MdnsSlot>& slot,
                                                std::chrono::milliseconds window = std::chrono::seconds(3));

// The command: an empty array at once without an mDNS slot.
std::expected<std::string, std::string> discover_hosts(ServerState& state);

}  // namespace app_lib

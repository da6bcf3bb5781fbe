// The peer check: every accepted connection of either server must come from
// this machine or from the network of the interface it arrived on.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace vantry_host::gate {

struct InterfaceAddress {
    boost::asio::ip::address_v4 address;
    boost::asio::ip::address_v4 netmask;  // 255.255.255.255 for a point-to-point link
};

// The machine's IPv4 interface addresses now; empty when they cannot be read.
std::vector<InterfaceAddress> list_ipv4_interfaces();

// The decision on given facts (no logging).
bool peer_allowed(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer,
                  const std::vector<InterfaceAddress>& interfaces);

// True to serve the connection. Logs a refusal at info, target vantry_host::gate.
bool gate_allows_peer(const boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& peer);

// The same with the local address and interfaces given (none: local address unreadable).
bool gate_allows_peer_with(std::optional<boost::asio::ip::tcp::endpoint> local,
                           const boost::asio::ip::tcp::endpoint& peer,
                           const std::vector<InterfaceAddress>& interfaces);

}  // namespace vantry_host::gate

/*
 * Admits a connection by comparing IPv4 addresses as host-order integers, after a loopback test
 * that also knows IPv6. gate_allows_peer collects the local address and the interface list and
 * passes them to gate_allows_peer_with, which decides and logs; peer_allowed applies the same two
 * tests silently. The interfaces are read again for each non-loopback connection, so a changed
 * network counts from the next connection on.
 */
#include "gate/gate_peer.hpp"

#include "log/log.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace vantry_host::gate {

namespace {

constexpr std::string_view kTarget = "vantry_host::gate";

std::string show(const boost::asio::ip::tcp::endpoint& ep) {
    const auto& a = ep.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

bool is_loopback_peer(const boost::asio::ip::address& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
    return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool admits(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer,
            const std::vector<InterfaceAddress>& interfaces) {
    const auto& pa = peer.address();
    if (pa.is_v6()) return false;
    // The subnet arithmetic below needs IPv4 on both sides, so IPv6 peers other than loopback are
    // turned away.
    if (!local.address().is_v4()) return false;
    const std::uint32_t p = pa.to_v4().to_uint();
    const std::uint32_t l = local.address().to_v4().to_uint();
    for (const auto& e : interfaces) {
        const std::uint32_t a = e.address.to_uint();
        // The peer uses one of this machine's own addresses, on whichever interface.
        if (a == p) return true;
        if (a == l && ((l ^ p) & e.netmask.to_uint()) == 0) return true;
    }
    return false;
}

void log_refusal(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local) {
    // Tested first so that the address texts are not built when the line would be dropped.
    if (!log::enabled(log::Level::Info, kTarget)) return;
    log::info(kTarget, "Refused {} at {}: not on this network", show(peer), show(local));
}

}  // namespace

std::vector<InterfaceAddress> list_ipv4_interfaces() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    // An empty list means that only loopback peers get in.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may have no address at all, and the family must be known before the cast to
        // sockaddr_in.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress e;
        auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        e.address = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        std::uint32_t mask = 0;
        if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
            mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        // With every bit set, the network test holds for the local address alone, so the far end
        // of the link is no neighbour.
        if (i->ifa_flags & IFF_POINTOPOINT) mask = 0xFFFFFFFFu;
        e.netmask = boost::asio::ip::address_v4(mask);
        out.push_back(e);
    }
    freeifaddrs(list);
    return out;
}

bool peer_allowed(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer,
                  const std::vector<InterfaceAddress>& interfaces) {
    if (is_loopback_peer(peer.address())) return true;
    return admits(local, peer, interfaces);
}

bool gate_allows_peer_with(std::optional<boost::asio::ip::tcp::endpoint> local,
                           const boost::asio::ip::tcp::endpoint& peer,
                           const std::vector<InterfaceAddress>& interfaces) {
    // Comes before the loopback test: with no local address even a loopback peer is refused, as in
    // gate_allows_peer.
    if (!local) return false;
    if (is_loopback_peer(peer.address())) return true;
    if (admits(*local, peer, interfaces)) return true;
    log_refusal(peer, *local);
    return false;
}

bool gate_allows_peer(const boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& peer) {
    boost::system::error_code ec;
    auto local = socket.local_endpoint(ec);
    if (ec) return false;
    // Loopback peers pass before the interface list is read.
    if (is_loopback_peer(peer.address())) return true;
    return gate_allows_peer_with(local, peer, list_ipv4_interfaces());
}

}  // namespace vantry_host::gate

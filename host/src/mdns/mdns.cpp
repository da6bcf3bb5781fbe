/*
 * Gathers what the announcement needs: this machine's LAN addresses, a display name, a stable
 * label and a checked service record. For the addresses, list_interfaces() reads the system,
 * lan_interface_filter() judges each entry, and lan_ipv4_of() turns the rest into a sorted list.
 * build_service_info() derives the instance, full and host names from one label, so they agree
 * with each other.
 */
#include "mdns/mdns.hpp"

#include "json/reader.hpp"  // sanitize_utf8

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

namespace vantry_host::mdns {

std::vector<InterfaceEntry> list_interfaces() {
    std::vector<InterfaceEntry> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs() also reports interfaces that have no address, with a null pointer here.
        if (!i->ifa_addr) continue;
        InterfaceEntry e;
        e.name = i->ifa_name ? i->ifa_name : "";
        e.point_to_point = (i->ifa_flags & IFF_POINTOPOINT) != 0;
        e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (i->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            // The socket structure holds network byte order, while address_v4 takes the number in
            // host order.
            e.address = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            boost::asio::ip::address_v6::bytes_type b;
            std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
            e.address = boost::asio::ip::address_v6(b, sin6->sin6_scope_id);
        } else {
            continue;
        }
        out.push_back(std::move(e));
    }
    freeifaddrs(list);
    return out;
}

bool lan_interface_filter(const InterfaceEntry& entry) {
    if (!entry.address.is_v4()) return false;
    if (entry.address.to_v4().to_bytes()[0] == 127) return false;
    return !entry.point_to_point && !entry.loopback;
}

std::vector<std::string> lan_ipv4_of(const std::vector<InterfaceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (lan_interface_filter(e)) out.push_back(e.address.to_string());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> list_lan_ipv4() { return lan_ipv4_of(list_interfaces()); }

std::string txt_host_name(std::string_view node_name) {
    std::string name = json::sanitize_utf8(node_name);
    std::string_view v = name;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!v.empty() && ws(v.front())) v.remove_prefix(1);
    while (!v.empty() && ws(v.back())) v.remove_suffix(1);
    constexpr std::string_view suffix = ".local";
    // A loop, so that "box.local.local" becomes "box" and not "box.local".
    while (v.size() >= suffix.size() && v.substr(v.size() - suffix.size()) == suffix) {
        v.remove_suffix(suffix.size());
    }
    if (v.empty()) return "Vantry host";
    return std::string(v);
}

std::string unique_label(std::uint16_t http_port) {
    std::string seed;
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        if (in && std::getline(in, seed) && !seed.empty()) break;
        seed.clear();
    }
    if (seed.empty()) {
        char host[256] = {};
        // The last byte stays zero, so the name is terminated even when it is cut.
        gethostname(host, sizeof host - 1);
        seed = host;
    }
    // The port separates two hosts that share one machine id. Any change to the seed or to the
    // hash below changes the names the machine announces.
    seed += ":" + std::to_string(http_port);
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : seed) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string label;
    // Takes eight base-36 digits, lowest first: a hash of 37 would give "11000000". The length is
    // fixed because zeros are kept.
    for (int i = 0; i < 8; ++i) {
        label += kDigits[h % 36];
        h /= 36;
    }
    return label;
}

std::expected<ServiceInfo, std::string> build_service_info(
    std::uint16_t port, const std::map<std::string, std::string>& txt,
    const std::vector<boost::asio::ip::address>& addresses, std::string_view label) {
    auto fail = [](std::string e) { return std::unexpected("Failed to build mDNS ServiceInfo: " + e); };
    ServiceInfo info;
    info.service_type = std::string(kServiceType);
    info.instance = std::string(kInstancePrefix) + "-" + std::string(label);
    info.full_name = info.instance + "." + info.service_type;
    info.host_name = info.instance + ".local.";
    info.port = port;
    for (const auto& a : addresses) {
        // IPv6 addresses are dropped, since the record holds IPv4 only.
        if (a.is_v4()) info.addresses.push_back(a.to_v4());
    }
    for (const auto& [k, v] : txt) {
        for (unsigned char c : k) {
            if (c > 0x7f) return fail("TXT property key " + k + " is not ASCII");
        }
        if (k.find('=') != std::string::npos) return fail("TXT property key " + k + " contains '='");
        // Counts the '=' as well: key "v" with value "1" takes 3 bytes. The responder stores this
        // length in a single byte, hence the limit of 255.
        std::size_t len = k.size() + 1 + v.size();
        if (len > 255) {
            return fail("TXT property '" + k + "' has length " + std::to_string(len) +
                        " bytes, exceeding the 255-byte limit");
        }
        info.txt.emplace_back(k, v);
    }
    return info;
}

std::string describe_register_error(std::string_view responder_error) {
    return "Failed to register mDNS service: " + std::string(responder_error);
}

}  // namespace vantry_host::mdns

// The host's multicast DNS announcement: this machine's LAN addresses, the
// service record, and a small responder of our own (responder.cpp) that
// answers for it on a thread named "mDNS_daemon".
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry_host::mdns {

inline constexpr std::string_view kServiceType = "_vantry._tcp.local.";
inline constexpr std::string_view kInstancePrefix = "vantry";
inline constexpr std::uint32_t kHostRecordTtl = 120;
inline constexpr std::uint32_t kOtherRecordTtl = 4500;

// One interface address as the filter judges it.
struct InterfaceEntry {
    std::string name;
    boost::asio::ip::address address;
    bool point_to_point = false;
    bool loopback = false;
};

// The machine's interface addresses now (one entry per address); empty when
// they cannot be read.
std::vector<InterfaceEntry> list_interfaces();

// IPv4, first octet not 127, not point-to-point, not a loopback interface.
bool lan_interface_filter(const InterfaceEntry& entry);

// The dotted IPv4 addresses of the interfaces that pass the filter, sorted
// by their text, without duplicates.
std::vector<std::string> list_lan_ipv4();
std::vector<std::string> lan_ipv4_of(const std::vector<InterfaceEntry>& entries);

// The TXT value `host`: the node name trimmed, every trailing ".local"
// removed, "Vantry host" when nothing is left.
std::string txt_host_name(std::string_view node_name);

// This machine's name for announcements: a stable label made from the
// machine and the HTTP port, so that hosts on one network (and two hosts of
// one machine) never announce the same names.
std::string unique_label(std::uint16_t http_port);

struct ServiceInfo {
    std::string service_type;  // "_vantry._tcp.local."
    std::string instance;      // "vantry-<label>"
    std::string full_name;     // instance "." service type
    std::string host_name;     // "vantry-<label>.local."
    std::uint16_t port = 0;
    std::vector<boost::asio::ip::address_v4> addresses;  // FixedList; empty: follow the machine
    std::vector<std::pair<std::string, std::string>> txt;
    std::uint32_t host_ttl = kHostRecordTtl;
    std::uint32_t other_ttl = kOtherRecordTtl;
    bool follow_addresses = false;
};

// The record, or "Failed to build mDNS ServiceInfo: {}" when a TXT property
// breaks the rules (ASCII key without '=', key=value at most 255 bytes).
std::expected<ServiceInfo, std::string> build_service_info(
    std::uint16_t port, const std::map<std::string, std::string>& txt,
    const std::vector<boost::asio::ip::address>& addresses, std::string_view label);

// "Failed to register mDNS service: {}"
std::string describe_register_error(std::string_view responder_error);

// The responder: answers queries for one service on every LAN interface,
// announces it at start and says goodbye at unregister. Runs its own thread.
class Responder {
public:
    // Starts the thread; the error text when the socket cannot be set up.
    static std::expected<std::shared_ptr<Responder>, std::string> start();
    virtual ~Responder() = default;

    virtual std::expected<void, std::string> register_service(ServiceInfo info) = 0;
    // Sends the goodbye and waits for it at most `wait`.
    virtual std::expected<void, std::string> unregister(std::string_view full_name,
                                                        std::chrono::milliseconds wait) = 0;
    // Stops the thread (joins it).
    virtual std::expected<void, std::string> shutdown() = 0;
};

}  // namespace vantry_host::mdns

/*
 * Decides, for pairs of local and peer endpoints, whether the gate lets the peer in, and checks
 * what it logs when it refuses. The first two tests hand gate_allows_peer_with a made-up interface
 * list, so the verdict does not depend on the network of the machine that runs them. The last one
 * goes through gate_allows_peer and list_ipv4_interfaces with a real loopback socket. The fixture
 * installs a fresh capture logger before each test and takes it out afterwards, so lines holds
 * only what that test caused.
 */
#include "gate/gate_peer.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>

using namespace vantry_host;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;

namespace {

// log() takes the mutex but the tests read lines without it. That holds as long as the gate is
// called on the test's own thread, as it is here.
struct CaptureLogger : log::Logger {
    std::mutex m;
    std::vector<std::string> lines;
    bool enabled(log::Level l, std::string_view) const override { return l <= log::Level::Info; }
    void log(const log::Record& r) override {
        std::lock_guard g(m);
        lines.push_back(std::string(r.target) + " " + std::string(r.message));
    }
};

struct GatePeer : ::testing::Test {
    std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
    void SetUp() override { log::set_logger(logger); }
    void TearDown() override { log::set_logger(nullptr); }
};

tcp::endpoint ep(const char* a, unsigned short port) { return {make_address(a), port}; }
gate::InterfaceAddress ifa(const char* a, const char* mask) { return {make_address_v4(a), make_address_v4(mask)}; }

TEST_F(GatePeer, DecidesByLoopbackOwnAddressAndArrivalSubnet) {
    const std::vector<gate::InterfaceAddress> two = {ifa("192.168.1.5", "255.255.255.0"), ifa("10.0.0.5", "255.0.0.0")};
    // A point-to-point link reported with a /24 mask counts as /32.
    const std::vector<gate::InterfaceAddress> ptp = {ifa("10.8.0.2", "255.255.255.255")};
    struct Case {
        const char* local;
        const char* peer;
        const std::vector<gate::InterfaceAddress>* ifs;
        bool allowed;
    };
    const std::vector<gate::InterfaceAddress> none;
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", &none, true},
        {"192.168.1.5", "127.8.9.10", &none, true},
        {"::1", "::1", &none, true},
        {"::1", "::ffff:127.0.0.1", &two, false},
        {"192.168.1.5", "192.168.1.77", &two, true},
        {"192.168.1.5", "192.168.2.77", &two, false},
        {"192.168.1.5", "10.1.2.3", &two, false},
        {"10.0.0.5", "10.1.2.3", &two, true},
        {"10.0.0.5", "192.168.1.5", &two, true},  // one of this machine's own addresses
        {"10.8.0.2", "10.8.0.1", &ptp, false},
        {"192.168.1.5", "192.168.1.77", &none, false},  // interface list unreadable
        {"::ffff:192.168.1.5", "192.168.1.77", &two, false},
        {"192.168.1.5", "fe80::1", &two, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gate::gate_allows_peer_with(ep(c.local, 8080), ep(c.peer, 50000), *c.ifs), c.allowed)
            << c.peer << " at " << c.local;
    }
}

TEST_F(GatePeer, RefusalNamesPeerThenLocalAndUnreadableLocalIsSilent) {
    const std::vector<gate::InterfaceAddress> lan = {ifa("192.168.1.5", "255.255.255.0")};
    EXPECT_FALSE(gate::gate_allows_peer_with(ep("192.168.1.5", 8080), ep("192.168.2.77", 50123), lan));
    EXPECT_FALSE(gate::gate_allows_peer_with(ep("192.168.1.5", 8080), ep("fe80::1", 4), lan));
    // Without a local endpoint even a loopback peer is refused, and no line is logged, hence two
    // lines for three refusals.
    EXPECT_FALSE(gate::gate_allows_peer_with(std::nullopt, ep("127.0.0.1", 1), lan));
    ASSERT_EQ(logger->lines.size(), 2u);
    EXPECT_EQ(logger->lines[0], "vantry_host::gate Refused 192.168.2.77:50123 at 192.168.1.5:8080: not on this network");
    EXPECT_EQ(logger->lines[1], "vantry_host::gate Refused [fe80::1]:4 at 192.168.1.5:8080: not on this network");
}

TEST_F(GatePeer, RealLoopbackConnectionPassesAndInterfacesIncludeLoopback) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The client can connect before accept runs because
    // the listening socket already queues connections.
    tcp::acceptor acc(io, {make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(acc.local_endpoint());
    tcp::endpoint peer;
    tcp::socket server = acc.accept(peer);
    EXPECT_TRUE(gate::gate_allows_peer(server, peer));
    bool has_lo = false;
    for (auto& i : gate::list_ipv4_interfaces()) has_lo |= i.address == make_address_v4("127.0.0.1");
    EXPECT_TRUE(has_lo);
    EXPECT_TRUE(logger->lines.empty());
}

}  // namespace

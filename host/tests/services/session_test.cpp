// The session reply's pieces: the Wi-Fi reading and its cache, the bounded
// tool run, and the addresses a LAN connection is given.
#include "host_fixture.hpp"
#include "services/network_summary.hpp"
#include "services/session.hpp"

#include <nlohmann/json.hpp>

#include <future>

using namespace vantry_test;
using namespace vantry_host;
using host::SessionNetwork;

// The cases pin the parse: the key is the trimmed text before the colon and must equal SSID whole,
// so BSSID and SSIDX don't match. The first matching line with a value left after trimming wins:
// in the fifth case a line without a colon and one with only blanks are passed over for "later". A
// value such as "<redacted>" comes back unchanged, and with no match the result is nullopt rather
// than an empty string.
TEST(NetworkSummary, SsidLines) {
    struct Case { std::string out; std::optional<std::string> ssid; };
    const Case cases[] = {
        {"<dictionary> {\n  BSSID : aa:bb\n  SSID : Office WiFi  \n}", "Office WiFi"},
        {"  SSID:Net\r\n", "Net"},
        {"SSID\t:  spaced name ", "spaced name"},
        {"SSIDX : no\nSSID : yes", "yes"},
        {"SSID no colon\nSSID :   \nSSID : later", "later"},
        {"BSSID : aa\n", std::nullopt},
        {"", std::nullopt},
        {"SSID : <redacted>", "<redacted>"},
    };
    for (const auto& c : cases) EXPECT_EQ(host::ssid_from_summary(c.out), c.ssid) << c.out;
}

TEST(NetworkSummary, RunToolIsBoundedInTime) {
    auto t0 = std::chrono::steady_clock::now();
    // The limit of 3 s lies far above the 200 ms allowed and far below the 10 s sleep, so a slow
    // machine passes while waiting for the child to end by itself fails.
    EXPECT_FALSE(host::run_tool({"sleep", "10"}, std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // Output comes back raw, its newline included.
    EXPECT_EQ(host::run_tool({"sh", "-c", "echo hi"}, std::chrono::seconds(5)), std::optional<std::string>("hi\n"));
    // A non-zero exit discards output that was already written.
    EXPECT_FALSE(host::run_tool({"sh", "-c", "echo hi; exit 3"}, std::chrono::seconds(5)));
    EXPECT_FALSE(host::run_tool({"no-such-tool-anywhere"}, std::chrono::seconds(5)));
}

TEST(NetworkSummary, CachedAndRunOffTheCaller) {
    Runtime rt(2, 2);
    // Atomic because the count is raised wherever the reader runs and read here on the test's
    // thread.
    std::atomic<int> reads{0};
    host::set_network_reader_for_tests([&] {
        ++reads;
        return SessionNetwork{"wifi", std::nullopt};
    });
    for (int i = 0; i < 3; ++i) {
        // A promise can be set only once, so each round has its own; waiting on its future makes
        // the three calls run one after another, not at once.
        std::promise<SessionNetwork> p;
        asio::co_spawn(asio::make_strand(rt.executor()), host::network_summary(rt.blocking_executor()),
                       [&](std::exception_ptr, SessionNetwork n) { p.set_value(n); });
        EXPECT_EQ(p.get_future().get(), (SessionNetwork{"wifi", std::nullopt}));
    }
    // Three summaries but one read: the second and third were answered from the cache.
    EXPECT_EQ(reads.load(), 1);
    // The reader holds a reference to the local count, so it must be taken out before this test
    // returns.
    host::set_network_reader_for_tests({});
}

// A port is cut off, while an IPv6 address keeps its brackets so that it can go straight into a
// URL. A missing header, a control character or an unclosed bracket falls back to localhost, but
// an empty header stays empty.
TEST(Session, RequestHost) {
    struct Case { std::optional<std::string> host; std::string out; };
    const Case cases[] = {
        {"192.168.1.20:3883", "192.168.1.20"}, {"box.lan", "box.lan"}, {std::nullopt, "localhost"},
        {"", ""}, {"bad\x01", "localhost"},
        {"[::1]:3883", "[::1]"}, {"[fe80::1]", "[fe80::1]"}, {"[2001:db8::5]:80", "[2001:db8::5]"},
        {"[::1", "localhost"},
    };
    for (const auto& c : cases) {
        http_server::Request req;
        // Set only when the case has a value, which keeps a missing header distinct from an empty
        // one.
        if (c.host) req.header.set(boost::beast::http::field::host, *c.host);
        EXPECT_EQ(host::request_host(req), c.out);
    }
}

TEST(Session, LanConnectionIsGivenItsOwnAddress) {
    auto ips = mdns::list_lan_ipv4();
    if (ips.empty()) GTEST_SKIP() << "no LAN address on this machine";
    host::set_network_reader_for_tests([] { return SessionNetwork{}; });
    StartedHost h("session");
    const std::string ip = ips.front();
    // Connecting to the LAN address instead of loopback makes it the server's own end of this
    // connection.
    HttpConnection c(h.port(), ip.c_str());
    c.send_raw(request_text("GET", "/api/session", ip + ":" + std::to_string(h.port())));
    auto r = c.read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u) << r->body;
    auto j = nlohmann::json::parse(r->body);
    // The address is the one connected to, but the port is the board server's, not the HTTP port
    // sent in the Host header.
    EXPECT_EQ(j["wsUrl"], "ws://" + ip + ":" + std::to_string(h.served.board_port));
    // One address is expected even where the machine has several.
    EXPECT_EQ(j["localIps"], nlohmann::json::array({ip}));
    EXPECT_EQ(j["network"], nlohmann::json({{"kind", "lan"}, {"ssid", nullptr}}));
    host::set_network_reader_for_tests({});
}

namespace {

// Stands in for the responder: the slot's name is what the reply reads, and
// nothing goes out on the network.
struct QuietResponder : mdns::Responder {
    // An empty expected<void> means success, so each call on this responder reports that it
    // worked.
    std::expected<void, std::string> register_service(mdns::ServiceInfo) override { return {}; }
    std::expected<void, std::string> unregister(std::string_view, std::chrono::milliseconds) override { return {}; }
    std::expected<void, std::string> shutdown() override { return {}; }
};

}  // namespace

TEST(Session, MdnsNameIsNullWithoutAnAnnouncement) {
    host::set_network_reader_for_tests([] { return SessionNetwork{}; });
    StartedHost h("session-nomdns");
    auto r = http_request(h.port(), "GET", "/api/session");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Indexing a missing key would also yield null here, so the check of the raw text below is
    // what proves that the key is sent.
    EXPECT_TRUE(nlohmann::json::parse(r.body)["mdnsName"].is_null());
    // Added after every other key, so the rest of the reply is as it was.
    EXPECT_TRUE(r.body.ends_with(",\"officeCabinet\":null,\"mdnsName\":null}")) << r.body;
    host::set_network_reader_for_tests({});
}

TEST(Session, MdnsNameWhileTheSlotHoldsARegistration) {
    host::set_network_reader_for_tests([] { return SessionNetwork{}; });
    Runtime rt(2, 2);
    const fs::path base = temp_dir("session-mdns");
    {
        // This scope ends the office and the host state before their directory is removed.
        const fs::path web_root = make_web_root(base);
        Office office(base / "office");
        auto state = host::new_host_state_with_mdns(rt.executor(), rt.blocking_executor());
        auto daemon = std::make_shared<QuietResponder>();
        {
            // A held slot is left as it is by the start, so no real responder runs.
            std::lock_guard lock(state->mdns->mutex);
            // The first and last fields differ, so the reply shows which one it takes: the host
            // name, not the full service name.
            state->mdns->registration =
                host::MdnsRegistration{"vantry-abc123._vantry._tcp.local.", daemon, "vantry-abc123.local"};
        }
        auto served = host::start_host_blocking(web_root, *state, office.handle, 0, 0, false);
        ASSERT_TRUE(served) << served.error().text();
        auto j = nlohmann::json::parse(http_request(served->http_port, "GET", "/api/session").body);
        EXPECT_EQ(j["mdnsName"], "vantry-abc123.local");
        EXPECT_EQ(j["officeName"], "Test office");

        // Once the announcement is withdrawn the name goes too.
        host::stop_mdns_responder(*state->mdns);
        j = nlohmann::json::parse(http_request(served->http_port, "GET", "/api/session").body);
        EXPECT_TRUE(j["mdnsName"].is_null());
        EXPECT_TRUE(host::stop_host_blocking(*state));
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    host::set_network_reader_for_tests({});
}

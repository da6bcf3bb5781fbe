// Discovery: the records made of resolved instances (TXT values, ports,
// names), the reading of mDNS answers, and a browse that finds nothing.
#include "app/discovery.hpp"
#include "../app/app_test_support.hpp"

#include <nlohmann/json.hpp>

using app_lib::DiscoveredHost;
using app_lib::ResolvedService;

// The whole text must be decimal digits after at most one plus sign, and the value must fit
// sixteen bits. Spaces, a minus or a second plus give no port at all, not a partial reading.
TEST(Discovery, WsPortValues) {
    struct Case { std::string_view text; std::optional<std::uint16_t> port; };
    // Leading zeros do not count, so 008080 is 8080, and 0 is a port, not a missing one. 65536 and
    // 70000 are refused instead of wrapping to 0 and 4464, and the row of twenty nines is a value
    // that even 64 bits cannot hold.
    for (const auto& c : std::vector<Case>{{"8080", 8080}, {"+8080", 8080}, {"0", 0}, {"65535", 65535},
                                           {"008080", 8080}, {"65536", std::nullopt}, {"70000", std::nullopt},
                                           {"-1", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
                                           {"+", std::nullopt}, {"++1", std::nullopt}, {" 80", std::nullopt},
                                           {"80 ", std::nullopt}, {"99999999999999999999", std::nullopt}}) {
        EXPECT_EQ(app_lib::parse_ws_port(c.text), c.port) << c.text;
    }
}

TEST(Discovery, RecordsFromResolvedInstances) {
    ResolvedService base;
    base.full_name = "vantry-abc._vantry._tcp.local.";
    // Two closing dots: the row without a TXT host expects "box.local", with both gone, while
    // full_name keeps its dot.
    base.host_name = "box.local..";
    base.port = 3883;
    base.ipv4 = {{10, 0, 0, 7}, {192, 168, 1, 2}};
    using Txt = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Case {
        std::string label;
        // nullopt is a key sent without a value, which differs from an absent key: version is ""
        // for the first and nullopt for the second.
        Txt txt;
        std::string name;
        std::optional<std::uint16_t> ws;
        std::optional<std::string> version;
    };
    // The name falls back to host_name only when TXT has no host key; a host key that is empty or
    // has no value gives an empty name. Keys match in any case, so Host after host is a duplicate
    // and loses. An unusable ws such as 70000 leaves the port unset and keeps the record.
    for (const auto& c : std::vector<Case>{
             {"all three", {{"ver", "1.7.1"}, {"ws", "8080"}, {"host", "Box"}}, "Box", 8080, "1.7.1"},
             {"keys in capitals", {{"VER", "2.0.0"}, {"Ws", "+9000"}, {"HOST", "Up"}}, "Up", 9000, "2.0.0"},
             {"no TXT host", {{"ver", ""}}, "box.local", std::nullopt, ""},
             {"empty host", {{"host", ""}, {"ws", "70000"}}, "", std::nullopt, std::nullopt},
             {"present without value", {{"host", std::nullopt}, {"ver", std::nullopt}, {"ws", std::nullopt}}, "",
              std::nullopt, ""},
             {"first of a key counts", {{"host", "first"}, {"Host", "second"}}, "first", std::nullopt, std::nullopt},
         }) {
        ResolvedService s = base;
        s.txt = c.txt;
        DiscoveredHost h = app_lib::to_discovered_host(s);
        EXPECT_EQ(h.name, c.name) << c.label;
        EXPECT_EQ(h.ws_port, c.ws) << c.label;
        EXPECT_EQ(h.version, c.version) << c.label;
        EXPECT_EQ(h.full_name, "vantry-abc._vantry._tcp.local.");
        EXPECT_EQ(h.ips, (std::vector<std::string>{"10.0.0.7", "192.168.1.2"}));
        EXPECT_EQ(h.port, 3883);
    }
    // An instance with only IPv6 addresses still makes a record, but its ips list is empty.
    ResolvedService v6 = base;
    v6.ipv4.clear();
    v6.ipv6_count = 1;
    EXPECT_TRUE(app_lib::to_discovered_host(v6).ips.empty());

    DiscoveredHost h{"Box", "vantry-abc._vantry._tcp.local.", {"10.0.0.7"}, 3883, std::nullopt, "1.7.1"};
    // Compared as text, so the order of the keys and the null for an unset port are checked too.
    EXPECT_EQ(app_lib::to_json({h}),
              R"([{"name":"Box","fullName":"vantry-abc._vantry._tcp.local.","ips":["10.0.0.7"],"port":3883,"wsPort":null,"version":"1.7.1"}])");
    EXPECT_EQ(app_lib::to_json({}), "[]");
}

namespace {
// A small writer of mDNS answers for the reader's table.
struct Msg {
    // The twelve bytes are the DNS header; records are appended behind it.
    std::vector<std::uint8_t> b = std::vector<std::uint8_t>(12, 0);
    std::uint16_t count = 0;
    // Sets the response and authoritative bits of the header flags.
    Msg() { b[2] = 0x84; }
    // Puts a length byte before each label and a zero byte at the end: "a.bc." becomes 1 a 2 b c
    // 0. Empty labels are skipped, since a zero length in the middle would end the name early.
    // Callers keep labels below 64 bytes.
    void name(std::string_view n) {
        while (!n.empty()) {
            auto dot = n.find('.');
            auto label = n.substr(0, dot);
            if (!label.empty()) {
                b.push_back(std::uint8_t(label.size()));
                b.insert(b.end(), label.begin(), label.end());
            }
            // Without this stop npos + 1 would wrap to 0, nothing would be removed from n, and the
            // loop would not end.
            if (dot == std::string_view::npos) break;
            n.remove_prefix(dot + 1);
        }
        b.push_back(0);
    }
    void u16(std::uint16_t v) {
        b.push_back(std::uint8_t(v >> 8));
        b.push_back(std::uint8_t(v));
    }
    void record(std::string_view owner, std::uint16_t type, const std::vector<std::uint8_t>& rdata, std::uint32_t ttl = 120) {
        name(owner);
        u16(type);
        // Class IN with the cache-flush bit of mDNS.
        u16(0x8001);
        u16(std::uint16_t(ttl >> 16));
        u16(std::uint16_t(ttl));
        u16(std::uint16_t(rdata.size()));
        b.insert(b.end(), rdata.begin(), rdata.end());
        ++count;
        // The answer count is rewritten after each record, so b is a complete message between any
        // two calls.
        b[6] = std::uint8_t(count >> 8);
        b[7] = std::uint8_t(count);
    }
};
std::vector<std::uint8_t> name_bytes(std::string_view n) {
    Msg m;
    // Drops the header, as only the encoded name is wanted for use inside record data.
    m.b.clear();
    m.name(n);
    return m.b;
}
}  // namespace

TEST(Discovery, ReadsAnswersAndRefusesMalformedOnes) {
    Msg m;
    m.record("_vantry._tcp.local.", 12, name_bytes("Vantry-X._vantry._tcp.local."));
    m.record("_other._tcp.local.", 12, name_bytes("x._other._tcp.local."));
    // Priority 0, weight 0 and port 0x0f2b, which is 15 * 256 + 43 = 3883; the target name
    // follows.
    std::vector<std::uint8_t> srv = {0, 0, 0, 0, 0x0f, 0x2b};
    auto target = name_bytes("host-x.local.");
    srv.insert(srv.end(), target.begin(), target.end());
    m.record("Vantry-X._vantry._tcp.local.", 33, srv);
    m.record("Vantry-X._vantry._tcp.local.", 16, {7, 'w', 's', '=', '8', '0', '8', '0', 4, 'h', 'o', 's', 't'});
    m.record("host-x.local.", 1, {10, 1, 2, 3});
    m.record("host-x.local.", 28, std::vector<std::uint8_t>(16, 0));
    m.record("gone._vantry._tcp.local.", 33, srv, 0);  // a goodbye
    auto r = app_lib::parse_mdns_response(m.b.data(), m.b.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->instances, (std::vector<std::string>{"Vantry-X._vantry._tcp.local."}));
    ASSERT_EQ(r->srv.size(), 1u);
    EXPECT_EQ(r->srv[0].name, "Vantry-X._vantry._tcp.local.");
    EXPECT_EQ(r->srv[0].target, "host-x.local.");
    EXPECT_EQ(r->srv[0].port, 3883);
    ASSERT_EQ(r->txt.size(), 1u);
    // The reader hands on the raw strings, even one without an equals sign.
    EXPECT_EQ(r->txt[0].second, (std::vector<std::string>{"ws=8080", "host"}));
    ASSERT_EQ(r->a.size(), 1u);
    EXPECT_EQ(r->a[0].second, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
    EXPECT_EQ(r->aaaa.size(), 1u);

    // Cut anywhere, the message is refused whole or read without overrun.
    for (std::size_t cut = 0; cut < m.b.size(); ++cut) (void)app_lib::parse_mdns_response(m.b.data(), cut);
    // A query, and a name that points at itself.
    auto query = m.b;
    query[2] = 0;
    EXPECT_FALSE(app_lib::parse_mdns_response(query.data(), query.size()));
    std::vector<std::uint8_t> loop(12, 0);
    loop[2] = 0x84;
    loop[7] = 1;
    // The record starts at offset 12, and its name is a compression pointer to offset 12, so
    // following it leads back to itself. The rest is a well-formed A record, which leaves the name
    // as the reason for the refusal.
    loop.insert(loop.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
    EXPECT_FALSE(app_lib::parse_mdns_response(loop.data(), loop.size()));
}

TEST(Discovery, WithoutAnMdnsSlotAnswersAtOnce) {
    // Declared before the state, which uses its executors, so that it is also destroyed after it.
    vantry_host::Runtime runtime(1, 1);
    app_lib::ServerState state(vantry_host::host::new_host_state(runtime.executor(), runtime.blocking_executor()));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = app_lib::discover_hosts(state);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "[]");
    // The empty answer has to come without waiting out a browse.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    runtime.shutdown();
}

/*
 * Checks which requests the gate treats as coming from a foreign page, judged by their Host and
 * Origin headers. A host is first brought to a plain form, without port, brackets, trailing dots
 * and upper case, and the decision is then checked on pairs of headers, some of them absent or
 * malformed. Further tests cover what a refusal writes to the log and which header counts when a
 * name is repeated. The log test captures the output for its own duration, so the lines it counts
 * come from its own calls.
 */
#include "gate/gate.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

using vantry_host::gate::host_without_port;
using vantry_host::gate::is_foreign_request;
using Opt = std::optional<std::string_view>;

TEST(HostWithoutPort, StripsPortDotsBracketsAndCase) {
    struct Case { std::string_view in, out; };
    // "Board.LAN.:3883" loses its port, then the trailing dot, then its capitals. Colons inside
    // brackets belong to the address, even if the closing bracket is missing. Only ASCII letters
    // are lowered: the B of "ÄB" changes, the Ä does not.
    for (auto c : {Case{"Board.LAN.:3883", "board.lan"}, Case{"[::1]:8080", "::1"},
                   Case{"[fe80::1", "fe80::1"}, Case{"192.168.1.5", "192.168.1.5"},
                   Case{"", ""}, Case{"host...", "host"}, Case{"ÄB", "Äb"}}) {
        EXPECT_EQ(host_without_port(c.in), c.out) << c.in;
    }
}

TEST(ForeignRequest, Table) {
    // An absent header is not the same as an empty one: with a local Host, no Origin is accepted
    // while an empty Origin is foreign.
    struct Case { Opt host; Opt origin; bool foreign; };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"192.168.1.5:3883", std::nullopt, false},
        {"myhost:3883", std::nullopt, false},
        {"localhost", std::nullopt, false},
        {"", std::nullopt, false},
        {"example.com", std::nullopt, true},
        {"evil.example.com:3883", std::nullopt, true},
        {"Office.LAN.", std::nullopt, false},
        {"box.local", std::nullopt, false},
        {"box.home.arpa", std::nullopt, false},
        {"box.internal", std::nullopt, false},
        {"box.localdomain", std::nullopt, false},
        {"box.localhost", std::nullopt, false},
        {"box.lan.example.com", std::nullopt, true},  // rebinding names end elsewhere
        {"127.0.0.1.nip.io", std::nullopt, true},
        {"[::1]:3883", std::nullopt, false},
        {"[fe80::1]", std::nullopt, false},
        {"256.1.1.1", std::nullopt, true},  // not a literal, has dots
        {"01.2.3.4", std::nullopt, true},
        {"192.168.1.5:3883", "http://192.168.1.5:5173", false},
        {"192.168.1.5:3883", "http://192.168.1.6:3883", true},
        {"192.168.1.5:3883", "https://evil.example.com", true},
        {"192.168.1.5", "null", true},
        {"192.168.1.5", "", true},
        {"192.168.1.5", "http://localhost:3000", false},
        {"box.lan", "http://app.localhost", false},
        {"192.168.1.5", "http://127.8.9.10:1", false},
        {"192.168.1.5", "http://[::1]:5173", false},
        {std::nullopt, "http://192.168.1.5", true},
        {std::nullopt, "http://localhost:3883", false},
        {"Box.Lan:1", "http://box.lan.:2", false},
        {"192.168.1.5\x7f", std::nullopt, true},
        {"192.168.1.5", "http://localhost\xc3\xa9", true},
        {"192.168.1.5\t", std::nullopt, true},  // text, but no longer a literal
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_foreign_request(c.host, c.origin), c.foreign)
            << "Host " << (c.host ? std::string(*c.host) : "-") << " Origin "
            << (c.origin ? std::string(*c.origin) : "-");
    }
}

// Three requests give two lines, because an accepted one logs nothing. The headers appear as they
// were sent and not in the plain form used for comparing.
TEST(ForeignRequest, RefusalLogShowsHeadersAsSent) {
    vantry_test::ScopedCapture cap;
    EXPECT_TRUE(is_foreign_request(Opt("Evil.Example.com:80"), std::nullopt));
    EXPECT_TRUE(is_foreign_request(Opt("10.0.0.1"), Opt("http://a\"b\x01")));
    EXPECT_FALSE(is_foreign_request(Opt("10.0.0.1"), std::nullopt));
    auto lines = cap->messages_of("vantry_host::gate");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Refused a request from a foreign page: Host Some(\"Evil.Example.com:80\"), Origin None");
    // Quotes and control characters are escaped, so a header cannot break up the log line: the
    // byte 0x01 is shown as \x1. An absent header reads None, as in the line before.
    EXPECT_EQ(lines[1], "Refused a request from a foreign page: Host Some(\"10.0.0.1\"), Origin Some(\"http://a\\\"b\\x1\")");
    EXPECT_EQ(cap->lines()[0].level, vantry_host::log::Level::Warn);
}

TEST(ForeignRequest, ReadsFirstHeaderOfEachName) {
    boost::beast::http::fields f;
    // insert() adds a second field of the same name where set() would replace the first, so both
    // values are present.
    f.insert(boost::beast::http::field::host, "192.168.1.5");
    f.insert(boost::beast::http::field::host, "evil.example.com");
    // The first Host is local and decides; the foreign one after it is ignored.
    EXPECT_FALSE(is_foreign_request(f));
    f.insert(boost::beast::http::field::origin, "http://evil.example.com");
    f.insert(boost::beast::http::field::origin, "http://192.168.1.5");
    // Here the first Origin is foreign, and the matching one after it does not make up for that.
    EXPECT_TRUE(is_foreign_request(f));
}

/*
 * Decides from the Host and Origin texts alone whether a request is refused. The overload for
 * Beast fields extracts both values and hands them to the text overload, which works in stages: a
 * byte check on both, then a test that Host names something local, then a test that Origin is
 * loopback or equals Host. The names compared have first gone through host_without_port, because
 * the suffix and equality tests are exact and expect lower case without a port.
 */
#include "gate/gate.hpp"

#include "log/log.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

namespace vantry_host::gate {
namespace {

constexpr std::string_view kTarget = "vantry_host::gate";

// The leading dot makes a suffix match whole labels: "nas.lan" ends with ".lan", while "mylan"
// does not.
constexpr std::array<std::string_view, 7> kLocalSuffixes = {
    ".local", ".localhost", ".lan", ".home", ".home.arpa", ".internal", ".localdomain",
};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_ipv4_literal(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            value = value * 10 + unsigned(s[i] - '0');
            // Checking inside the loop keeps value at 2559 or less, so a long run of digits cannot
            // overflow it.
            if (value > 255) return false;
            ++i;
        }
        std::size_t len = i - start;
        if (len == 0 || len > 3) return false;
        // A single "0" is a valid part but "010" is not, since some parsers read a leading zero as
        // octal.
        if (len > 1 && s[start] == '0') return false;
        ++parts;
        if (i == s.size()) break;
        if (s[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool is_ipv6_literal(std::string_view s) {
    // INET6_ADDRSTRLEN counts the terminating null, so the longest text let through has 45
    // characters. The copy below supplies the terminator that inet_pton needs.
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
    std::string text(s);
    std::array<unsigned char, 16> out{};
    return inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

bool is_ipv4_loopback(std::string_view s) {
    return is_ipv4_literal(s) && s.substr(0, s.find('.')) == "127";
}

// Compares the 16 parsed bytes, so "0:0:0:0:0:0:0:1" counts as well as "::1".
bool is_ipv6_loopback(std::string_view s) {
    if (!is_ipv6_literal(s)) return false;
    std::string text(s);
    std::array<unsigned char, 16> out{};
    inet_pton(AF_INET6, text.c_str(), out.data());
    std::array<unsigned char, 16> loop{};
    loop[15] = 1;
    return out == loop;
}

// Shows a header as the log line wants it: None, or Some("value") with quotes
// and invisible bytes escaped.
std::string show_header(std::optional<std::string_view> value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *value) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
            out += char(c);
        } else {
            out += fmt::format("\\x{:x}", c);
        }
    }
    out += "\")";
    return out;
}

// Returns true, meaning refused, so that each refusing branch can log and return in one statement.
bool refuse(std::optional<std::string_view> host, std::optional<std::string_view> origin) {
    log::warn(kTarget, "Refused a request from a foreign page: Host {}, Origin {}",
              show_header(host), show_header(origin));
    return true;
}

}  // namespace

std::string host_without_port(std::string_view value) {
    std::string_view h;
    // Brackets come first because an IPv6 address contains colons itself: "[::1]:8080" gives
    // "::1", while "nas.lan.:8080" is cut at the colon and then loses its dot.
    if (!value.empty() && value.front() == '[') {
        std::string_view rest = value.substr(1);
        h = rest.substr(0, rest.find(']'));
    } else {
        h = value.substr(0, value.find(':'));
    }
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    std::string out(h);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

bool is_ip_literal(std::string_view host) {
    return is_ipv4_literal(host) || is_ipv6_literal(host);
}

bool is_header_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

bool is_foreign_request(std::optional<std::string_view> host,
                        std::optional<std::string_view> origin) {
    if ((host && !is_header_text(*host)) || (origin && !is_header_text(*origin))) {
        return refuse(host, origin);
    }
    if (host) {
        std::string h = host_without_port(*host);
        // A name without a dot, such as "nas", counts as local. A public name such as
        // "example.com" is refused here even when Origin repeats it.
        bool local = is_ip_literal(h) || h.find('.') == std::string::npos;
        for (auto suffix : kLocalSuffixes) local = local || ends_with(h, suffix);
        if (!local) return refuse(host, origin);
    }
    if (!origin) return false;
    std::size_t scheme_end = origin->find("://");
    // Browsers send the Origin "null" for pages without a usable origin; it has no "://" and is
    // refused.
    if (scheme_end == std::string_view::npos) return refuse(host, origin);
    std::string o = host_without_port(origin->substr(scheme_end + 3));
    if (o == "localhost" || ends_with(o, ".localhost")) return false;
    if (is_ipv4_loopback(o) || is_ipv6_loopback(o)) return false;
    if (!host) return refuse(host, origin);
    if (o == host_without_port(*host)) return false;
    return refuse(host, origin);
}

bool is_foreign_request(const boost::beast::http::fields& headers) {
    auto read = [&](boost::beast::http::field f) -> std::optional<std::string_view> {
        auto it = headers.find(f);
        if (it == headers.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    };
    return is_foreign_request(read(boost::beast::http::field::host),
                              read(boost::beast::http::field::origin));
}

}  // namespace vantry_host::gate

// The foreign-page check: refuses requests that a web page loaded from
// elsewhere sends to this host, judged by the Host and Origin headers.
// The HTTP router runs it as its outermost layer; the board server runs it on
// every WebSocket upgrade request. (The peer check of accepted connections is
// gate_peer.hpp.)
#pragma once

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vantry_host::gate {

// The host part of a Host value, or of the part of an Origin value behind
// "://": lower-case ASCII, without port, brackets or trailing dots.
std::string host_without_port(std::string_view value);

// An IPv4 literal (four decimal numbers 0..255, no leading zeros) or an IPv6
// literal in any of its textual forms.
bool is_ip_literal(std::string_view host);

// True when every byte is visible ASCII (0x20..0x7E) or a tab.
bool is_header_text(std::string_view value);

// True when the request comes from a foreign page and must be refused.
// Absent headers are std::nullopt. Logs the refusal at warn, target
// "vantry_host::gate".
bool is_foreign_request(std::optional<std::string_view> host,
                        std::optional<std::string_view> origin);

// The same, reading the first Host and the first Origin header of a request
// (a Beast request converts to its fields).
bool is_foreign_request(const boost::beast::http::fields& headers);

}  // namespace vantry_host::gate

// Names as DNS messages carry them: each label after its length byte, an
// empty label at the end, or a two-byte pointer to where the rest of the
// name stands earlier in the message. The responder and the app's discovery
// read and write them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantry_host::mdns {

// Reads the name at `pos` into `out`, each label as sent and followed by "."
// ("." for the root), and moves `pos` past it; false on a malformed name (cut
// short, a reserved label type, a pointer past the end, more than 16 pointers
// or a name past 255 bytes).
bool read_dns_name(const std::uint8_t* data, std::size_t len, std::size_t& pos, std::string& out);

// Appends `name` ("a.b.local.", the final dot optional): its non-empty labels,
// each cut to 63 bytes, then the empty one.
void append_dns_name(std::vector<std::uint8_t>& out, std::string_view name);

}  // namespace vantry_host::mdns

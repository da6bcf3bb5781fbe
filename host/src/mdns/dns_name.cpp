/*
 * Converts names between DNS wire form and dotted text. Reading follows compression pointers,
 * while appending writes labels in full and never emits a pointer.
 */
#include "mdns/dns_name.hpp"

#include <algorithm>

namespace vantry_host::mdns {

bool read_dns_name(const std::uint8_t* data, std::size_t len, std::size_t& pos, std::string& out) {
    std::size_t p = pos;
    bool jumped = false;
    int jumps = 0;
    out.clear();
    while (true) {
        if (p >= len) return false;
        std::uint8_t l = data[p];
        if ((l & 0xC0) == 0xC0) {
            // The cap on jumps ends a cycle of pointers that lead back to each other.
            if (p + 1 >= len || ++jumps > 16) return false;
            // The low six bits and the next byte form a 14-bit offset from the message start: 0xC0
            // 0x0C gives 12.
            std::size_t target = std::size_t(l & 0x3F) << 8 | data[p + 1];
            // The first pointer ends the name for the caller, so later jumps must not move pos
            // again.
            if (!jumped) pos = p + 2;
            jumped = true;
            if (target >= len) return false;
            p = target;
            continue;
        }
        if (l & 0xC0) return false;
        ++p;
        if (l == 0) break;
        if (p + l > len || out.size() + l > 255) return false;
        out.append(reinterpret_cast<const char*>(data + p), l);
        out += '.';
        p += l;
    }
    if (!jumped) pos = p;
    if (out.empty()) out.push_back('.');
    return true;
}

void append_dns_name(std::vector<std::uint8_t>& out, std::string_view name) {
    while (!name.empty()) {
        auto dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (!label.empty()) {
            const std::size_t n = std::min<std::size_t>(label.size(), 63);
            out.push_back(std::uint8_t(n));
            out.insert(out.end(), label.begin(), label.begin() + n);
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
}

}  // namespace vantry_host::mdns

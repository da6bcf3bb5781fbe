// A Brotli stream of uncompressed meta-blocks only (a 64 KiB window, blocks of
// at most 64 KiB): any decoder gives the bytes back by copying them, for files
// that compression would barely shrink.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantry_desktop::config {

inline std::string brotli_stored_stream(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 4 * (in.size() / 65536 + 1) + 2);
    std::uint64_t acc = 0;
    int bits = 0;
    auto put = [&](std::uint64_t value, int n) {
        acc |= value << bits;
        bits += n;
        while (bits >= 8) {
            out += char(acc & 0xff);
            acc >>= 8;
            bits -= 8;
        }
    };
    auto pad = [&] {
        if (bits > 0) put(0, 8 - bits);
    };
    put(0, 1);  // WBITS 16
    for (std::size_t at = 0; at < in.size(); at += 65536) {
        const std::size_t len = std::min<std::size_t>(65536, in.size() - at);
        put(0, 1);         // ISLAST
        put(0, 2);         // MNIBBLES 4
        put(len - 1, 16);  // MLEN - 1
        put(1, 1);         // ISUNCOMPRESSED
        pad();
        out.append(in.substr(at, len));
    }
    put(1, 1);  // ISLAST
    put(1, 1);  // ISLASTEMPTY
    pad();
    return out;
}

}  // namespace vantry_desktop::config

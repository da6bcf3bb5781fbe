// SipHash-1-3 with its 128-bit output: the key hash of the embedded tables,
// shared by the build-time generator and the lookups in the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vantry_desktop::config {

struct SipHash128 {
    std::uint64_t h1 = 0;
    std::uint64_t h2 = 0;
};

// `b` must lie between 1 and 63, since a shift by 64 would be undefined.
constexpr std::uint64_t rotl64(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Runs one round per eight-byte word and three before each half of the output. Any change here
// alters every slot computed from the hash, so tables built earlier would no longer match their
// lookups.
inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    v1 ^= 0xee;
    auto round = [&] {
        v0 += v1; v1 = rotl64(v1, 13); v1 ^= v0; v0 = rotl64(v0, 32);
        v2 += v3; v3 = rotl64(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl64(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl64(v1, 17); v1 ^= v2; v2 = rotl64(v2, 32);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // Bytes are assembled lowest first, which gives the same hash whatever the machine's byte
        // order.
        for (int b = 0; b < 8; ++b) m |= std::uint64_t(p[i + b]) << (8 * b);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The final word holds the zero to seven leftover bytes, with the length's low byte on top.
    // Ten bytes make one full word, then bytes 8 and 9 plus a 10 in the top byte.
    std::uint64_t last = std::uint64_t(n & 0xff) << 56;
    for (std::size_t b = 0; i + b < n; ++b) last |= std::uint64_t(p[i + b]) << (8 * b);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xee;
    round(); round(); round();
    SipHash128 out;
    out.h1 = v0 ^ v1 ^ v2 ^ v3;
    v1 ^= 0xdd;
    round(); round(); round();
    out.h2 = v0 ^ v1 ^ v2 ^ v3;
    return out;
}

struct KeyHashes {
    std::uint32_t g, f1, f2;
};

inline KeyHashes key_hashes(std::uint64_t seed, std::string_view key) {
    SipHash128 h = siphash13_128(0, seed, key);
    return {std::uint32_t(h.h1 >> 32), std::uint32_t(h.h1), std::uint32_t(h.h2)};
}

// The sum wraps at 32 bits before the remainder is taken, and `n` must not be zero. With d1 = 2,
// d2 = 1, f1 = 5, f2 = 3 and n = 8 the slot is 14 % 8 = 6.
inline std::uint32_t displaced_slot(const KeyHashes& h, std::uint32_t d1, std::uint32_t d2, std::uint32_t n) {
    return (d2 + h.f1 * d1 + h.f2) % n;
}

}  // namespace vantry_desktop::config

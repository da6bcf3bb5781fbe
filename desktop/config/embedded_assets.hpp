// The front-end carried inside the program: every file as one Brotli stream
// keyed by URL path, and the script hashes the pages' policy needs. The
// tables are generated at build time (see generator/) and never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantry_desktop::config {

struct Displacement {
    std::uint32_t d1;
    std::uint32_t d2;
};

// A compress-hash-displace map: one SipHash of the key gives its slot.
struct PerfectHash {
    std::uint64_t seed = 0;
    std::span<const Displacement> displacements;

    // The slot a key would occupy among `entries` slots.
    std::uint32_t slot(std::string_view key, std::size_t entries) const;
};

struct AssetEntry {
    std::string_view key;
    const unsigned char* stream;  // Brotli stream inside the linked blob
    std::size_t stream_size;
    std::size_t size;  // decompressed
};

struct EmbeddedAssetTable {
    PerfectHash hash;
    std::span<const AssetEntry> entries;  // in slot order

    const AssetEntry* find(std::string_view key) const;
    // The decompressed bytes under exactly `key`, in a new buffer.
    std::optional<std::vector<unsigned char>> get(std::string_view key) const;
};

struct GlobalScriptHashes {
    std::span<const std::string_view> hashes;  // sorted, one per script file
};

struct PageHashesEntry {
    std::string_view key;
    std::span<const std::string_view> hashes;  // the page's inline scripts in order
};

struct PageScriptHashes {
    PerfectHash hash;
    std::span<const PageHashesEntry> entries;

    const PageHashesEntry* find(std::string_view key) const;
    std::optional<std::span<const std::string_view>> get(std::string_view key) const;
};

struct EmbeddedAssets {
    EmbeddedAssetTable assets;
    GlobalScriptHashes global_hashes;
    PageScriptHashes page_hashes;
    // Where the generator read the files, for tests and diagnostics.
    std::string_view source_dir;
};

// Defined by the generated index that the program links.
EmbeddedAssets embedded_assets();

// Decompresses one stream; nothing when it is damaged or not `size` bytes.
std::optional<std::vector<unsigned char>> brotli_decompress(const unsigned char* data, std::size_t n,
                                                            std::size_t size);

}  // namespace vantry_desktop::config

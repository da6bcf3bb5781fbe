// The front-end carried inside the program: every file as one Brotli stream
// keyed by URL path, and the script hashes the pages' policy needs. The
// tables are generated at build time (see generator/) and never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

// A decompressed file in a buffer of its own. The buffer is not zeroed
// first, since the decoder writes every byte, and it comes from malloc so
// that it can be handed on (to GLib, say) without a copy.
class AssetBytes {
public:
    AssetBytes() = default;
    explicit AssetBytes(std::size_t size);

    unsigned char* data() { return data_.get(); }
    const unsigned char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    const unsigned char* begin() const { return data_.get(); }
    const unsigned char* end() const { return data_.get() + size_; }
    // Gives up the buffer, to be released with std::free; null when empty.
    unsigned char* release() {
        size_ = 0;
        return data_.release();
    }

private:
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> data_;
    std::size_t size_ = 0;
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
    std::optional<AssetBytes> get(std::string_view key) const;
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

// Decompresses one stream in one pass into a buffer of exactly `size` bytes;
// nothing when it is damaged or not `size` bytes.
std::optional<AssetBytes> brotli_decompress(const unsigned char* data, std::size_t n,
                                                            std::size_t size);

}  // namespace vantry_desktop::config

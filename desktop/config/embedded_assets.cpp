/*
 * Both tables are searched by one template: a hash picks the slot and a key comparison confirms
 * it. Assets are then decompressed into a new buffer on every get(), while page hashes come back
 * as a view into the table. A missing key and a damaged stream both yield nothing.
 */
#include "embedded_assets.hpp"

#include "siphash.hpp"

#include <brotli/decode.h>

#include <new>

namespace vantry_desktop::config {

AssetBytes::AssetBytes(std::size_t size) : size_(size) {
    if (size == 0) return;
    data_.reset(static_cast<unsigned char*>(std::malloc(size)));
    if (!data_) throw std::bad_alloc();
}

std::uint32_t PerfectHash::slot(std::string_view key, std::size_t entries) const {
    KeyHashes h = key_hashes(seed, key);
    const Displacement& d = displacements[h.g % displacements.size()];
    return displaced_slot(h, d.d1, d.d2, std::uint32_t(entries));
}

template <typename Entry>
static const Entry* find_in(const PerfectHash& hash, std::span<const Entry> entries, std::string_view key) {
    // slot() takes a remainder by the displacement count, so an empty table must stop here.
    if (entries.empty() || hash.displacements.empty()) return nullptr;
    const Entry& e = entries[hash.slot(key, entries.size())];
    // A key outside the table still hashes to some slot, so the stored key decides.
    return e.key == key ? &e : nullptr;
}

const AssetEntry* EmbeddedAssetTable::find(std::string_view key) const { return find_in(hash, entries, key); }

std::optional<AssetBytes> EmbeddedAssetTable::get(std::string_view key) const {
    const AssetEntry* e = find(key);
    if (!e) return std::nullopt;
    return brotli_decompress(e->stream, e->stream_size, e->size);
}

const PageHashesEntry* PageScriptHashes::find(std::string_view key) const { return find_in(hash, entries, key); }

std::optional<std::span<const std::string_view>> PageScriptHashes::get(std::string_view key) const {
    const PageHashesEntry* e = find(key);
    if (!e) return std::nullopt;
    return e->hashes;
}

std::optional<AssetBytes> brotli_decompress(const unsigned char* data, std::size_t n, std::size_t size) {
    AssetBytes out(size);
    // An empty file has no buffer; the decoder gets this byte's address instead of null.
    unsigned char none = 0;
    std::size_t written = size;
    // A stream longer than `size` does not fit and fails here.
    if (BrotliDecoderDecompress(n, data, &written, size ? out.data() : &none) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
        return std::nullopt;
    }
    // A shorter stream decodes successfully: 7 bytes for a size of 10 would leave 3 uninitialised.
    if (written != size) return std::nullopt;
    return out;
}

}  // namespace vantry_desktop::config

// libFuzzer target: the PNG reader of the thumbnailer, on the input as a file:
// the chunks before the image data, then every row of an image small enough
// to pass the thumbnailer's size check (scaled down here to keep runs short),
// which must be the rows libpng gives.
// fuzz-sources: host/src/media/png_reader.cpp
// fuzz-libs: -lpng
#include "fuzz_support.hpp"

#include "media/png_reader.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#ifndef VANTRY_FUZZ_ENTRY
#define VANTRY_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace fuzz_png {

using vantry_host::media::PngReader;

// Decoded pixels one run may need at most.
inline constexpr std::uint64_t kPixelBytes = 16u << 20;

inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

// The input with every whole chunk's CRC made right, so that mutations reach
// the image data instead of stopping at the first checksum.
inline std::vector<std::uint8_t> with_good_crcs(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out(data, data + size);
    std::size_t at = 8;
    while (at + 12 <= out.size()) {
        const std::uint64_t len = std::uint64_t{out[at]} << 24 | out[at + 1] << 16 | out[at + 2] << 8 | out[at + 3];
        if (len > out.size() - at - 12) break;
        const std::uint32_t c = crc32(out.data() + at + 4, 4 + len);
        std::uint8_t* dst = out.data() + at + 8 + len;
        dst[0] = static_cast<std::uint8_t>(c >> 24);
        dst[1] = static_cast<std::uint8_t>(c >> 16);
        dst[2] = static_cast<std::uint8_t>(c >> 8);
        dst[3] = static_cast<std::uint8_t>(c);
        at += 12 + len;
    }
    return out;
}

using Rows = std::vector<std::vector<std::uint8_t>>;

struct PngInput {
    const std::uint8_t* data;
    std::size_t size, at;
};

// The rows libpng (libvips's PNG loader here) gives for the file, 16-bit
// samples in the machine's order; false where it fails.
inline bool libpng_rows(const std::uint8_t* data, std::size_t size, Rows& rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    PngInput in{data, size, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &in, [](png_structp p, png_bytep out, png_size_t n) {
        auto* src = static_cast<PngInput*>(png_get_io_ptr(p));
        if (src->size - src->at < n) png_error(p, "the file ends early");
        std::memcpy(out, src->data + src->at, n);
        src->at += n;
    });
    png_read_info(png, info);
    if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
    png_read_update_info(png, info);
    rows.assign(png_get_image_height(png, info), std::vector<std::uint8_t>(png_get_rowbytes(png, info)));
    for (auto& row : rows) png_read_row(png, row.data(), nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

inline int run_file(const std::uint8_t* data, std::size_t size);

// Each input twice: as it is, and with its chunk CRCs put right.
inline int run(const std::uint8_t* data, std::size_t size) {
    run_file(data, size);
    const auto fixed = with_good_crcs(data, size);
    return run_file(fixed.data(), fixed.size());
}

inline int run_file(const std::uint8_t* data, std::size_t size) {
    vantry_fuzz::MemoryFile file(data, size);
    PngReader reader;
    if (reader.open(file.path()) != PngReader::Open::Ready) return 0;
    const std::uint64_t w = reader.width(), h = reader.height();
    VANTRY_FUZZ_CHECK(w > 0 && h > 0 && w <= PngReader::kMaxSide && h <= PngReader::kMaxSide);
    VANTRY_FUZZ_CHECK(reader.bands() >= 1 && reader.bands() <= 4);
    const std::size_t sample = reader.sixteen() ? 2 : 1;
    VANTRY_FUZZ_CHECK(reader.row_bytes() == w * static_cast<std::uint64_t>(reader.bands()) * sample);
    if (reader.row_bytes() * h > kPixelBytes) return 0;

    // In blocks of rows, as the thumbnailer takes them.
    const std::size_t stride = reader.row_bytes();
    std::vector<std::uint8_t> block(stride * 16);
    Rows rows;
    std::uint32_t row = 0;
    while (row < reader.height()) {
        const std::size_t n = std::min<std::size_t>(16, reader.height() - row);
        if (!reader.read_rows(block.data(), n, stride)) {
            // Once failed, it stays failed.
            VANTRY_FUZZ_CHECK(reader.next_row() == nullptr);
            return 0;
        }
        for (std::size_t i = 0; i < n; ++i) rows.emplace_back(block.data() + i * stride, block.data() + (i + 1) * stride);
        row += static_cast<std::uint32_t>(n);
        VANTRY_FUZZ_CHECK(reader.rows_read() == row);
    }
    // Past the last row there is none.
    VANTRY_FUZZ_CHECK(reader.next_row() == nullptr);
    // A file the reader takes whole, libvips's own loader takes too, with the same pixels.
    Rows theirs;
    const bool loaded = libpng_rows(data, size, theirs);
    VANTRY_FUZZ_CHECK(loaded);
    VANTRY_FUZZ_CHECK(!loaded || theirs == rows);
    return 0;
}

}  // namespace fuzz_png

extern "C" int VANTRY_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) { return fuzz_png::run(data, size); }

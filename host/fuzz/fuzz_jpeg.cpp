// libFuzzer target: the JPEG reader of the thumbnailer, on the input as a
// file: the header, the scale, then every row of an image small enough to
// pass the thumbnailer's size check (scaled down here to keep runs short).
// fuzz-sources: host/src/media/jpeg_reader.cpp
// fuzz-libs: -ljpeg
#include "fuzz_support.hpp"

#include "media/jpeg_reader.hpp"

#include <algorithm>
#include <vector>

#ifndef VANTRY_FUZZ_ENTRY
#define VANTRY_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace fuzz_jpeg {

using vantry_host::media::JpegReader;

// Decoded pixels one run may need at most.
inline constexpr std::uint64_t kPixelBytes = 16u << 20;

inline int run(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    vantry_fuzz::MemoryFile file(data, size);
    JpegReader reader;
    if (reader.open(file.path()) != JpegReader::Open::Ready) return 0;
    const std::uint64_t w = reader.image_width(), h = reader.image_height();
    VANTRY_FUZZ_CHECK(w > 0 && h > 0);
    if (w * h * 3 > kPixelBytes) return 0;

    // A thumbnail bound picked by the input's last byte.
    const std::uint32_t bound = 1 + data[size - 1];
    const std::uint32_t tw = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, bound));
    const std::uint32_t th = static_cast<std::uint32_t>(std::min<std::uint64_t>(h, bound));
    reader.scale_to_cover(tw, th);
    if (reader.width() == 0 || reader.height() == 0) return 0;  // the scale was refused
    VANTRY_FUZZ_CHECK(reader.scale_eighths() >= 1 && reader.scale_eighths() <= 8);
    VANTRY_FUZZ_CHECK(reader.width() <= w && reader.height() <= h);
    VANTRY_FUZZ_CHECK(reader.row_bytes() >= std::size_t{reader.width()} * 3);

    // In blocks of rows, as the thumbnailer takes them.
    const std::size_t stride = reader.row_bytes();
    std::vector<std::uint8_t> block(stride * 16);
    std::uint32_t row = 0;
    while (row < reader.height()) {
        const std::size_t n = std::min<std::size_t>(16, reader.height() - row);
        if (!reader.read_rows(block.data(), n, stride)) {
            VANTRY_FUZZ_CHECK(!reader.error().empty());
            // Once failed, it stays failed.
            VANTRY_FUZZ_CHECK(!reader.read_rows(block.data(), 1, stride));
            return 0;
        }
        row += static_cast<std::uint32_t>(n);
    }
    return 0;
}

}  // namespace fuzz_jpeg

extern "C" int VANTRY_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) { return fuzz_jpeg::run(data, size); }

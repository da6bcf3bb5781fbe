// A JPEG decoder for thumbnails: libjpeg straight, scaled by any M/8 while
// decoding (libvips's loader offers only 1/2, 1/4 and 1/8), to 8-bit RGB rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vantry_host::media {

class JpegReader {
public:
    enum class Open { Ready, NotMine };

    JpegReader();
    ~JpegReader();
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    // Reads the markers up to the first scan. NotMine: anything but a three
    // component YCbCr or RGB image of 8-bit samples (gray, CMYK, YCCK, 12-bit),
    // or a header libjpeg refuses: libvips's loader reads those.
    Open open(const std::filesystem::path& file);
    std::uint32_t image_width() const;
    std::uint32_t image_height() const;

    // Decodes at the smallest scale M/8 that still covers width x height.
    void scale_to_cover(std::uint32_t width, std::uint32_t height);
    int scale_eighths() const;
    std::uint32_t width() const;  // whole pixels of the scaled image
    std::uint32_t height() const;
    std::size_t row_bytes() const;  // a decoded row, with its last partial pixel
    int bands() const { return 3; }
    bool sixteen() const { return false; }

    // The next `rows` rows, `stride` bytes apart. False on damaged data or a
    // file that ends early; error() then says why, in libjpeg's words.
    bool read_rows(std::uint8_t* dst, std::size_t rows, std::size_t stride);
    const char* error_domain() const { return "VipsJpeg"; }
    std::string error() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace vantry_host::media

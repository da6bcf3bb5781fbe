// A PNG decoder for thumbnails: ISA-L inflate over the common files (8 or 16
// bits per sample, gray, gray with alpha, RGB, RGBA, not interlaced, no EXIF,
// no tRNS), giving the same pixels as libvips's own loader; every other file
// is left to that loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct inflate_state;

namespace vantry_host::media {

class PngReader {
public:
    static constexpr std::uint32_t kMaxSide = 1000000;
    enum class Open { Ready, NotMine, Broken };

    // Whether ISA-L is on this machine (it is looked up at run time); without
    // it every file is NotMine.
    static bool available();

    PngReader();
    ~PngReader();
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    // Reads the chunks before the image data. NotMine: a file libvips's own
    // loader should read.
    Open open(const std::filesystem::path& file);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    int bands() const { return bands_; }
    bool sixteen() const { return sample_bytes_ == 2; }

    // The next row, unfiltered, samples in the machine's byte order; null on
    // damaged data.
    const std::uint8_t* next_row();
    std::uint32_t rows_read() const { return row_; }
    std::size_t row_bytes() const { return row_bytes_; }

    // The next `rows` rows, `stride` bytes apart; false on damaged data.
    bool read_rows(std::uint8_t* dst, std::size_t rows, std::size_t stride);
    const char* error_domain() const { return "vantry"; }
    std::string error() const { return "damaged image data"; }

private:
    struct Isal;

    bool read_exact(std::uint8_t* dst, std::size_t n);
    bool skip(std::uint64_t n);
    bool refill();
    bool check_crc(const std::uint8_t* type_and_data, std::size_t n);
    bool idat_input(const std::uint8_t** data, std::size_t* len);
    void consume(const std::uint8_t* data, std::size_t used);
    bool inflate_step();
    bool inflate_into(std::uint8_t* dst, std::size_t n);
    bool finish();
    bool unfilter();

    static const Isal* isal();

    const Isal* fns_ = nullptr;
    int fd_ = -1;
    std::uint8_t buf_[8192];  // the read buffer
    std::size_t buf_pos_ = 0, buf_len_ = 0;
    std::unique_ptr<inflate_state> state_;
    const std::uint8_t* pending_in_ = nullptr;
    std::uint32_t idat_left_ = 0;  // bytes of the current IDAT chunk not yet buffered out
    std::uint32_t crc_ = 0;        // of the current IDAT chunk so far
    bool idat_end_ = false;        // the last IDAT chunk's CRC was read (or the data was damaged)
    bool crc_ok_ = false;          // and it matched
    std::uint32_t width_ = 0, height_ = 0;
    int bands_ = 0, sample_bytes_ = 1;
    std::size_t pixel_bytes_ = 0, row_bytes_ = 0;
    std::uint32_t row_ = 0;
    bool failed_ = false;
    std::vector<std::uint8_t> cur_, prev_, out_;
};

}  // namespace vantry_host::media

#include "media/png_reader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#if __has_include(<isa-l/igzip_lib.h>)
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#define VANTRY_PNG_READER 1
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vantry_host::media {

namespace fs = std::filesystem;

#ifdef VANTRY_PNG_READER

// Most of a PNG's decoding time is inflating its image data. The system's
// libvips reads PNG through libpng and zlib; ISA-L inflates the same stream
// in well under the time. ISA-L is looked up at run time, so a machine
// without it thumbnails through libvips alone.

struct PngReader::Isal {
    decltype(&::isal_inflate_init) inflate_init;
    decltype(&::isal_inflate) inflate;
    decltype(&::crc32_gzip_refl) crc32;
};

const PngReader::Isal* PngReader::isal() {
    static const Isal* found = []() -> const Isal* {
        void* lib = ::dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        static Isal fns;
        fns.inflate_init = reinterpret_cast<decltype(fns.inflate_init)>(::dlsym(lib, "isal_inflate_init"));
        fns.inflate = reinterpret_cast<decltype(fns.inflate)>(::dlsym(lib, "isal_inflate"));
        fns.crc32 = reinterpret_cast<decltype(fns.crc32)>(::dlsym(lib, "crc32_gzip_refl"));
        if (!fns.inflate_init || !fns.inflate || !fns.crc32) return nullptr;
        return &fns;
    }();
    return found;
}

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool chunk_letters(std::string_view type) {
    return std::all_of(type.begin(), type.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

bool PngReader::available() { return isal() != nullptr; }

PngReader::PngReader() : state_(std::make_unique<inflate_state>()) {}

PngReader::~PngReader() {
    if (fd_ >= 0) ::close(fd_);
}

PngReader::Open PngReader::open(const fs::path& file) {
    fns_ = isal();
    if (!fns_) return Open::NotMine;
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Open::NotMine;
    std::uint8_t sig[8];
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!read_exact(sig, 8) || std::memcmp(sig, kSignature, 8) != 0) return Open::NotMine;
    bool first = true, palette = false;
    for (;;) {
        std::uint8_t head[8];
        if (!read_exact(head, 8)) return Open::NotMine;
        const std::uint32_t len = be32(head);
        const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
        if (len > 0x7fffffffu) return Open::NotMine;
        if (first) {
            if (type != "IHDR" || len != 13) return Open::NotMine;
            std::uint8_t ihdr[17];
            std::memcpy(ihdr, head + 4, 4);
            if (!read_exact(ihdr + 4, 13) || !check_crc(ihdr, 17)) return Open::NotMine;
            width_ = be32(ihdr + 4);
            height_ = be32(ihdr + 8);
            const int depth = ihdr[12], color = ihdr[13];
            // Past libpng's own limit of a million per side, the file is left to the
            // loader, which refuses it; the size check then never sees a
            // width that libvips cannot hold.
            if (width_ == 0 || height_ == 0 || width_ > kMaxSide || height_ > kMaxSide) return Open::NotMine;
            if (ihdr[14] != 0 || ihdr[15] != 0 || ihdr[16] != 0) return Open::NotMine;  // interlaced or unknown
            if (depth != 8 && depth != 16) return Open::NotMine;
            switch (color) {
                case 0: bands_ = 1; break;
                case 4: bands_ = 2; break;
                case 2: bands_ = 3; break;
                case 6: bands_ = 4; break;
                default: return Open::NotMine;  // palette
            }
            sample_bytes_ = depth / 8;
            first = false;
            continue;
        }
        if (type == "IDAT") {
            idat_left_ = len;
            crc_ = fns_->crc32(0, head + 4, 4);
            break;
        }
        // Chunks that would change what libvips's loader gives.
        if (type == "tRNS" || type == "eXIf" || (type == "PLTE" && bands_ < 3) || type == "IEND") return Open::NotMine;
        // libpng refuses a chunk type that is not four letters, a critical
        // chunk it does not know and a second palette: left to the loader too.
        if (!chunk_letters(type)) return Open::NotMine;
        if (type == "PLTE") {
            if (palette) return Open::NotMine;
            palette = true;
        } else if (type[0] >= 'A' && type[0] <= 'Z') {
            return Open::NotMine;
        }
        if (!skip(static_cast<std::uint64_t>(len) + 4)) return Open::NotMine;
    }
    pixel_bytes_ = static_cast<std::size_t>(bands_) * sample_bytes_;
    row_bytes_ = static_cast<std::size_t>(width_) * pixel_bytes_;
    fns_->inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
    return Open::Ready;
}

const std::uint8_t* PngReader::next_row() {
    if (failed_ || row_ >= height_) return nullptr;
    if (cur_.empty()) {
        cur_.assign(row_bytes_ + 1, 0);
        prev_.assign(row_bytes_ + 1, 0);
    }
    std::swap(cur_, prev_);
    if (!inflate_into(cur_.data(), cur_.size()) || !unfilter()) {
        failed_ = true;
        return nullptr;
    }
    ++row_;
    if (row_ == height_ && !finish()) {
        failed_ = true;
        return nullptr;
    }
    if (sample_bytes_ == 2) {
        // Big-endian on disk; kept apart so the next row unfilters against the stored bytes.
        out_.resize(row_bytes_);
        const std::uint8_t* in = cur_.data() + 1;
        for (std::size_t i = 0; i < row_bytes_; i += 2) {
            const std::uint16_t v = static_cast<std::uint16_t>(in[i] << 8 | in[i + 1]);
            std::memcpy(out_.data() + i, &v, 2);
        }
        return out_.data();
    }
    return cur_.data() + 1;
}

bool PngReader::read_rows(std::uint8_t* dst, std::size_t rows, std::size_t stride) {
    for (std::size_t i = 0; i < rows; ++i) {
        const std::uint8_t* r = next_row();
        if (!r) return false;
        std::memcpy(dst + stride * i, r, row_bytes_);
    }
    return true;
}

bool PngReader::read_exact(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
        if (buf_pos_ == buf_len_ && !refill()) return false;
        const std::size_t take = std::min(n, buf_len_ - buf_pos_);
        std::memcpy(dst, buf_ + buf_pos_, take);
        buf_pos_ += take;
        dst += take;
        n -= take;
    }
    return true;
}

bool PngReader::skip(std::uint64_t n) {
    while (n > 0) {
        if (buf_pos_ == buf_len_ && !refill()) return false;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_len_ - buf_pos_));
        buf_pos_ += take;
        n -= take;
    }
    return true;
}

bool PngReader::refill() {
    for (;;) {
        ssize_t got = ::read(fd_, buf_, sizeof buf_);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buf_pos_ = 0;
        buf_len_ = static_cast<std::size_t>(got);
        return true;
    }
}

bool PngReader::check_crc(const std::uint8_t* type_and_data, std::size_t n) {
    std::uint8_t stored[4];
    if (!read_exact(stored, 4)) return false;
    return fns_->crc32(0, type_and_data, n) == be32(stored);
}

// Makes the buffered bytes of the current IDAT chunk available; moves on
// to the next IDAT chunk at the end of one, checking each chunk's CRC.
bool PngReader::idat_input(const std::uint8_t** data, std::size_t* len) {
    while (idat_left_ == 0) {
        // Past the last chunk nothing more is read: the inflater may call
        // again for output it holds, and the bytes after it are not image data.
        if (idat_end_) return false;
        idat_end_ = true;
        std::uint8_t trailer[12];
        if (!read_exact(trailer, 4)) return false;
        crc_ok_ = be32(trailer) == crc_;
        if (!crc_ok_) return false;
        if (!read_exact(trailer + 4, 8)) return false;
        if (std::string_view(reinterpret_cast<const char*>(trailer + 8), 4) != "IDAT") return false;
        idat_left_ = be32(trailer + 4);
        if (idat_left_ > 0x7fffffffu) return false;
        crc_ = fns_->crc32(0, trailer + 8, 4);
        idat_end_ = crc_ok_ = false;
    }
    if (buf_pos_ == buf_len_ && !refill()) return false;
    *data = buf_ + buf_pos_;
    *len = std::min<std::size_t>(idat_left_, buf_len_ - buf_pos_);
    return true;
}

void PngReader::consume(const std::uint8_t* data, std::size_t used) {
    crc_ = fns_->crc32(crc_, data, used);
    buf_pos_ += used;
    idat_left_ -= static_cast<std::uint32_t>(used);
}

// One call of the inflater, first feeding it the next image data when it
// has none; false when it fails or can make no progress.
bool PngReader::inflate_step() {
    if (state_->avail_in == 0 && state_->block_state != ISAL_BLOCK_FINISH) {
        const std::uint8_t* in = nullptr;
        std::size_t len = 0;
        // Without more data the inflater may still hold output of its own.
        if (idat_input(&in, &len)) {
            state_->next_in = const_cast<std::uint8_t*>(in);
            state_->avail_in = static_cast<std::uint32_t>(len);
            pending_in_ = in;
        }
    }
    const std::uint32_t in_before = state_->avail_in, out_before = state_->avail_out;
    const int rc = fns_->inflate(state_.get());
    const std::uint32_t used = in_before - state_->avail_in;
    consume(pending_in_, used);
    pending_in_ += used;
    if (rc < 0) return false;
    return used > 0 || state_->avail_out != out_before || state_->block_state == ISAL_BLOCK_FINISH;
}

bool PngReader::inflate_into(std::uint8_t* dst, std::size_t n) {
    state_->next_out = dst;
    state_->avail_out = static_cast<std::uint32_t>(n);
    while (state_->avail_out > 0) {
        const std::uint32_t out_before = state_->avail_out;
        if (!inflate_step()) return false;
        // Ended with rows still missing: too little image data.
        if (state_->block_state == ISAL_BLOCK_FINISH && state_->avail_out == out_before) return false;
    }
    return true;
}

// After the last row: the stream must end (its checksum checked) within
// the image data, and the chunk it ends in must be whole with the right CRC,
// as libvips's loader wants it; the chunks after it are not read.
bool PngReader::finish() {
    std::uint8_t scratch[256];
    while (state_->block_state != ISAL_BLOCK_FINISH) {
        state_->next_out = scratch;
        state_->avail_out = sizeof scratch;
        if (!inflate_step()) return false;
    }
    // The chunk's CRC was read when the inflater asked for more input.
    if (idat_end_) return crc_ok_;
    // What the inflater left of the chunk starts at buf_pos_ (consume() moved past the rest).
    while (idat_left_ > 0) {
        if (buf_pos_ == buf_len_ && !refill()) return false;
        const std::size_t take = std::min<std::size_t>(idat_left_, buf_len_ - buf_pos_);
        consume(buf_ + buf_pos_, take);
    }
    std::uint8_t stored[4];
    return read_exact(stored, 4) && be32(stored) == crc_;
}

bool PngReader::unfilter() {
    std::uint8_t* x = cur_.data() + 1;
    const std::uint8_t* up = prev_.data() + 1;  // zeros before the first row
    const std::size_t n = row_bytes_, bpp = pixel_bytes_;
    switch (cur_[0]) {
        case 0: break;
        case 1:
            for (std::size_t i = bpp; i < n; ++i) x[i] = static_cast<std::uint8_t>(x[i] + x[i - bpp]);
            break;
        case 2:
            for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<std::uint8_t>(x[i] + up[i]);
            break;
        case 3:
            for (std::size_t i = 0; i < bpp; ++i) x[i] = static_cast<std::uint8_t>(x[i] + (up[i] >> 1));
            for (std::size_t i = bpp; i < n; ++i)
                x[i] = static_cast<std::uint8_t>(x[i] + ((x[i - bpp] + up[i]) >> 1));
            break;
        case 4:
            for (std::size_t i = 0; i < bpp; ++i) x[i] = static_cast<std::uint8_t>(x[i] + up[i]);
            for (std::size_t i = bpp; i < n; ++i) {
                const int a = x[i - bpp], b = up[i], c = up[i - bpp];
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                x[i] = static_cast<std::uint8_t>(x[i] + pred);
            }
            break;
        default: return false;
    }
    return true;
}

#else  // no ISA-L: every PNG goes to libvips's loader

}  // namespace vantry_host::media
struct inflate_state {};
namespace vantry_host::media {

struct PngReader::Isal {};
const PngReader::Isal* PngReader::isal() { return nullptr; }
bool PngReader::available() { return false; }
PngReader::PngReader() = default;
PngReader::~PngReader() = default;
PngReader::Open PngReader::open(const fs::path&) { return Open::NotMine; }
const std::uint8_t* PngReader::next_row() { return nullptr; }
bool PngReader::read_rows(std::uint8_t*, std::size_t, std::size_t) { return false; }

#endif  // VANTRY_PNG_READER

}  // namespace vantry_host::media

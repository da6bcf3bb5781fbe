/*
 * Decodes a JPEG file to RGB rows through libjpeg, shrinking it during the decode. One State holds
 * the decompressor, its error handler, its input source and the descriptor, and the libjpeg
 * callbacks find it through client_data. Calls go open, scale_to_cover, then read_rows as often as
 * needed; the scaled sizes and row_bytes are set by scale_to_cover. A fatal libjpeg error jumps
 * back into the method that is running, which sets failed, and read_rows then returns false from
 * there on.
 */
#include "media/jpeg_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>

// jpeglib.h wants size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace vantry_host::media {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;

}  // namespace

// The libjpeg structs point at one another and back at State, so a State must stay at one address
// once open has linked them.
struct JpegReader::State {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_source_mgr src{};
    std::jmp_buf jmp{};
    char message[JMSG_LENGTH_MAX] = {};
    int fd = -1;
    bool created = false, started = false, failed = false;
    int eighths = 8;
    std::uint32_t width = 0, height = 0;  // whole pixels of the scaled image
    JOCTET buffer[kReadBuffer];

    static State* of(j_common_ptr c) { return static_cast<State*>(c->client_data); }

    // libjpeg requires that this does not return. The text is formatted before the jump so that
    // error() can give it later. The jump skips destructors, so no object that needs one may live
    // between a setjmp and the libjpeg calls after it.
    static void error_exit(j_common_ptr c) {
        State* s = of(c);
        (*c->err->format_message)(c, s->message);
        std::longjmp(s->jmp, 1);
    }
    // Warnings about damaged entropy data are not fatal, but a hundred of
    // them are, as under libvips's loader with fail-on-truncation; nothing
    // is printed.
    static void output_message(j_common_ptr) {}
    // Negative levels are warnings, the others trace messages. The hundredth warning becomes the
    // error, with its own text as the message.
    static void emit_message(j_common_ptr c, int level) {
        if (level >= 0) return;
        if (++c->err->num_warnings >= 100) error_exit(c);
    }

    static void init_source(j_decompress_ptr) {}
    static void term_source(j_decompress_ptr) {}
    // The end of the file before the end of the image is fatal: a
    // truncated upload gives no thumbnail.
    static boolean fill_input_buffer(j_decompress_ptr c) {
        State* s = of(reinterpret_cast<j_common_ptr>(c));
        for (;;) {
            const ssize_t got = ::read(s->fd, s->buffer, sizeof s->buffer);
            if (got < 0 && errno == EINTR) continue;
            // ERREXIT ends in the jump, so a zero or negative count does not reach the lines
            // below. A failed read is reported as an early end too.
            if (got <= 0) ERREXIT(c, JERR_INPUT_EOF);
            s->src.next_input_byte = s->buffer;
            s->src.bytes_in_buffer = static_cast<std::size_t>(got);
            return TRUE;
        }
    }
    // A skip may span several buffers: 100000 bytes with 1000 buffered leave 99000, a full refill
    // of 65536 leaves 33464, and the pointer moves that far into the next one.
    static void skip_input_data(j_decompress_ptr c, long n) {
        State* s = of(reinterpret_cast<j_common_ptr>(c));
        if (n <= 0) return;
        auto left = static_cast<std::size_t>(n);
        while (left > s->src.bytes_in_buffer) {
            left -= s->src.bytes_in_buffer;
            s->src.bytes_in_buffer = 0;
            fill_input_buffer(c);
        }
        s->src.next_input_byte += left;
        s->src.bytes_in_buffer -= left;
    }

    ~State() {
        if (created) jpeg_destroy_decompress(&cinfo);
        if (fd >= 0) ::close(fd);
    }
};

JpegReader::JpegReader() : s_(std::make_unique<State>()) {}
JpegReader::~JpegReader() = default;

JpegReader::Open JpegReader::open(const std::filesystem::path& file) {
    State& s = *s_;
    s.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) return Open::NotMine;

    s.cinfo.err = jpeg_std_error(&s.err);
    s.err.error_exit = &State::error_exit;
    s.err.output_message = &State::output_message;
    s.err.emit_message = &State::emit_message;
    // A jump target is valid only while the function that set it is running, so each method that
    // can raise a libjpeg error sets its own first.
    if (setjmp(s.jmp)) {
        s.failed = true;
        return Open::NotMine;
    }
    // Before creating: the version check inside may already fail.
    s.cinfo.client_data = &s;
    jpeg_CreateDecompress(&s.cinfo, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    s.created = true;
    s.src.init_source = &State::init_source;
    s.src.fill_input_buffer = &State::fill_input_buffer;
    s.src.skip_input_data = &State::skip_input_data;
    s.src.resync_to_restart = jpeg_resync_to_restart;
    s.src.term_source = &State::term_source;
    s.cinfo.src = &s.src;
    if (jpeg_read_header(&s.cinfo, TRUE) != JPEG_HEADER_OK) return Open::NotMine;
    if (s.cinfo.num_components != 3 || s.cinfo.data_precision != 8) return Open::NotMine;
    if (s.cinfo.jpeg_color_space != JCS_YCbCr && s.cinfo.jpeg_color_space != JCS_RGB) return Open::NotMine;
    // jpeg_read_header fills in the decoding defaults, so this choice has to come after it.
    s.cinfo.out_color_space = JCS_RGB;
    return Open::Ready;
}

std::uint32_t JpegReader::image_width() const { return s_->cinfo.image_width; }
std::uint32_t JpegReader::image_height() const { return s_->cinfo.image_height; }

void JpegReader::scale_to_cover(std::uint32_t width, std::uint32_t height) {
    State& s = *s_;
    // Whole pixels only: libjpeg rounds a scaled side up, its last row and
    // column then stand for part of a pixel's worth of the photo; they are
    // left out, as libvips's loader leaves them out.
    auto scaled = [](std::uint64_t side, int m) { return side * static_cast<std::uint64_t>(m) / 8; };
    // For 4000x3000 to cover 1000x1000, 2/8 gives 1000x750, too low, and 3/8 gives 1500x1125,
    // which is taken. The search stops at 8/8, so a smaller image keeps its size.
    int m = 1;
    while (m < 8 && (scaled(s.cinfo.image_width, m) < width || scaled(s.cinfo.image_height, m) < height)) ++m;
    s.eighths = m;
    s.cinfo.scale_num = static_cast<unsigned>(m);
    s.cinfo.scale_denom = 8;
    if (setjmp(s.jmp)) {
        s.failed = true;
        return;
    }
    jpeg_calc_output_dimensions(&s.cinfo);
    s.width = static_cast<std::uint32_t>(scaled(s.cinfo.image_width, s.eighths));
    s.height = static_cast<std::uint32_t>(scaled(s.cinfo.image_height, s.eighths));
}

int JpegReader::scale_eighths() const { return s_->eighths; }
std::uint32_t JpegReader::width() const { return s_->width; }
std::uint32_t JpegReader::height() const { return s_->height; }
// Uses libjpeg's rounded-up width, since that is what it writes per row: 1001 pixels at 3/8 give
// 376 pixels or 1128 bytes, while width() is 375. The stride passed to read_rows must be at least
// this.
std::size_t JpegReader::row_bytes() const { return static_cast<std::size_t>(s_->cinfo.output_width) * 3; }

bool JpegReader::read_rows(std::uint8_t* dst, std::size_t rows, std::size_t stride) {
    State& s = *s_;
    if (s.failed) return false;
    if (setjmp(s.jmp)) {
        s.failed = true;
        return false;
    }
    if (!s.started) {
        // A progressive file is read whole here.
        jpeg_start_decompress(&s.cinfo);
        s.started = true;
    }
    std::size_t done = 0;
    while (done < rows) {
        JSAMPROW ptrs[16];
        const std::size_t n = std::min<std::size_t>(rows - done, 16);
        for (std::size_t i = 0; i < n; ++i) ptrs[i] = dst + (done + i) * stride;
        const JDIMENSION got = jpeg_read_scanlines(&s.cinfo, ptrs, static_cast<JDIMENSION>(n));
        // Past the last row libjpeg gives a warning and no rows instead of an error, so the
        // message is written here.
        if (got == 0) {
            std::snprintf(s.message, sizeof s.message, "%s", "read past the last row");
            s.failed = true;
            return false;
        }
        done += got;
    }
    return true;
}

std::string JpegReader::error() const { return s_->message; }

}  // namespace vantry_host::media

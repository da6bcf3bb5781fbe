#include "media/thumbnail.hpp"

#include "media/jpeg_reader.hpp"
#include "media/png_reader.hpp"

#include <vips/vips.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vantry_host::media {

namespace {

namespace fs = std::filesystem;

struct ImageRef {
    VipsImage* p = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage* i) : p(i) {}
    ImageRef(ImageRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ImageRef& operator=(ImageRef&& o) noexcept {
        if (this != &o) {
            reset();
            p = std::exchange(o.p, nullptr);
        }
        return *this;
    }
    ~ImageRef() { reset(); }
    void reset() {
        if (p) g_object_unref(p);
        p = nullptr;
    }
};

void ignore_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool ensure_vips() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = VIPS_INIT("vantry") == 0;
        // Codec complaints about damaged files are not ours to print.
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                              G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                          ignore_log, nullptr);
        // Every image is read once; cached operations would only hold memory.
        vips_cache_set_max(0);
        // Past four threads a thumbnail gets no faster (one thread decodes),
        // but every thread holds its own strip buffers of full-width rows.
        vips_concurrency_set(std::min(4, vips_concurrency_get()));
    });
    return ok;
}

// Why a reader could not give its pixels. libvips does not always pass a
// failed region on (a small image can come out of the pipeline whole, the
// failed rows left black), so the job asks here after the pipeline ran.
struct ReadFailure {
    std::atomic<bool> claimed{false}, set{false};
    std::string why;  // "domain: message", written once, before `set`

    void record(std::string w) {
        if (claimed.exchange(true)) return;
        why = std::move(w);
        set.store(true, std::memory_order_release);
    }
    bool failed() const { return set.load(std::memory_order_acquire); }
};

// Decodes the rows on a thread of its own, a few strips ahead of libvips:
// the pipeline's threads take strips at their own pace, and decoding never
// waits for them. Reader: width(), height(), bands(), sixteen(), row_bytes()
// (at least width() pixels), read_rows(dst, rows, stride), error_domain()
// and error().
template <class Reader>
class RowsAhead {
public:
    explicit RowsAhead(std::unique_ptr<Reader> reader)
        : reader_(std::move(reader)),
          row_size_(reader_->row_bytes()),
          // About 8 MB ahead at most, however wide the rows.
          block_rows_(std::clamp<std::size_t>(kAheadBytes / kBlocks / std::max<std::size_t>(row_size_, 1), 1, 16)),
          blocks_(row_size_ * block_rows_ * kBlocks > kAheadBytes ? 2 : kBlocks) {}
    ~RowsAhead() {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    std::uint32_t rows_taken() const { return taken_; }
    const Reader& reader() const { return *reader_; }
    // Shared with whoever runs the pipeline, which may outlive this.
    const std::shared_ptr<ReadFailure> failure = std::make_shared<ReadFailure>();

    // The next row, or null on damaged data.
    const std::uint8_t* take() {
        if (!worker_.joinable()) worker_ = std::thread([this] { produce(); });
        if (in_block_ == block_rows_ || !current_) {
            std::unique_lock g(m_);
            if (current_) {
                free_.push_back(std::move(current_));
                cv_.notify_all();
            }
            cv_.wait(g, [&] { return !ready_.empty() || failed_; });
            if (ready_.empty()) return nullptr;
            current_ = std::move(ready_.front());
            ready_.pop_front();
            in_block_ = 0;
        }
        if (taken_ >= reader_->height()) return nullptr;
        ++taken_;
        return current_->data() + row_size_ * in_block_++;
    }

private:
    static constexpr std::size_t kBlocks = 8, kAheadBytes = std::size_t{8} << 20;
    using Block = std::unique_ptr<std::vector<std::uint8_t>>;

    // A row buffer that cannot be had ends the image, never the process.
    void produce() {
        try {
            produce_rows();
        } catch (const std::exception&) {
            std::lock_guard g(m_);
            failed_ = true;
            cv_.notify_all();
        }
    }
    void produce_rows() {
        for (std::uint32_t row = 0; row < reader_->height();) {
            Block block;
            {
                std::unique_lock g(m_);
                cv_.wait(g, [&] { return stop_ || !free_.empty() || allocated_ < blocks_; });
                if (stop_) return;
                if (!free_.empty()) {
                    block = std::move(free_.back());
                    free_.pop_back();
                } else {
                    ++allocated_;
                    block = std::make_unique<std::vector<std::uint8_t>>(row_size_ * block_rows_);
                }
            }
            const std::size_t n = std::min<std::size_t>(block_rows_, reader_->height() - row);
            if (!reader_->read_rows(block->data(), n, row_size_)) {
                std::lock_guard g(m_);
                failed_ = true;
                cv_.notify_all();
                return;
            }
            row += static_cast<std::uint32_t>(n);
            std::lock_guard g(m_);
            ready_.push_back(std::move(block));
            cv_.notify_all();
        }
    }

    std::unique_ptr<Reader> reader_;
    const std::size_t row_size_, block_rows_, blocks_;
    std::thread worker_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Block> ready_;  // in row order
    std::vector<Block> free_;
    std::size_t allocated_ = 0;
    bool stop_ = false, failed_ = false;
    // The consumer's side: libvips calls in one thread at a time.
    Block current_;
    std::size_t in_block_ = 0;
    std::uint32_t taken_ = 0;
};

template <class Reader>
void free_rows(VipsImage*, RowsAhead<Reader>* rows) { delete rows; }

// After a failed take(), the decoding thread has stopped: its reader's
// error is settled.
template <class Reader>
int rows_failed(const RowsAhead<Reader>& rows) {
    rows.failure->record(std::string(rows.reader().error_domain()) + ": " + rows.reader().error());
    vips_error(rows.reader().error_domain(), "%s", rows.reader().error().c_str());
    return -1;
}

// Rows arrive top to bottom (the image is read through vips_sequential).
template <class Reader>
int rows_generate(VipsRegion* out, void*, void* a, void*, gboolean*) {
    auto* reader = static_cast<RowsAhead<Reader>*>(a);
    const VipsRect& r = out->valid;
    if (static_cast<std::uint32_t>(r.top) < reader->rows_taken()) {
        vips_error("vantry", "%s", "out of order read");
        return -1;
    }
    while (reader->rows_taken() < static_cast<std::uint32_t>(r.top)) {
        if (!reader->take()) return rows_failed(*reader);
    }
    const std::size_t pel = static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_PEL(out->im));
    for (int y = 0; y < r.height; ++y) {
        const std::uint8_t* row = reader->take();
        if (!row) return rows_failed(*reader);
        std::memcpy(VIPS_REGION_ADDR(out, r.left, r.top + y), row + static_cast<std::size_t>(r.left) * pel,
                    static_cast<std::size_t>(r.width) * pel);
    }
    return 0;
}

// A sequential libvips image whose pixels come from `reader` on a thread of
// its own. `failure` (when given) tells afterwards whether the reader failed.
template <class Reader>
std::optional<ImageRef> image_from_reader(std::unique_ptr<Reader> reader, VipsInterpretation interpretation,
                                          double xres = 1.0, double yres = 1.0, int orientation = 0,
                                          std::shared_ptr<ReadFailure>* failure = nullptr) {
    const int bands = reader->bands();
    const bool sixteen = reader->sixteen();
    ImageRef raw(vips_image_new());
    vips_image_init_fields(raw.p, static_cast<int>(reader->width()), static_cast<int>(reader->height()), bands,
                           sixteen ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, interpretation, xres,
                           yres);
    if (vips_image_pipelinev(raw.p, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0) return std::nullopt;
    if (orientation > 1) vips_image_set_int(raw.p, VIPS_META_ORIENTATION, orientation);
    auto* owned = new RowsAhead<Reader>(std::move(reader));
    g_signal_connect(raw.p, "close", G_CALLBACK(free_rows<Reader>), owned);
    if (failure) *failure = owned->failure;
    if (vips_image_generate(raw.p, nullptr, rows_generate<Reader>, nullptr, owned, nullptr) != 0) return std::nullopt;
    VipsImage* seq = nullptr;
    if (vips_sequential(raw.p, &seq, "tile_height", 16, nullptr) != 0) return std::nullopt;
    // Tells the operations downstream (the shrinks) to read strictly top to
    // bottom, as they do for libvips's own sequential loads.
    vips_image_set_int(seq, VIPS_META_SEQUENTIAL, 1);
    return ImageRef(seq);
}

std::atomic<bool> g_png_reader_enabled{true};

// The image of a PNG file as libvips's loader would make it, or none when
// that loader should read the file. Only the chunks before the image data
// are read here.
std::optional<ImageRef> open_png_reader(const fs::path& file, std::shared_ptr<ReadFailure>* failure) {
    if (!g_png_reader_enabled.load()) return std::nullopt;
    auto reader = std::make_unique<PngReader>();
    if (reader->open(file) != PngReader::Open::Ready) return std::nullopt;
    const int bands = reader->bands();
    const bool sixteen = reader->sixteen();
    VipsInterpretation interpretation = bands < 3 ? (sixteen ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                                  : (sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    return image_from_reader(std::move(reader), interpretation, 1.0, 1.0, 0, failure);
}

// The photo decoded by libjpeg itself at the smallest scale M/8 that covers
// the thumbnail (libvips's loader stops at 1/2, 1/4 and 1/8, leaving more to
// decode and resize), or none when libvips's loader should read it: the
// header shows anything but 8-bit RGB, or libjpeg is not to be found.
std::optional<ImageRef> open_jpeg_reader(const fs::path& file, VipsImage* header, std::uint32_t tw,
                                         std::uint32_t th, std::shared_ptr<ReadFailure>* failure) {
    if (vips_image_get_bands(header) != 3 || vips_image_get_format(header) != VIPS_FORMAT_UCHAR ||
        vips_image_get_interpretation(header) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_coding(header) != VIPS_CODING_NONE) {
        return std::nullopt;
    }
    auto reader = std::make_unique<JpegReader>();
    if (reader->open(file) != JpegReader::Open::Ready) return std::nullopt;
    if (reader->image_width() != static_cast<std::uint32_t>(vips_image_get_width(header)) ||
        reader->image_height() != static_cast<std::uint32_t>(vips_image_get_height(header))) {
        return std::nullopt;
    }
    reader->scale_to_cover(tw, th);
    if (reader->width() < tw || reader->height() < th) return std::nullopt;
    return image_from_reader(std::move(reader), VIPS_INTERPRETATION_sRGB, header->Xres, header->Yres,
                             vips_image_get_orientation(header), failure);
}

enum class Codec { Jpeg, Png, Gif, Webp };

std::optional<Codec> codec_for(const fs::path& stored) {
    std::string name = stored.filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return Codec::Jpeg;
    if (ext == "png" || ext == "apng") return Codec::Png;
    if (ext == "gif") return Codec::Gif;
    if (ext == "webp") return Codec::Webp;
    return std::nullopt;
}

// Opens the file with the codec's loader. Only the header is read here; the
// pixels are decoded when the pipeline runs. `shrink` is the decoder's own
// reduction (1, 2, 4 or 8) for the codecs that have one.
ImageRef open_image(Codec codec, const fs::path& file, int shrink, double webp_scale = 0,
                    std::shared_ptr<ReadFailure>* failure = nullptr) {
    VipsImage* out = nullptr;
    const char* name = file.c_str();
    const auto access = VIPS_ACCESS_SEQUENTIAL;
    const auto fail = VIPS_FAIL_ON_TRUNCATED;
    int rc = -1;
    switch (codec) {
        case Codec::Jpeg:
            rc = vips_jpegload(name, &out, "access", access, "fail_on", fail, "shrink", shrink, nullptr);
            break;
        case Codec::Png:
            if (auto fast = open_png_reader(file, failure)) return std::move(*fast);
            rc = vips_pngload(name, &out, "access", access, "fail_on", fail, nullptr);
            break;
        case Codec::Gif:
            rc = vips_gifload(name, &out, "access", access, "fail_on", fail, nullptr);
            break;
        case Codec::Webp:
            rc = vips_webpload(name, &out, "access", access, "fail_on", fail, "scale",
                               webp_scale > 0 ? webp_scale : 1.0 / shrink, nullptr);
            break;
    }
    if (rc != 0) {
        if (out) g_object_unref(out);
        return {};
    }
    return ImageRef(out);
}

std::uint64_t decoded_bytes(VipsImage* img) {
    // The product saturates at the largest 64-bit value.
    std::uint64_t total = 1;
    for (std::uint64_t factor : {static_cast<std::uint64_t>(vips_image_get_width(img)),
                                 static_cast<std::uint64_t>(vips_image_get_height(img)),
                                 static_cast<std::uint64_t>(vips_image_get_bands(img)),
                                 static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(img)))}) {
        if (__builtin_mul_overflow(total, factor, &total)) return UINT64_MAX;
    }
    return total;
}

std::string vips_reason(const char* step) {
    std::string r = std::string(step) + ": " + vips_error_buffer();
    vips_error_clear();
    while (!r.empty() && (r.back() == '\n' || r.back() == ' ')) r.pop_back();
    return r;
}

bool write_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, std::min<std::size_t>(len, 8192));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// The decoder's reduction for a reduction factor: leave at least the target.
int load_shrink(double factor) {
    if (factor >= 8) return 8;
    if (factor >= 4) return 4;
    if (factor >= 2) return 2;
    return 1;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint64_t width, std::uint64_t height,
                                                       std::uint32_t bound) {
    const double ratio = std::min(static_cast<double>(bound) / static_cast<double>(width),
                                  static_cast<double>(bound) / static_cast<double>(height));
    auto side = [&](std::uint64_t v) {
        double r = std::round(static_cast<double>(v) * ratio);  // halves away from zero
        return static_cast<std::uint32_t>(std::max(1.0, r));
    };
    return {side(width), side(height)};
}

ThumbnailOutcome make_board_jpg_checked(const fs::path& media_dir, std::string_view id, const fs::path& stored,
                                        std::uint32_t bound) {
    ThumbnailOutcome outcome;
    auto fail = [&](std::string reason) {
        outcome.result = ThumbnailOutcome::Result::Failed;
        outcome.reason = std::move(reason);
        return outcome;
    };
    if (!ensure_vips()) return fail("the image library did not start");
    auto codec = codec_for(stored);
    if (!codec) return fail("no decoder for this extension");

    // Set when one of the job's own readers gives the pixels and then fails.
    std::shared_ptr<ReadFailure> read_failure;
    auto decode_failed = [&] {
        vips_error_clear();
        return fail("decode: " + read_failure->why);
    };

    // The header alone: the size check comes before any pixel is decoded.
    ImageRef header = open_image(*codec, stored, 1, 0, &read_failure);
    if (!header.p) return fail(vips_reason("open"));
    const std::uint64_t width = static_cast<std::uint64_t>(vips_image_get_width(header.p));
    const std::uint64_t height = static_cast<std::uint64_t>(vips_image_get_height(header.p));
    if (width == 0 || height == 0) return fail("empty image");
    if (decoded_bytes(header.p) > kThumbnailAllocationLimit) return fail("over the allocation limit");
    if (width <= bound && height <= bound) {
        outcome.result = ThumbnailOutcome::Result::FitsBound;
        return outcome;
    }
    const auto [tw, th] = thumbnail_size(width, height, bound);

    // JPEG and WebP decoders can reduce while decoding; the filter below then
    // takes the image the rest of the way to the exact size.
    ImageRef img;
    const double factor = std::max(static_cast<double>(width) / tw, static_cast<double>(height) / th);
    const int shrink = (*codec == Codec::Jpeg || *codec == Codec::Webp) ? load_shrink(factor) : 1;
    std::optional<ImageRef> direct;
    if (*codec == Codec::Jpeg) direct = open_jpeg_reader(stored, header.p, tw, th, &read_failure);
    if (direct) {
        img = std::move(*direct);
    } else if (shrink > 1) {
        // WebP scales by any factor while decoding: straight to the thumbnail's size.
        img = open_image(*codec, stored, shrink, *codec == Codec::Webp ? 1.0 / factor : 0);
        if (!img.p) return fail(vips_reason("open reduced"));
    } else {
        img = std::move(header);
    }

    // The alpha channel is dropped, not composited.
    if (vips_image_hasalpha(img.p) && vips_image_get_bands(img.p) > 1) {
        VipsImage* out = nullptr;
        if (vips_extract_band(img.p, &out, 0, "n", vips_image_get_bands(img.p) - 1, nullptr) != 0) {
            return fail(vips_reason("drop alpha"));
        }
        img = ImageRef(out);
    }

    {
        const double hscale = static_cast<double>(tw) / vips_image_get_width(img.p);
        const double vscale = static_cast<double>(th) / vips_image_get_height(img.p);
        VipsImage* out = nullptr;
        if (vips_resize(img.p, &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LINEAR, nullptr) != 0) {
            return fail(vips_reason("resize"));
        }
        img = ImageRef(out);
    }

    // An upright photo from the JPEG reader streams into the encoder, which
    // then works while the photo decodes; it encodes into memory, and damage
    // found on the way is caught below before any file is made. Others
    // decode and scale now, into memory: the result is small, and a turn
    // needs the whole image.
    const bool stream = direct && vips_image_get_orientation(img.p) <= 1;
    if (!stream) {
        VipsImage* out = vips_image_copy_memory(img.p);
        if (!out) {
            if (read_failure && read_failure->failed()) return decode_failed();
            return fail(vips_reason("decode"));
        }
        img = ImageRef(out);
    }
    if (static_cast<std::uint32_t>(vips_image_get_width(img.p)) != tw ||
        static_cast<std::uint32_t>(vips_image_get_height(img.p)) != th) {
        VipsImage* out = nullptr;
        // Rounding inside the filter may leave a pixel over; cut or pad it.
        if (vips_gravity(img.p, &out, VIPS_COMPASS_DIRECTION_NORTH_WEST, static_cast<int>(tw), static_cast<int>(th),
                         "extend", VIPS_EXTEND_COPY, nullptr) != 0) {
            return fail(vips_reason("fit"));
        }
        img = ImageRef(out);
    }

    // Upright without metadata.
    {
        VipsImage* out = nullptr;
        if (vips_autorot(img.p, &out, nullptr) != 0) return fail(vips_reason("orientation"));
        img = ImageRef(out);
    }

    // 8-bit RGB: gray repeated into three channels, deeper samples scaled.
    if (vips_image_get_interpretation(img.p) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_format(img.p) != VIPS_FORMAT_UCHAR) {
        VipsImage* out = nullptr;
        if (vips_colourspace(img.p, &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
            return fail(vips_reason("colour"));
        }
        img = ImageRef(out);
        if (vips_image_get_format(img.p) != VIPS_FORMAT_UCHAR) {
            if (vips_cast_uchar(img.p, &out, nullptr) != 0) return fail(vips_reason("depth"));
            img = ImageRef(out);
        }
    }
    if (vips_image_get_bands(img.p) > 3) {
        VipsImage* out = nullptr;
        if (vips_extract_band(img.p, &out, 0, "n", 3, nullptr) != 0) return fail(vips_reason("bands"));
        img = ImageRef(out);
    } else if (vips_image_get_bands(img.p) < 3) {
        VipsImage* first = nullptr;
        if (vips_extract_band(img.p, &first, 0, nullptr) != 0) return fail(vips_reason("bands"));
        ImageRef gray(first);
        VipsImage* in[3] = {gray.p, gray.p, gray.p};
        VipsImage* out = nullptr;
        if (vips_bandjoin(in, &out, 3, nullptr) != 0) return fail(vips_reason("bands"));
        img = ImageRef(out);
    }
    outcome.width = static_cast<std::uint32_t>(vips_image_get_width(img.p));
    outcome.height = static_cast<std::uint32_t>(vips_image_get_height(img.p));

    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(img.p, &buf, &len, "Q", 82, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF,
                             "optimize_coding", FALSE, "interlace", FALSE, "strip", TRUE, nullptr) != 0) {
        if (buf) g_free(buf);
        if (read_failure && read_failure->failed()) return decode_failed();
        return fail(vips_reason("encode"));
    }
    std::unique_ptr<void, void (*)(void*)> owned(buf, g_free);
    // A reader that failed never gives a thumbnail, whatever came through.
    if (read_failure && read_failure->failed()) return decode_failed();

    // A hidden name that neither the media lookup nor the photograph sweep
    // takes for an item: a half-written thumbnail is never served.
    const fs::path target = media_dir / thumbnail_file_name(id);
    const fs::path temp = media_dir / ("." + thumbnail_file_name(id) + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(std::string("create: ") + std::strerror(errno));
    bool ok = write_all(fd, buf, len);
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return fail("write: " + why);
    }
    outcome.result = ThumbnailOutcome::Result::Written;
    return outcome;
}

bool set_png_reader_for_tests(bool on) {
    g_png_reader_enabled.store(on);
    return PngReader::available();
}

}  // namespace vantry_host::media

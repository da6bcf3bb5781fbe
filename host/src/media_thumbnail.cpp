/*
 * Turns a stored picture into a small JPEG beside the media files, using libvips. Control runs one
 * way through make_board_jpg_checked: start the library once, pick a loader from the file
 * extension, check the size from the header, then reduce, drop alpha, resize, rotate, convert to
 * 8-bit RGB, encode and move the finished file into place. Each libvips step yields a new lazy
 * image held by one owning handle, and pixels are first computed at the copy into memory. A step
 * that fails ends the run with a reason and leaves an existing thumbnail untouched.
 */
#include "media_thumbnail.hpp"

#include <vips/vips.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantry_host::media {

namespace {

namespace fs = std::filesystem;

// Owns one GObject reference to an image, or null. The constructor adopts the reference it is
// given and adds none, so a pointer must be wrapped once. Declaring the moves removes the copies,
// which would otherwise release the same reference twice. Assigning a later pipeline stage over an
// earlier one is fine: libvips keeps its own references to a stage's inputs.
struct ImageRef {
    VipsImage* p = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage* i) : p(i) {}
    ImageRef(ImageRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ImageRef& operator=(ImageRef&& o) noexcept {
        // On a self-move, reset() would release the image before it could be taken over.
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

// call_once makes concurrent first callers wait until the setup is done, so none of them sees a
// half-started library. The outcome is kept for the life of the process: after a failed start,
// each later call returns false without another try.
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
    });
    return ok;
}

enum class Codec { Jpeg, Png, Gif, Webp };

// Picks the codec from the name alone; the content is not looked at. The last dot counts and ASCII
// capitals are folded, so "trip.old.JPG" gives Jpeg. A name without a dot, or with its only dot in
// front, such as ".png", has no extension here and gives nullopt.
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
ImageRef open_image(Codec codec, const fs::path& file, int shrink) {
    VipsImage* out = nullptr;
    const char* name = file.c_str();
    const auto access = VIPS_ACCESS_SEQUENTIAL;
    // A file that ends early counts as an error, instead of giving a picture with its lower part
    // missing.
    const auto fail = VIPS_FAIL_ON_TRUNCATED;
    int rc = -1;
    switch (codec) {
        case Codec::Jpeg:
            // The option list is variadic: each value must have the exact type its option expects,
            // and the nullptr ends the list.
            rc = vips_jpegload(name, &out, "access", access, "fail_on", fail, "shrink", shrink, nullptr);
            break;
        case Codec::Png:
            rc = vips_pngload(name, &out, "access", access, "fail_on", fail, nullptr);
            break;
        case Codec::Gif:
            rc = vips_gifload(name, &out, "access", access, "fail_on", fail, nullptr);
            break;
        case Codec::Webp:
            // This loader takes a scale instead of a divisor, so shrink 4 becomes 0.25. The 1.0
            // keeps the division, and the variadic argument, a double.
            rc = vips_webpload(name, &out, "access", access, "fail_on", fail, "scale", 1.0 / shrink, nullptr);
            break;
    }
    if (rc != 0) {
        if (out) g_object_unref(out);
        return {};
    }
    return ImageRef(out);
}

// Size of the picture once decoded: width x height x bands x bytes per sample, so 4000 x 3000 in
// 8-bit RGB gives 36,000,000. The product is taken in 128 bits and capped at UINT64_MAX, because a
// header with huge sides could otherwise wrap round to a small number and pass the limit check.
std::uint64_t decoded_bytes(VipsImage* img) {
    const unsigned __int128 total = static_cast<unsigned __int128>(vips_image_get_width(img)) *
                                    static_cast<unsigned __int128>(vips_image_get_height(img)) *
                                    static_cast<unsigned __int128>(vips_image_get_bands(img)) *
                                    static_cast<unsigned __int128>(vips_format_sizeof(vips_image_get_format(img)));
    return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
}

// Call this right after the failed step. libvips appends messages to its error buffer, so without
// the clear the next reason would repeat this one.
std::string vips_reason(const char* step) {
    std::string r = std::string(step) + ": " + vips_error_buffer();
    vips_error_clear();
    while (!r.empty() && (r.back() == '\n' || r.back() == ' ')) r.pop_back();
    return r;
}

// write may take fewer bytes than asked, so the loop moves on by what was taken. A call
// interrupted by a signal is repeated; on failure errno is left for the caller to report.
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
    // Rounds down to a step the decoders offer. For 4000 x 3000 going to 512 x 384 the factor is
    // 7.8125, which gives 4: the decoder delivers 1000 x 750 and the filter does the rest.
    if (factor >= 8) return 8;
    if (factor >= 4) return 4;
    if (factor >= 2) return 2;
    return 1;
}

}  // namespace

std::string thumbnail_file_name(std::string_view id) { return std::string(id) + ".board.jpg"; }

// Scales both sides by the smaller ratio, so the longer side meets the bound and the shape is
// kept. With bound 512, 4000 x 3000 gives 512 x 384. Both sides must be nonzero, since they are
// divisors; the caller below checks that first. An image smaller than the bound would be enlarged,
// so the caller returns before this for those.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint64_t width, std::uint64_t height,
                                                       std::uint32_t bound) {
    const double ratio = std::min(static_cast<double>(bound) / static_cast<double>(width),
                                  static_cast<double>(bound) / static_cast<double>(height));
    auto side = [&](std::uint64_t v) {
        double r = std::round(static_cast<double>(v) * ratio);  // halves away from zero
        // A very long strip would round to nothing: 10000 x 3 with bound 512 gives 0.15 for the
        // short side, which is raised to 1.
        return static_cast<std::uint32_t>(std::max(1.0, r));
    };
    return {side(width), side(height)};
}

// Writes <id>.board.jpg into media_dir and reports Written with the final size. FitsBound means
// the picture already lies within the bound on both sides, and no file is made. Failed carries the
// step and the library's or system's message.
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

    // The header alone: the size check comes before any pixel is decoded.
    ImageRef header = open_image(*codec, stored, 1);
    if (!header.p) return fail(vips_reason("open"));
    const std::uint64_t width = static_cast<std::uint64_t>(vips_image_get_width(header.p));
    const std::uint64_t height = static_cast<std::uint64_t>(vips_image_get_height(header.p));
    if (width == 0 || height == 0) return fail("empty image");
    // The full size is what is measured, even for codecs that would then decode a reduced picture.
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
    // PNG and GIF loaders are given no reduction here, so the filter does all of their scaling.
    const int shrink = (*codec == Codec::Jpeg || *codec == Codec::Webp) ? load_shrink(factor) : 1;
    if (shrink > 1) {
        img = open_image(*codec, stored, shrink);
        if (!img.p) return fail(vips_reason("open reduced"));
    } else {
        // The header image is itself the unread pipeline at full size, so it can be used without
        // opening the file again.
        img = std::move(header);
    }

    // The alpha channel is dropped, not composited.
    if (vips_image_hasalpha(img.p) && vips_image_get_bands(img.p) > 1) {
        VipsImage* out = nullptr;
        // Alpha is the last band, so keeping all but one turns RGBA into RGB and gray with alpha
        // into plain gray.
        if (vips_extract_band(img.p, &out, 0, "n", vips_image_get_bands(img.p) - 1, nullptr) != 0) {
            return fail(vips_reason("drop alpha"));
        }
        img = ImageRef(out);
    }

    {
        // The scales are worked out from the image as loaded, because the decoder may already have
        // reduced it. For 1000 x 750 going to 512 x 384 both are 0.512. They are separate because
        // rounding each side can make them differ slightly.
        const double hscale = static_cast<double>(tw) / vips_image_get_width(img.p);
        const double vscale = static_cast<double>(th) / vips_image_get_height(img.p);
        VipsImage* out = nullptr;
        if (vips_resize(img.p, &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LINEAR, nullptr) != 0) {
            return fail(vips_reason("resize"));
        }
        img = ImageRef(out);
    }

    // Decode and scale now, into memory: the result is small, and a damaged
    // file fails here rather than half way through the JPEG.
    {
        // The copy also ends sequential access: until here rows can only be read from top to
        // bottom, while the rotation below needs them in any order.
        VipsImage* out = vips_image_copy_memory(img.p);
        if (!out) return fail(vips_reason("decode"));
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
        // This must come before the encoder strips the metadata, which holds the orientation. A
        // quarter turn swaps the sides, so 512 x 384 becomes 384 x 512 and still fits the bound.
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
            // The cast clips samples to 0..255 and does not scale them; scaling is the work of the
            // colour conversion above.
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
        // Keeps the single band alive while it is joined three times, and releases this reference
        // at the end of the block.
        ImageRef gray(first);
        VipsImage* in[3] = {gray.p, gray.p, gray.p};
        VipsImage* out = nullptr;
        if (vips_bandjoin(in, &out, 3, nullptr) != 0) return fail(vips_reason("bands"));
        img = ImageRef(out);
    }
    // Read after the rotation, so the reported size is that of the written file and not simply tw
    // and th.
    outcome.width = static_cast<std::uint32_t>(vips_image_get_width(img.p));
    outcome.height = static_cast<std::uint32_t>(vips_image_get_height(img.p));

    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(img.p, &buf, &len, "Q", 82, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF,
                             "optimize_coding", FALSE, "interlace", FALSE, "strip", TRUE, nullptr) != 0) {
        return fail(vips_reason("encode"));
    }
    // The encoder's buffer comes from GLib's allocator, so g_free has to release it, on each
    // return path below.
    std::unique_ptr<void, void (*)(void*)> owned(buf, g_free);

    // A hidden name that neither the media lookup nor the photograph sweep
    // takes for an item: a half-written thumbnail is never served.
    const fs::path target = media_dir / thumbnail_file_name(id);
    // The temporary lies in the same directory as the target, since rename replaces a file in one
    // step only within a filesystem.
    const fs::path temp = media_dir / ("." + thumbnail_file_name(id) + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(std::string("create: ") + std::strerror(errno));
    bool ok = write_all(fd, buf, len);
    // Some filesystems report a failed write only at close, so its result decides too.
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        // The text is taken before unlink, which may set errno itself.
        std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return fail("write: " + why);
    }
    outcome.result = ThumbnailOutcome::Result::Written;
    return outcome;
}

// For callers that can do without a thumbnail: a failure is dropped silently.
void make_board_jpg(const fs::path& media_dir, std::string_view id, const fs::path& stored, std::uint32_t bound) {
    (void)make_board_jpg_checked(media_dir, id, stored, bound);
}

}  // namespace vantry_host::media

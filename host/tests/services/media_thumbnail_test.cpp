/*
 * Runs the thumbnail job on image files in temporary directories and checks both the outcome it
 * reports and what it leaves on disk. Pictures are drawn with libvips, saved, and given to
 * make_board_jpg_checked with a bound for the longer side; the id.board.jpg beside them is then
 * decoded and measured. Damaged files are made by editing saved bytes, with PNG checksums
 * rewritten where the damage has to get past them. The job's PNG and JPEG reading is held against
 * libvips's own loaders, and tests that switch the PNG reader turn it on again.
 */
#include "media/thumbnail.hpp"

#include <vips/vips.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace vantry_host::media;
using Result = ThumbnailOutcome::Result;

namespace {

// A temporary directory that goes away with the object. Process id and counter keep its name apart
// from other runs and from other objects of this run.
class Dir {
public:
    Dir() {
        path_ = fs::temp_directory_path() / ("vantry-thumb-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Dir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    // The direct entries, dot files included, so leftovers of the job show up here. Sorted because
    // the iterator gives no fixed order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// Owns one reference to a libvips image and gives it back at the end. It cannot be copied, as two
// owners would release the same reference twice; functions can still return one, because a
// temporary is built directly in its destination.
struct Img {
    VipsImage* p = nullptr;
    explicit Img(VipsImage* i) : p(i) {}
    Img(const Img&) = delete;
    ~Img() {
        if (p) g_object_unref(p);
    }
};

// A w x h image of `bands` uchar channels, black with a white block in the
// top-left quarter so that orientation can be seen.
Img marked(int w, int h, int bands = 3) {
    // Each helper that may be a test's first use of libvips starts it; once it is running, further
    // calls have nothing left to do.
    if (VIPS_INIT("vantry-test") != 0) ADD_FAILURE() << "vips did not start";
    VipsImage* black = nullptr;
    // libvips takes its options as a variadic list of names and values. The closing nullptr ends
    // it; without that the call would read on past its arguments.
    vips_black(&black, w, h, "bands", bands, nullptr);
    VipsImage* u = nullptr;
    vips_cast_uchar(black, &u, nullptr);
    g_object_unref(black);
    // Drawing changes pixels in place, so the lazily computed image must first become a real
    // buffer in memory.
    VipsImage* mem = vips_image_copy_memory(u);
    g_object_unref(u);
    // Four values serve up to four bands; the call reads only the first `bands` of them.
    double ink[4] = {255, 255, 255, 255};
    vips_draw_rect(mem, ink, bands, 0, 0, std::max(1, w / 2), std::max(1, h / 2), "fill", TRUE, nullptr);
    return Img(mem);
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// The decoded thumbnail: width, height, bands, and the mean of a region.
struct Decoded {
    int width = 0, height = 0, bands = 0;
    VipsBandFormat format = VIPS_FORMAT_NOTSET;
};

// Size and format come from the image header, so this does not prove that the rows decode. A file
// that does not load is reported and gives zeros.
Decoded decode(const fs::path& p) {
    VipsImage* img = nullptr;
    Decoded d;
    if (vips_jpegload(p.c_str(), &img, nullptr) != 0) {
        ADD_FAILURE() << "thumbnail does not decode: " << vips_error_buffer();
        // The libvips error buffer collects text over calls, so it is emptied to keep this message
        // out of the next one.
        vips_error_clear();
        return d;
    }
    d.width = vips_image_get_width(img);
    d.height = vips_image_get_height(img);
    d.bands = vips_image_get_bands(img);
    d.format = vips_image_get_format(img);
    g_object_unref(img);
    return d;
}

// The mean over all bands of a region, which must lie inside the image. A file that does not load
// gives -1, a value that no mean of pixels can have.
double mean_of(const fs::path& p, int left, int top, int w, int h) {
    VipsImage* img = nullptr;
    if (vips_jpegload(p.c_str(), &img, nullptr) != 0) return -1;
    VipsImage* area = nullptr;
    vips_extract_area(img, &area, left, top, w, h, nullptr);
    double avg = -1;
    vips_avg(area, &avg, nullptr);
    g_object_unref(area);
    g_object_unref(img);
    return avg;
}

// The CRC that PNG uses, bit by bit: it starts with all ones and is inverted at the end.
std::uint32_t crc32(const std::string& data) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
        c ^= b;
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// PNG stores its numbers with the high byte first: 50000 becomes 00 00 C3 50.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The length counts the data alone, while the CRC covers type and data.
std::string png_chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

}  // namespace

TEST(ThumbnailSize, FitsTheBoundKeepingTheRatio) {
    struct Case {
        std::uint64_t w, h;
        std::uint32_t bound, tw, th;
    };
    // The longer side becomes the bound and the other is rounded: 1000 * 2048 / 2049 is 999.5 and
    // gives 1000. A side never falls to zero: 3 * 640 / 10000 is 0.19 and gives 1.
    for (auto c : {Case{4000, 3000, 2048, 2048, 1536}, Case{4000, 3000, 640, 640, 480},
                   Case{2049, 1000, 2048, 2048, 1000}, Case{10000, 3, 640, 640, 1},
                   Case{3, 10000, 640, 1, 640}, Case{3000, 4000, 640, 480, 640}}) {
        EXPECT_EQ(thumbnail_size(c.w, c.h, c.bound), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
    }
}

TEST(Thumbnail, WritesTheReducedSizeForEveryCodec) {
    Dir dir;
    struct Case {
        const char* file;
        int w, h, bands;
        std::uint32_t bound;
        Result result;
        int tw, th;
    };
    // An image is reduced only if a side exceeds the bound: 2048 wide fits 2048 and writes
    // nothing, 2049 does not. The 900 x 700 GIF within 640 gives 700 * 640 / 900 = 497.8, so 498.
    // One and four bands are mixed in because each thumbnail must come out with three.
    const std::vector<Case> cases = {
        {"a000000001.jpg", 4000, 3000, 3, 2048, Result::Written, 2048, 1536},
        {"a000000002.jpeg", 4000, 3000, 3, 640, Result::Written, 640, 480},
        {"a000000003.png", 2048, 1000, 3, 2048, Result::FitsBound, 0, 0},
        {"a000000004.png", 2049, 1000, 4, 2048, Result::Written, 2048, 1000},
        {"a000000005.png", 10000, 3, 1, 640, Result::Written, 640, 1},
        {"a000000006.gif", 900, 700, 3, 640, Result::Written, 640, 498},
        {"a000000007.webp", 1500, 1000, 3, 640, Result::Written, 640, 427},
        {"a000000008.webp", 1500, 1000, 4, 2048, Result::FitsBound, 0, 0},
        {"a000000009.jfif", 1300, 100, 1, 640, Result::Written, 640, 49},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Img img = marked(c.w, c.h, c.bands);
        const fs::path stored = dir.path() / c.file;
        // Picks the saver below; jpg, jpeg and jfif all end at the JPEG one.
        std::string ext = stored.extension().string();
        int rc = 0;
        if (ext == ".png") rc = vips_pngsave(img.p, stored.c_str(), nullptr);
        else if (ext == ".gif") rc = vips_gifsave(img.p, stored.c_str(), nullptr);
        else if (ext == ".webp") rc = vips_webpsave(img.p, stored.c_str(), nullptr);
        else rc = vips_jpegsave(img.p, stored.c_str(), nullptr);
        ASSERT_EQ(rc, 0) << vips_error_buffer();
        const std::string id = stored.stem().string();
        auto out = make_board_jpg_checked(dir.path(), id, stored, c.bound);
        ASSERT_EQ(out.result, c.result) << out.reason;
        const fs::path thumb = dir.path() / (id + ".board.jpg");
        if (c.result == Result::Written) {
            Decoded d = decode(thumb);
            EXPECT_EQ(d.width, c.tw);
            EXPECT_EQ(d.height, c.th);
            EXPECT_EQ(d.bands, 3);
            EXPECT_EQ(d.format, VIPS_FORMAT_UCHAR);
        } else {
            EXPECT_FALSE(fs::exists(thumb));
        }
    }
    // Nothing but the stored files and their thumbnails.
    for (const auto& name : dir.names()) EXPECT_NE(name.front(), '.') << name;
}

TEST(Thumbnail, SixteenBitGrayBecomesEightBitRgb) {
    Dir dir;
    VipsImage* black = nullptr;
    ASSERT_EQ(VIPS_INIT("vantry-test"), 0);
    vips_black(&black, 1000, 800, nullptr);
    VipsImage* wide = nullptr;
    vips_cast_ushort(black, &wide, nullptr);
    g_object_unref(black);
    VipsImage* grey16 = nullptr;
    // The cast changes the number format but not what the image claims to be. The tag marks it as
    // 16-bit gray.
    vips_copy(wide, &grey16, "interpretation", VIPS_INTERPRETATION_GREY16, nullptr);
    g_object_unref(wide);
    const fs::path stored = dir.path() / "b000000001.png";
    ASSERT_EQ(vips_pngsave(grey16, stored.c_str(), "bitdepth", 16, nullptr), 0) << vips_error_buffer();
    g_object_unref(grey16);
    auto out = make_board_jpg_checked(dir.path(), "b000000001", stored, 640);
    ASSERT_EQ(out.result, Result::Written) << out.reason;
    Decoded d = decode(dir.path() / "b000000001.board.jpg");
    EXPECT_EQ(d.width, 640);
    // 800 * 640 / 1000.
    EXPECT_EQ(d.height, 512);
    EXPECT_EQ(d.bands, 3);
}

TEST(Thumbnail, OrientationIsMadeUpright) {
    Dir dir;
    // Stored 400 x 300 with the white block top-left; orientation 6 asks the
    // viewer to turn it 90 degrees clockwise, so upright it is 300 x 400 with
    // the block top-right.
    Img img = marked(400, 300);
    // The JPEG saver writes this field into the EXIF data, which is where the job finds it.
    vips_image_set_int(img.p, "orientation", 6);
    const fs::path stored = dir.path() / "c000000001.jpg";
    ASSERT_EQ(vips_jpegsave(img.p, stored.c_str(), nullptr), 0) << vips_error_buffer();
    // The bound applies to the picture as stored: 400 x 300 becomes 200 x 150 and, once turned,
    // 150 x 200.
    auto out = make_board_jpg_checked(dir.path(), "c000000001", stored, 200);
    ASSERT_EQ(out.result, Result::Written) << out.reason;
    const fs::path thumb = dir.path() / "c000000001.board.jpg";
    Decoded d = decode(thumb);
    EXPECT_EQ(d.width, 150);
    EXPECT_EQ(d.height, 200);
    // Upright, the block covers x from 75 to 150 and y from 0 to 100. The sampled regions keep
    // away from its edges, where scaling and JPEG coding blur the step.
    EXPECT_GT(mean_of(thumb, 100, 10, 40, 60), 200.0);  // top right: white
    EXPECT_LT(mean_of(thumb, 10, 10, 40, 60), 50.0);    // top left: black
    EXPECT_LT(mean_of(thumb, 100, 140, 40, 50), 50.0);  // bottom right: black

    // The thumbnail carries no orientation that a viewer could apply again.
    VipsImage* t = nullptr;
    ASSERT_EQ(vips_jpegload(thumb.c_str(), &t, nullptr), 0);
    // libvips also reports 1 when the file has no orientation at all.
    EXPECT_EQ(vips_image_get_orientation(t), 1);
    g_object_unref(t);
}

TEST(Thumbnail, EncodesBaselineQuality82WithoutSubsampling) {
    Dir dir;
    Img img = marked(1200, 900);
    const fs::path stored = dir.path() / "d000000001.png";
    ASSERT_EQ(vips_pngsave(img.p, stored.c_str(), nullptr), 0);
    ASSERT_EQ(make_board_jpg_checked(dir.path(), "d000000001", stored, 640).result, Result::Written);
    const std::string jpg = read_bytes(dir.path() / "d000000001.board.jpg");

    // Annex K luminance table in zigzag order, as a DQT segment carries it.
    const std::array<int, 64> luma_zigzag = {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
                                             26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
                                             56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
                                             95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
    bool found_dqt = false, found_sof0 = false, found_exif = false;
    // Walks the segments behind the two-byte start marker. Each has FF, a marker byte and a length
    // that counts itself but not the marker, so the data is len - 2 bytes and the next segment
    // begins 2 + len further on.
    for (std::size_t i = 2; i + 4 < jpg.size();) {
        if (static_cast<unsigned char>(jpg[i]) != 0xff) break;
        const unsigned marker = static_cast<unsigned char>(jpg[i + 1]);
        const std::size_t len = (static_cast<unsigned char>(jpg[i + 2]) << 8) | static_cast<unsigned char>(jpg[i + 3]);
        const std::string seg = jpg.substr(i + 4, len - 2);
        // A first byte of 0 means 8-bit entries for table 0, the luminance table. Its 64 entries
        // follow.
        if (marker == 0xdb && !found_dqt && seg[0] == 0) {
            found_dqt = true;
            for (int k = 0; k < 64; ++k) {
                // libjpeg scales the table by 200 - 2 * 82 = 36 percent at quality 82, rounded and
                // kept within 1 to 255. The first entry, 16, gives (576 + 50) / 100 = 6.
                int want = std::clamp((luma_zigzag[k] * 36 + 50) / 100, 1, 255);
                EXPECT_EQ(static_cast<unsigned char>(seg[1 + k]), want) << "entry " << k;
            }
        }
        // C0 opens a baseline frame; a progressive file has C2 instead. Precision, height and
        // width take five bytes, so the component count is at index 5.
        if (marker == 0xc0) {
            found_sof0 = true;
            ASSERT_EQ(seg[5], 3);  // three components
            // Each component has three bytes, and the middle one holds its sampling factors. 0x11
            // is 1 x 1, so no channel is stored at a lower resolution.
            for (int c = 0; c < 3; ++c) EXPECT_EQ(static_cast<unsigned char>(seg[6 + 3 * c + 1]), 0x11);
        }
        if (marker == 0xe1) found_exif = true;
        // The compressed data after this marker has no segment lengths to follow.
        if (marker == 0xda) break;
        i += 2 + len;
    }
    EXPECT_TRUE(found_dqt);
    EXPECT_TRUE(found_sof0) << "not a baseline JPEG";
    EXPECT_FALSE(found_exif);
}

TEST(Thumbnail, HostileFilesEndTheJobWithNothingWritten) {
    Dir dir;
    Img small = marked(8, 8);
    const fs::path seed_jpg = dir.path() / "seed.jpg";
    ASSERT_EQ(vips_jpegsave(small.p, seed_jpg.c_str(), nullptr), 0);
    const std::string jpg = read_bytes(seed_jpg);
    // Removed, like whole.jpg further down, because the check at the end counts the files in the
    // directory.
    fs::remove(seed_jpg);

    // A JPEG whose frame header claims 60000 x 60000 pixels: 10 GB decoded.
    std::string bomb_jpg = jpg;
    std::size_t sof = bomb_jpg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    // The marker, the length and the precision fill the first five bytes, so height is at 5 and 6
    // and width at 7 and 8. EA 60 is 60000.
    bomb_jpg[sof + 5] = static_cast<char>(0xea);
    bomb_jpg[sof + 6] = static_cast<char>(0x60);
    bomb_jpg[sof + 7] = static_cast<char>(0xea);
    bomb_jpg[sof + 8] = static_cast<char>(0x60);

    // A PNG of 50000 x 50000 RGBA pixels in a few dozen bytes.
    std::string ihdr = be32(50000) + be32(50000) + std::string("\x08\x06\x00\x00\x00", 5);
    // The header chunk declares 8 bits and colour type 6, which is RGBA. Literals that hold zero
    // bytes get an explicit length, as they would otherwise end at the first one.
    std::string bomb_png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
                           png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                           png_chunk("IEND", "");

    // A real photograph cut in half.
    Img big = marked(3000, 2000);
    const fs::path whole = dir.path() / "whole.jpg";
    ASSERT_EQ(vips_jpegsave(big.p, whole.c_str(), nullptr), 0);
    std::string cut = read_bytes(whole);
    cut.resize(cut.size() / 2);
    fs::remove(whole);

    Img pngimg = marked(3000, 2000);
    void* pngbuf = nullptr;
    std::size_t pnglen = 0;
    ASSERT_EQ(vips_pngsave_buffer(pngimg.p, &pngbuf, &pnglen, nullptr), 0);
    std::string png(static_cast<char*>(pngbuf), pnglen);
    // libvips allocated the buffer with GLib, so it has to be freed there too.
    g_free(pngbuf);

    struct Case {
        const char* file;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"e000000001.jpg", bomb_jpg},
        {"e000000002.png", bomb_png},
        {"e000000003.jpg", cut},
        {"e000000004.jpg", png},                          // a PNG that calls itself JPEG
        {"e000000005.heic", png},                         // no decoder for the extension
        {"e000000006", png},                              // no extension at all
        {"e000000007.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='9000' height='9000'/>"},
        {"e000000008.gif", "GIF89a garbage"},
        {"e000000009.webp", "RIFF\x10\x00\x00\x00WEBPVP8 "},
        {"e000000010.png", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path stored = dir.path() / c.file;
        write_bytes(stored, c.bytes);
        // The ten characters before any extension; e000000006 consists of nothing else.
        const std::string id = std::string(c.file).substr(0, 10);
        auto out = make_board_jpg_checked(dir.path(), id, stored, 640);
        EXPECT_EQ(out.result, Result::Failed);
        EXPECT_FALSE(fs::exists(dir.path() / (id + ".board.jpg")));
        // The pixel data of these two does not match their claimed size either, so a bare failure
        // would not show why. The reason proves that the claimed size was what stopped them.
        if (id == "e000000001" || id == "e000000002") {
            EXPECT_EQ(out.reason, "over the allocation limit");
        }
    }
    // Only the stored files: no thumbnail, no temporary left behind.
    EXPECT_EQ(dir.names().size(), cases.size());
    for (const auto& name : dir.names()) EXPECT_EQ(name.find("board"), std::string::npos) << name;
}

namespace {

// Gradients with noise: every PNG row filter has work to do on it.
Img textured(int w, int h, int bands, bool sixteen) {
    if (VIPS_INIT("vantry-test") != 0) ADD_FAILURE() << "vips did not start";
    VipsImage* noise = nullptr;
    VipsImage* ramp = nullptr;
    VipsImage* sum = nullptr;
    // The fixed seed gives the same pixels on each run.
    vips_gaussnoise(&noise, w, h, "mean", 0.0, "sigma", 20.0, "seed", 3, nullptr);
    vips_xyz(&ramp, w, h, nullptr);
    VipsImage* x = nullptr;
    vips_extract_band(ramp, &x, 0, nullptr);
    // Band 0 of vips_xyz holds the x coordinate, so this ramp runs from 20 to about 220 across the
    // width.
    vips_linear1(x, &sum, 200.0 / w, 20.0, nullptr);
    VipsImage* mixed = nullptr;
    vips_add(sum, noise, &mixed, nullptr);
    // Every channel, alpha included, is the same image. The vector holds plain pointers to one
    // reference, which is why `mixed` is released just once below.
    std::vector<VipsImage*> planes(static_cast<std::size_t>(bands), mixed);
    VipsImage* joined = nullptr;
    vips_bandjoin(planes.data(), &joined, bands, nullptr);
    VipsImage* scaled = nullptr;
    // Spreads the values over the 16-bit range: 220 becomes 56357, still below 65535.
    if (sixteen) vips_linear1(joined, &scaled, 256.0, 37.0, nullptr);
    else vips_copy(joined, &scaled, nullptr);
    VipsImage* cast = nullptr;
    vips_cast(scaled, &cast, sixteen ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR, nullptr);
    const bool colour = bands >= 3;
    VipsImage* tagged = nullptr;
    // A copy that changes only the tag. Two bands count as gray with alpha and four as RGB with
    // alpha.
    vips_copy(cast, &tagged, "interpretation",
              colour ? (sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                     : (sixteen ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W),
              nullptr);
    // The result is computed lazily from these images, but libvips holds references of its own, so
    // they can be released here.
    for (VipsImage* t : {noise, ramp, x, sum, mixed, joined, scaled, cast}) g_object_unref(t);
    return Img(tagged);
}

}  // namespace

// The faster PNG reader must give libvips exactly the pixels of its own
// loader: the thumbnails of both are the same bytes.
TEST(Thumbnail, PngReaderThumbnailsMatchLibvipsLoader) {
    // The call also tells whether the faster reader can be used at all. Without it both passes
    // would use one loader and the comparison would mean nothing.
    if (!set_png_reader_for_tests(true)) GTEST_SKIP() << "no ISA-L on this machine";
    struct Case {
        const char* name;
        int bands;
        bool sixteen;
        VipsForeignPngFilter filter;
        bool interlace;  // read by libvips's loader either way
    };
    const Case cases[] = {
        {"gray8-none", 1, false, VIPS_FOREIGN_PNG_FILTER_NONE, false},
        {"gray8-all", 1, false, VIPS_FOREIGN_PNG_FILTER_ALL, false},
        {"graya8-sub", 2, false, VIPS_FOREIGN_PNG_FILTER_SUB, false},
        {"rgb8-up", 3, false, VIPS_FOREIGN_PNG_FILTER_UP, false},
        {"rgb8-avg", 3, false, VIPS_FOREIGN_PNG_FILTER_AVG, false},
        {"rgb8-paeth", 3, false, VIPS_FOREIGN_PNG_FILTER_PAETH, false},
        {"rgba8-all", 4, false, VIPS_FOREIGN_PNG_FILTER_ALL, false},
        {"gray16-all", 1, true, VIPS_FOREIGN_PNG_FILTER_ALL, false},
        {"rgb16-all", 3, true, VIPS_FOREIGN_PNG_FILTER_ALL, false},
        {"rgba16-paeth", 4, true, VIPS_FOREIGN_PNG_FILTER_PAETH, false},
        {"rgb8-interlaced", 3, false, VIPS_FOREIGN_PNG_FILTER_ALL, true},
    };
    Dir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Img img = textured(901, 517, c.bands, c.sixteen);
        const fs::path stored = dir.path() / (std::string(c.name) + ".png");
        ASSERT_EQ(vips_pngsave(img.p, stored.c_str(), "bitdepth", c.sixteen ? 16 : 8, "filter", c.filter, "interlace",
                               c.interlace, "compression", 6, nullptr),
                  0)
            << vips_error_buffer();
        std::string thumbs[2];
        // Pass 0 reads with libvips's loader and pass 1 with the faster reader. Separate ids keep
        // the second thumbnail from replacing the first.
        for (int fast = 0; fast < 2; ++fast) {
            set_png_reader_for_tests(fast == 1);
            const std::string id = std::string("p") + std::to_string(fast);
            auto out = make_board_jpg_checked(dir.path(), id, stored, 300);
            ASSERT_EQ(out.result, Result::Written) << out.reason;
            EXPECT_EQ(out.width, 300u);
            // 517 * 300 / 901 is 172.1. The odd sides make the reduction factor a fraction.
            EXPECT_EQ(out.height, 172u);
            thumbs[fast] = read_bytes(dir.path() / thumbnail_file_name(id));
        }
        // Leaves the reader on after the last case, whichever pass ran last.
        set_png_reader_for_tests(true);
        EXPECT_EQ(thumbs[0], thumbs[1]);
    }
}

// Damage that libvips's loader refuses is refused by the reader too: no
// thumbnail, and no partial file left behind.
TEST(Thumbnail, PngReaderRefusesDamagedImageData) {
    if (!set_png_reader_for_tests(true)) GTEST_SKIP() << "no ISA-L on this machine";
    Dir dir;
    Img img = textured(1000, 700, 3, false);
    const fs::path good = dir.path() / "good.png";
    ASSERT_EQ(vips_pngsave(img.p, good.c_str(), "filter", VIPS_FOREIGN_PNG_FILTER_ALL, nullptr), 0);
    const std::string bytes = read_bytes(good);
    // The position of the chunk's type. Its length stands in the four bytes before, and its data
    // begins four bytes after.
    const std::size_t idat = bytes.find("IDAT");
    ASSERT_NE(idat, std::string::npos);

    std::string flipped = bytes;
    flipped[idat + 4 + 2000] = static_cast<char>(flipped[idat + 4 + 2000] ^ 0x55);  // CRC no longer matches
    // The last image data chunk whole but for its CRC: every row is there.
    const std::size_t last = bytes.rfind("IDAT");
    // Reads a number with its high byte first. It hides the be32 of the enclosing namespace, which
    // writes one.
    const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    // Type (four bytes) and data lie between here and the CRC; the data length stands just before
    // the type.
    const std::size_t last_crc = last + 4 + be32(last - 4);
    std::string bad_last_crc = bytes;
    bad_last_crc[last_crc] = static_cast<char>(bad_last_crc[last_crc] ^ 0x01);
    // The cases run from half a file to one whose rows are complete and only the final checksum is
    // absent or wrong by one bit. The last two matter for a reader that could stop once it has all
    // rows.
    const std::pair<const char*, std::string> damaged[] = {
        {"cut.png", bytes.substr(0, bytes.size() / 2)},
        {"flipped.png", flipped},
        {"no-data.png", bytes.substr(0, idat + 4)},
        {"cut-before-last-crc.png", bytes.substr(0, last_crc)},
        {"bad-last-crc.png", bad_last_crc},
    };
    for (const auto& [name, content] : damaged) {
        SCOPED_TRACE(name);
        write_bytes(dir.path() / name, content);
        auto out = make_board_jpg_checked(dir.path(), "e000000001", dir.path() / name, 640);
        EXPECT_EQ(out.result, Result::Failed);
        EXPECT_FALSE(fs::exists(dir.path() / "e000000001.board.jpg"));
    }
    // The untouched file still gives a thumbnail, so the failures above come from the damage and
    // not from the setup.
    auto out = make_board_jpg_checked(dir.path(), "e000000002", good, 640);
    EXPECT_EQ(out.result, Result::Written) << out.reason;
}

namespace {

// The same checksum as crc32 above, but over a part of the string and with a table, since it runs
// over whole files many times.
std::uint32_t png_crc(const std::string& data, std::size_t from, std::size_t len) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // Each entry holds the result of the eight bit steps for one byte value, so the loop
            // below needs one lookup per byte. The table is built on the first call.
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = from; i < from + len; ++i) c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

// Rewrites every chunk's CRC, so damage reaches the decoder instead of the CRC check.
void fix_crcs(std::string& png) {
    // The chunks begin behind the eight-byte signature.
    std::size_t at = 8;
    // A chunk takes at least 12 bytes: length, type and CRC. This condition also keeps the
    // subtraction below from wrapping round.
    while (at + 12 <= png.size()) {
        const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])); };
        const std::uint32_t len = b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
        // A length that points past the end leaves no place for a CRC, so the rest stays as it is.
        if (len > png.size() - at - 12) break;
        // Type and data are covered, the length is not: len + 4 bytes from the type on.
        const std::uint32_t crc = png_crc(png, at + 4, len + 4);
        for (int k = 0; k < 4; ++k) png[at + 8 + len + k] = static_cast<char>(crc >> (24 - 8 * k));
        at += 12 + len;
    }
}

}  // namespace

// Damage behind valid CRCs, in the header and in the compressed rows: each
// file gives a thumbnail or a clean failure, never a crash or a stray file.
TEST(Thumbnail, PngWithValidCrcsButDamagedContentFailsCleanly) {
    Dir dir;
    Img img = textured(700, 450, 3, false);
    const fs::path good = dir.path() / "good.png";
    ASSERT_EQ(vips_pngsave(img.p, good.c_str(), "filter", VIPS_FOREIGN_PNG_FILTER_ALL, nullptr), 0);
    const std::string bytes = read_bytes(good);
    const std::size_t idat = bytes.find("IDAT");
    ASSERT_NE(idat, std::string::npos);

    std::vector<std::string> files;
    // Header fields: width, height, depth, colour type, interlace.
    const std::pair<std::size_t, std::string> header[] = {
        {16, std::string("\x7f\xff\xff\xff", 4)}, {20, std::string("\x7f\xff\xff\xff", 4)},
        {16, std::string("\x00\x00\x00\x01", 4)}, {20, std::string("\x00\x00\x00\x01", 4)},
        {16, std::string("\x00\x0f\x42\x41", 4)},  // one past a million
        {24, "\x10"}, {24, "\x01"}, {25, "\x04"}, {25, "\x06"}, {25, "\x00"}, {28, "\x01"},
    };
    // Offsets count from the start of the file. The signature and the header chunk's length and
    // type take 16 bytes, so width is at 16, height at 20, depth at 24, colour type at 25 and
    // interlace at 28.
    for (const auto& [at, with] : header) {
        std::string f = bytes;
        f.replace(at, with.size(), with);
        files.push_back(f);
    }
    // Bytes of the compressed rows: flipped, zeroed, or the stream cut early.
    std::uint32_t seed = 12345;
    // A fixed seed and unsigned arithmetic that wraps by definition repeat the same damage on
    // every run, so a failing index can be reproduced.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 120; ++i) {
        std::string f = bytes;
        const std::size_t span = bytes.size() - idat - 12;
        for (int k = 0; k < 1 + i % 4; ++k) {
            // Skips the chunk type and then two bytes, the zlib header, so that the damage falls
            // behind it and the decoder gets to work.
            const std::size_t at = idat + 4 + 2 + next() % (span - 2);
            // Every third file gets zero bytes. In the others the XOR value lies between 1 and
            // 255, so each application alters the byte.
            f[at] = i % 3 == 0 ? '\0' : static_cast<char>(f[at] ^ static_cast<char>(1 + next() % 255));
        }
        files.push_back(f);
    }
    // Forty bytes of image data followed by the 12-byte end chunk, while the data chunk still
    // states its old length.
    files.push_back(bytes.substr(0, idat + 4 + 40) + bytes.substr(bytes.size() - 12));
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        fix_crcs(files[i]);
        const fs::path stored = dir.path() / ("m" + std::to_string(i) + ".png");
        write_bytes(stored, files[i]);
        const std::string id = "m" + std::to_string(1000000000 + i);
        auto out = make_board_jpg_checked(dir.path(), id, stored, 300);
        EXPECT_NE(out.result, Result::FitsBound);  // no header change here makes it small and valid
        // A written thumbnail is accepted too, since some damage still decodes; only a failure has
        // to leave nothing.
        if (out.result == Result::Failed) {
            EXPECT_FALSE(fs::exists(dir.path() / thumbnail_file_name(id)));
        }
        // Both files go after each round, so the check at the end finds only what the job itself
        // left behind.
        fs::remove(stored);
        fs::remove(dir.path() / thumbnail_file_name(id));
    }
    for (const auto& name : dir.names()) EXPECT_TRUE(name == "good.png") << name;
}

namespace {

// A photograph-like RGB image: smooth colour noise over a gradient, with
// edges enough for the decoder's scaling to show.
Img photo(int w, int h) {
    if (VIPS_INIT("vantry-test") != 0) ADD_FAILURE() << "vips did not start";
    VipsImage* bands[3] = {};
    for (int b = 0; b < 3; ++b) {
        VipsImage* noise = nullptr;
        VipsImage* blurred = nullptr;
        VipsImage* ramp = nullptr;
        VipsImage* x = nullptr;
        VipsImage* sum = nullptr;
        // Each channel has its own mean and seed, so the channels differ and a mix-up of colours
        // would show.
        vips_gaussnoise(&noise, w, h, "mean", 90.0 + 30 * b, "sigma", 50.0, "seed", 11 + b, nullptr);
        vips_gaussblur(noise, &blurred, 2.0, nullptr);
        vips_xyz(&ramp, w, h, nullptr);
        // Channels 0 and 2 rise from left to right and channel 1 from top to bottom, each by 60
        // levels over the whole side.
        vips_extract_band(ramp, &x, b % 2, nullptr);
        vips_linear1(x, &sum, 60.0 / (b % 2 ? h : w), 0.0, nullptr);
        VipsImage* mixed = nullptr;
        vips_add(blurred, sum, &mixed, nullptr);
        vips_cast_uchar(mixed, &bands[b], nullptr);
        for (VipsImage* t : {noise, blurred, ramp, x, sum, mixed}) g_object_unref(t);
    }
    VipsImage* rgb = nullptr;
    vips_bandjoin(bands, &rgb, 3, nullptr);
    for (auto* b : bands) g_object_unref(b);
    VipsImage* srgb = nullptr;
    vips_copy(rgb, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(rgb);
    // Rendered once here, because the picture is saved in several forms and noise and blur would
    // otherwise be computed again for each.
    VipsImage* mem = vips_image_copy_memory(srgb);
    g_object_unref(srgb);
    return Img(mem);
}

// How JPEG files reach the thumbnail job: quality 90, subsampled or not,
// baseline or progressive, with restart markers or without.
struct JpegForm {
    const char* name;
    bool subsample = false, progressive = false;
    // The number of coding blocks between restart markers; 0 writes none.
    int restart = 0;
};

void save_jpeg(const Img& img, const fs::path& file, const JpegForm& form) {
    // An ASSERT needs a function that returns void and leaves only that function: after a failed
    // save the calling test goes on.
    ASSERT_EQ(vips_jpegsave(img.p, file.c_str(), "Q", 90, "subsample_mode",
                            form.subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF, "interlace",
                            form.progressive, "restart_interval", form.restart, nullptr),
              0)
        << vips_error_buffer();
}

// The thumbnail as libvips's own loader makes it: decoded at 1/2, 1/4 or
// 1/8 while reading, then filtered to the size; what the job wrote before it
// read JPEG itself.
std::string libvips_thumbnail(const fs::path& file, std::uint32_t bound) {
    // Opened first for its size alone, because the shrink factor has to be known before the real
    // load. Any failure on the way gives an empty string.
    VipsImage* head = nullptr;
    if (vips_jpegload(file.c_str(), &head, nullptr) != 0) return {};
    const int w = vips_image_get_width(head), h = vips_image_get_height(head);
    g_object_unref(head);
    const auto [tw, th] = thumbnail_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), bound);
    const double factor = std::max(static_cast<double>(w) / tw, static_cast<double>(h) / th);
    // The largest step that does not exceed the reduction: 1600 to 500 is a factor of 3.2, so the
    // loader halves to 800 and the filter does the rest.
    const int shrink = factor >= 8 ? 8 : factor >= 4 ? 4 : factor >= 2 ? 2 : 1;
    VipsImage* in = nullptr;
    // Without fail_on, the loader would only warn about a file that is cut short and deliver what
    // it has.
    if (vips_jpegload(file.c_str(), &in, "shrink", shrink, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) return {};
    VipsImage* resized = nullptr;
    // Width and height get scales of their own, since the loader rounds each side when it shrinks.
    vips_resize(in, &resized, static_cast<double>(tw) / vips_image_get_width(in), "vscale",
                static_cast<double>(th) / vips_image_get_height(in), "kernel", VIPS_KERNEL_LINEAR, nullptr);
    g_object_unref(in);
    // Loading and resizing are lazy; the pixels are computed here, so this is where damage in the
    // data shows, as a null result.
    VipsImage* mem = resized ? vips_image_copy_memory(resized) : nullptr;
    if (resized) g_object_unref(resized);
    if (!mem) {
        vips_error_clear();
        return {};
    }
    VipsImage* fitted = nullptr;
    // Brings the image to exactly tw x th should the resize have rounded differently. The top-left
    // corner stays in place, and any added edge repeats the nearest pixels.
    vips_gravity(mem, &fitted, VIPS_COMPASS_DIRECTION_NORTH_WEST, static_cast<int>(tw), static_cast<int>(th), "extend",
                 VIPS_EXTEND_COPY, nullptr);
    g_object_unref(mem);
    VipsImage* upright = nullptr;
    // Turned only now, because tw and th were worked out for the stored orientation.
    vips_autorot(fitted, &upright, nullptr);
    g_object_unref(fitted);
    void* buf = nullptr;
    std::size_t len = 0;
    const int rc = vips_jpegsave_buffer(upright, &buf, &len, "Q", 82, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF,
                                        "strip", TRUE, nullptr);
    g_object_unref(upright);
    if (rc != 0) return {};
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

// Peak signal to noise ratio of two JPEGs of one size, in dB; -1 when they
// do not decode to the same size.
double psnr(const std::string& a, const std::string& b) {
    VipsImage* ia = nullptr;
    VipsImage* ib = nullptr;
    if (vips_jpegload_buffer(const_cast<char*>(a.data()), a.size(), &ia, nullptr) != 0) return -1;
    if (vips_jpegload_buffer(const_cast<char*>(b.data()), b.size(), &ib, nullptr) != 0) {
        g_object_unref(ia);
        return -1;
    }
    double result = -1;
    // Checked first because libvips would enlarge the smaller image to match and give a number
    // without meaning.
    if (vips_image_get_width(ia) == vips_image_get_width(ib) && vips_image_get_height(ia) == vips_image_get_height(ib)) {
        VipsImage* diff = nullptr;
        VipsImage* sq = nullptr;
        // The difference comes out in a signed format, so negative values survive until they are
        // squared.
        vips_subtract(ia, ib, &diff, nullptr);
        vips_multiply(diff, diff, &sq, nullptr);
        double mse = 0;
        vips_avg(sq, &mse, nullptr);
        // Equal images have no error to divide by and get a fixed 99 dB. An error of 10 gives 10 *
        // log10(6502.5), about 38.1 dB.
        result = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
        g_object_unref(diff);
        g_object_unref(sq);
    }
    g_object_unref(ia);
    g_object_unref(ib);
    return result;
}

}  // namespace

// Across every decoding scale from 1/8 to 8/8 and the usual kinds of JPEG
// file, the thumbnail has its exact size and looks like the one libvips's
// own loader gives (the reader decodes nearer the size, so it is not the
// same bytes).
TEST(Thumbnail, JpegThumbnailsMatchLibvipsLoaderAtEveryScale) {
    const JpegForm forms[] = {
        {"444"}, {"420", true}, {"420-progressive", true, true}, {"444-restart", false, false, 8},
    };
    struct Size {
        int w, h;
        std::uint32_t bound;
    };
    // A 1600-wide photo decodes at ceil(bound / 200) eighths; the last three
    // leave part of a pixel over at some scales.
    const Size sizes[] = {{1600, 1200, 150}, {1600, 1200, 300}, {1600, 1200, 500}, {1600, 1200, 700},
                          {1600, 1200, 900}, {1600, 1200, 1100}, {1600, 1200, 1300}, {1600, 1200, 1590},
                          {1001, 667, 640},  {667, 1001, 100},   {3000, 17, 640}};
    Dir dir;
    for (const auto& size : sizes) {
        Img img = photo(size.w, size.h);
        for (const auto& form : forms) {
            SCOPED_TRACE(std::string(form.name) + " " + std::to_string(size.w) + "x" + std::to_string(size.h) +
                         " within " + std::to_string(size.bound));
            // One name serves all rounds; each save and each written thumbnail replaces the one
            // before.
            const fs::path stored = dir.path() / "f000000001.jpg";
            save_jpeg(img, stored, form);
            auto out = make_board_jpg_checked(dir.path(), "f000000001", stored, size.bound);
            ASSERT_EQ(out.result, Result::Written) << out.reason;
            const auto [tw, th] = thumbnail_size(static_cast<std::uint64_t>(size.w),
                                                 static_cast<std::uint64_t>(size.h), size.bound);
            EXPECT_EQ(out.width, tw);
            EXPECT_EQ(out.height, th);
            const std::string ours = read_bytes(dir.path() / "f000000001.board.jpg");
            const std::string theirs = libvips_thumbnail(stored, size.bound);
            ASSERT_FALSE(theirs.empty());
            // Where the reader decodes at libvips's own scale, the pixels are
            // the same to the bit; elsewhere close to them.
            const std::uint64_t w = static_cast<std::uint64_t>(size.w), h = static_cast<std::uint64_t>(size.h);
            // The smallest number of eighths at which neither side is below the target. 1600 x
            // 1200 within 500 needs 500 x 375: 2/8 gives a width of only 400, 3/8 gives 600 x 450,
            // so 3.
            std::uint64_t eighths = 1;
            while (eighths < 8 && (w * eighths / 8 < tw || h * eighths / 8 < th)) ++eighths;
            const double factor = std::max(static_cast<double>(w) / tw, static_cast<double>(h) / th);
            // libvips has only the scales 1, 2, 4 and 8 eighths. Within 300 the factor is 5.3 and
            // both sides arrive at 2/8, so the bytes must agree; within 500 it takes 4/8 against
            // 3/8.
            const std::uint64_t libvips_eighths = factor >= 8 ? 1 : factor >= 4 ? 2 : factor >= 2 ? 4 : 8;
            if (eighths == libvips_eighths) {
                EXPECT_EQ(ours, theirs) << "at " << eighths << "/8";
            } else {
                // 38 dB corresponds to a mean squared error of about 10.3, a little over three
                // levels out of 255.
                EXPECT_GT(psnr(ours, theirs), 38.0) << "at " << eighths << "/8";
            }
        }
    }
}

// Every EXIF orientation, at a scale libvips's loader has (1/2) and one it
// has not (3/8): the thumbnail is upright, the stored top-left corner where
// the orientation puts it, and it carries no orientation of its own.
TEST(Thumbnail, JpegOrientationsAreMadeUprightAtEveryScale) {
    enum Corner { TL, TR, BL, BR };
    struct Case {
        int orientation;
        bool turned;  // sides swapped
        Corner corner;
    };
    // Orientations 5 to 8 swap the sides. The corner is where the stored top-left one ends up: 6
    // is a quarter turn clockwise and moves it to the top right.
    const Case cases[] = {{1, false, TL}, {2, false, TR}, {3, false, BR}, {4, false, BL},
                          {5, true, TL},  {6, true, TR},  {7, true, BR},  {8, true, BL}};
    Dir dir;
    Img img = marked(400, 300);
    for (std::uint32_t bound : {200u, 150u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("orientation " + std::to_string(c.orientation) + " within " + std::to_string(bound));
            VipsImage* tagged = nullptr;
            // A copy carries the orientation, so the picture shared by all cases stays untagged.
            ASSERT_EQ(vips_copy(img.p, &tagged, nullptr), 0);
            Img keep(tagged);
            vips_image_set_int(tagged, "orientation", c.orientation);
            const fs::path stored = dir.path() / "g000000001.jpg";
            ASSERT_EQ(vips_jpegsave(tagged, stored.c_str(), nullptr), 0) << vips_error_buffer();
            auto out = make_board_jpg_checked(dir.path(), "g000000001", stored, bound);
            ASSERT_EQ(out.result, Result::Written) << out.reason;
            const auto [sw, sh] = thumbnail_size(400, 300, bound);
            const int w = static_cast<int>(sw), h = static_cast<int>(sh);
            // Width and height as the viewer sees them, since the size was worked out for the
            // stored picture.
            const int uw = c.turned ? h : w, uh = c.turned ? w : h;
            EXPECT_EQ(out.width, static_cast<std::uint32_t>(uw));
            EXPECT_EQ(out.height, static_cast<std::uint32_t>(uh));
            const fs::path thumb = dir.path() / "g000000001.board.jpg";
            for (Corner q : {TL, TR, BL, BR}) {
                // Each window is a quarter of the side and lies in the middle of its quadrant: for
                // a width of 200 they cover 25 to 75 and 125 to 175. This avoids the blurred
                // border of the block.
                const int left = (q == TR || q == BR) ? uw * 5 / 8 : uw / 8;
                const int top = (q == BL || q == BR) ? uh * 5 / 8 : uh / 8;
                const double m = mean_of(thumb, left, top, uw / 4, uh / 4);
                // One corner must be white and the other three black, so a picture mirrored or
                // turned the wrong way cannot pass.
                if (q == c.corner) EXPECT_GT(m, 200.0) << "corner " << q;
                else EXPECT_LT(m, 50.0) << "corner " << q;
            }
            VipsImage* t = nullptr;
            ASSERT_EQ(vips_jpegload(thumb.c_str(), &t, nullptr), 0);
            EXPECT_EQ(vips_image_get_orientation(t), 1);
            g_object_unref(t);
        }
    }
}

namespace {

// Whether libvips's loader decodes the whole file at its full size. (At
// 1/8 it lets some damaged files through: a small image can come out of
// its pipeline whole, the rows it could not decode left black.)
bool libvips_decodes(const fs::path& file) {
    // Serves the test below as the judge of whether a file should give a thumbnail.
    VipsImage* in = nullptr;
    if (vips_jpegload(file.c_str(), &in, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                      nullptr) != 0) {
        vips_error_clear();
        return false;
    }
    // Loading has read only the header. Asking for all pixels makes the loader go through the
    // data, where it meets the damage.
    VipsImage* mem = vips_image_copy_memory(in);
    g_object_unref(in);
    if (!mem) {
        vips_error_clear();
        return false;
    }
    g_object_unref(mem);
    return true;
}

}  // namespace

// Damaged and lying JPEGs: the job writes a thumbnail exactly when
// libvips's loader decodes the file, and otherwise fails with nothing left
// behind, whatever scale it decodes at.
TEST(Thumbnail, DamagedJpegsFailAsWithLibvipsLoader) {
    Dir dir;
    Img img = photo(1200, 800);
    std::vector<std::pair<std::string, std::string>> files;
    for (const JpegForm& form : {JpegForm{"444"}, JpegForm{"420-progressive", true, true},
                                 JpegForm{"420-restart", true, false, 4}}) {
        const fs::path seed = dir.path() / "seed.jpg";
        save_jpeg(img, seed, form);
        const std::string bytes = read_bytes(seed);
        fs::remove(seed);
        const std::size_t sos = bytes.find("\xff\xda");
        // A baseline file has C0 and a progressive one C2. A failed search gives npos, the largest
        // value, so the minimum picks the one that was found.
        const std::size_t sof = std::min(bytes.find("\xff\xc0"), bytes.find("\xff\xc2"));
        ASSERT_NE(sos, std::string::npos);
        ASSERT_NE(sof, std::string::npos);
        const std::string name = form.name;
        const std::size_t scan = bytes.size() - sos;
        for (int tenth : {1, 5, 9}) {
            const std::string cut = bytes.substr(0, sos + scan * static_cast<std::size_t>(tenth) / 10);
            files.emplace_back(name + " cut at " + std::to_string(tenth) + "/10", cut);
            // With an end marker added, the file looks finished although rows are missing, which
            // is not the same to a decoder as data that just stops.
            files.emplace_back(name + " cut at " + std::to_string(tenth) + "/10 and ended", cut + "\xff\xd9");
        }
        // Six bytes from the marker reach only the first half of the height field.
        files.emplace_back(name + " cut in the header", bytes.substr(0, sof + 6));
        files.emplace_back(name + " with a tail", bytes + "trailing bytes");
        // The frame header claims more rows than the data holds, or fewer.
        for (int rows : {1200, 400}) {
            std::string lying = bytes;
            // The height follows the precision byte, high byte first: 1200 is 04 B0 and 400 is 01
            // 90, while the data holds 800 rows.
            lying[sof + 5] = static_cast<char>(rows >> 8);
            lying[sof + 6] = static_cast<char>(rows & 0xff);
            files.emplace_back(name + " claiming " + std::to_string(rows) + " rows", lying);
        }
        // Entropy data flipped, zeroed, or turned into markers.
        std::uint32_t seed_n = 977;
        auto next = [&] { return seed_n = seed_n * 1664525u + 1013904223u; };
        for (int i = 0; i < 24; ++i) {
            std::string f = bytes;
            for (int k = 0; k < 1 + i % 5; ++k) {
                // Starts 20 bytes in, behind the first scan header, and stops before the last ten
                // bytes, so the closing marker stays whole.
                const std::size_t at = sos + 20 + next() % (scan - 30);
                f[at] = i % 3 == 0 ? '\xff' : i % 3 == 1 ? '\0' : static_cast<char>(f[at] ^ (1 + next() % 255));
            }
            files.emplace_back(name + " damaged " + std::to_string(i), f);
        }
    }
    int written = 0, failed = 0;
    for (const auto& [what, content] : files) {
        // By the rule of the scale test, 700 needs 5/8 of the 1200 x 800 picture and 100 only 1/8,
        // so damage is met at both a fine and a coarse scale.
        for (std::uint32_t bound : {700u, 100u}) {
            SCOPED_TRACE(what + " within " + std::to_string(bound));
            const fs::path stored = dir.path() / "h000000001.jpg";
            write_bytes(stored, content);
            // Only files whose data simply stops give the premature-end message with certainty;
            // those cut in the header or given an end marker are left out.
            const bool truncated = what.find("cut at") != std::string::npos && what.find("ended") == std::string::npos;
            // The expectation is not written down per file but taken from libvips, because random
            // damage may or may not be decodable.
            const bool decodes = libvips_decodes(stored);
            auto out = make_board_jpg_checked(dir.path(), "h000000001", stored, bound);
            EXPECT_EQ(out.result, decodes ? Result::Written : Result::Failed) << out.reason;
            (out.result == Result::Written ? written : failed)++;
            if (out.result == Result::Failed) {
                EXPECT_FALSE(fs::exists(dir.path() / "h000000001.board.jpg"));
                // Damage found while decoding reads as it did from libvips's loader.
                if (truncated) {
                    // rfind with position 0 matches only at the start, so this is a test for a
                    // prefix.
                    EXPECT_EQ(out.reason.rfind("decode: VipsJpeg: Premature end of input file", 0), 0u) << out.reason;
                }
            }
            // Removed before the next round, or an old thumbnail would look like one left by a
            // failed job.
            fs::remove(dir.path() / "h000000001.board.jpg");
        }
    }
    // Both outcomes were seen, so the comparison tells something.
    EXPECT_GT(written, 10);
    EXPECT_GT(failed, 10);
    // The stored file is overwritten each round and never removed, so its name is the only one
    // allowed.
    for (const auto& name : dir.names()) EXPECT_EQ(name, "h000000001.jpg");
}

// Gray and CMYK photos are left to libvips's loader and still become
// 8-bit RGB thumbnails of the right size and colour.
TEST(Thumbnail, GrayAndCmykJpegsGoThroughLibvipsLoader) {
    Dir dir;
    {
        Img gray = marked(900, 600, 1);
        const fs::path stored = dir.path() / "k000000001.jpg";
        ASSERT_EQ(vips_jpegsave(gray.p, stored.c_str(), nullptr), 0) << vips_error_buffer();
        auto out = make_board_jpg_checked(dir.path(), "k000000001", stored, 300);
        ASSERT_EQ(out.result, Result::Written) << out.reason;
        const fs::path thumb = dir.path() / "k000000001.board.jpg";
        Decoded d = decode(thumb);
        EXPECT_EQ(d.width, 300);
        EXPECT_EQ(d.height, 200);
        EXPECT_EQ(d.bands, 3);
        // In the 300 x 200 thumbnail the white block takes the top-left 150 x 100. The first
        // region lies well inside it and the second well outside.
        EXPECT_GT(mean_of(thumb, 20, 20, 100, 60), 200.0);
        EXPECT_LT(mean_of(thumb, 170, 120, 100, 60), 50.0);
    }
    {
        // Full cyan ink: no red in the thumbnail, green and blue high.
        VipsImage* black = nullptr;
        ASSERT_EQ(vips_black(&black, 900, 600, "bands", 4, nullptr), 0);
        VipsImage* inked = nullptr;
        // Computes a * x + b for each band; on a black image that leaves b, full ink in the first
        // band and none in the others.
        const double a[4] = {1, 1, 1, 1}, b[4] = {255, 0, 0, 0};
        vips_linear(black, &inked, a, b, 4, nullptr);
        g_object_unref(black);
        VipsImage* u = nullptr;
        vips_cast_uchar(inked, &u, nullptr);
        g_object_unref(inked);
        VipsImage* cmyk = nullptr;
        // Tags the four bands as cyan, magenta, yellow and black, since their number alone would
        // also fit RGB with alpha.
        vips_copy(u, &cmyk, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr);
        g_object_unref(u);
        Img keep(cmyk);
        const fs::path stored = dir.path() / "k000000002.jpg";
        ASSERT_EQ(vips_jpegsave(cmyk, stored.c_str(), nullptr), 0) << vips_error_buffer();
        auto out = make_board_jpg_checked(dir.path(), "k000000002", stored, 300);
        ASSERT_EQ(out.result, Result::Written) << out.reason;
        const fs::path thumb = dir.path() / "k000000002.board.jpg";
        Decoded d = decode(thumb);
        EXPECT_EQ(d.width, 300);
        EXPECT_EQ(d.height, 200);
        EXPECT_EQ(d.bands, 3);
        VipsImage* t = nullptr;
        ASSERT_EQ(vips_jpegload(thumb.c_str(), &t, nullptr), 0);
        double red = 0, green = 0;
        VipsImage* band = nullptr;
        vips_extract_band(t, &band, 0, nullptr);
        vips_avg(band, &red, nullptr);
        g_object_unref(band);
        vips_extract_band(t, &band, 1, nullptr);
        vips_avg(band, &green, nullptr);
        g_object_unref(band);
        g_object_unref(t);
        // The limits are wide because the exact RGB values depend on the colour conversion. Green
        // is tested as well as red: ink values read upside down would give near black, where red
        // is low too.
        EXPECT_LT(red, 80.0);
        EXPECT_GT(green, 120.0);
    }
}

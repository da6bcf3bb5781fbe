// Thumbnailing throughput and peak memory of the board thumbnail job.
//
//   bench_media_thumbs make DIR          writes 24-megapixel JPEG, PNG and WebP photos
//   bench_media_thumbs run BOUND N FILE… thumbnails every file N times, one after another
//
// "run" prints one JSON line: images, seconds, images per second, peak RSS.
// With VANTRY_BENCH_LIBVIPS_PNG=1, PNG files go through libvips's own loader
// (for a comparison with the faster reader).
#include "media/thumbnail.hpp"

#include <vips/vips.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int make(const fs::path& dir) {
    if (VIPS_INIT("bench") != 0) return 1;
    fs::create_directories(dir);
    // A photograph-like texture: blurred noise per channel over a gradient.
    VipsImage* bands[3] = {};
    for (int b = 0; b < 3; ++b) {
        VipsImage* noise = nullptr;
        VipsImage* blurred = nullptr;
        if (vips_gaussnoise(&noise, 6000, 4000, "mean", 110.0 + 20 * b, "sigma", 60.0, "seed", 7 + b, nullptr) ||
            vips_gaussblur(noise, &blurred, 1.5, nullptr)) {
            std::fprintf(stderr, "%s", vips_error_buffer());
            return 1;
        }
        g_object_unref(noise);
        VipsImage* u = nullptr;
        vips_cast_uchar(blurred, &u, nullptr);
        g_object_unref(blurred);
        bands[b] = u;
    }
    VipsImage* rgb = nullptr;
    vips_bandjoin(bands, &rgb, 3, nullptr);
    for (auto* b : bands) g_object_unref(b);
    VipsImage* srgb = nullptr;
    vips_copy(rgb, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(rgb);
    VipsImage* mem = vips_image_copy_memory(srgb);
    g_object_unref(srgb);
    int rc = vips_jpegsave(mem, (dir / "photo.jpg").c_str(), "Q", 90, nullptr) ||
             vips_pngsave(mem, (dir / "photo.png").c_str(), "compression", 3, nullptr) ||
             vips_webpsave(mem, (dir / "photo.webp").c_str(), "Q", 85, nullptr);
    g_object_unref(mem);
    if (rc) std::fprintf(stderr, "%s", vips_error_buffer());
    return rc;
}

int run(std::uint32_t bound, int repeat, const std::vector<fs::path>& files) {
    if (const char* v = std::getenv("VANTRY_BENCH_LIBVIPS_PNG"); v && std::string(v) == "1") {
        vantry_host::media::set_png_reader_for_tests(false);
    }
    // libvips starts before the clock, as it does for sharp (on its import).
    if (VIPS_INIT("bench") != 0) return 1;
    const fs::path out = fs::temp_directory_path() / ("vantry-bench-thumbs-" + std::to_string(::getpid()));
    fs::create_directories(out);
    int images = 0;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < repeat; ++r) {
        for (const auto& f : files) {
            auto outcome = vantry_host::media::make_board_jpg_checked(out, "b" + std::to_string(images), f, bound);
            if (outcome.result != vantry_host::media::ThumbnailOutcome::Result::Written) {
                std::fprintf(stderr, "no thumbnail for %s: %s\n", f.c_str(), outcome.reason.c_str());
                return 1;
            }
            ++images;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(out);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"images\":%d,\"seconds\":%.3f,\"perSecond\":%.2f,\"maxRssKb\":%ld}\n", images, seconds,
                images / seconds, usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "make") return make(args[1]);
    if (args.size() >= 4 && args[0] == "run") {
        std::vector<fs::path> files(args.begin() + 3, args.end());
        return run(static_cast<std::uint32_t>(std::stoul(args[1])), std::stoi(args[2]), files);
    }
    std::fprintf(stderr, "usage: bench_media_thumbs make DIR | run BOUND N FILE...\n");
    return 2;
}

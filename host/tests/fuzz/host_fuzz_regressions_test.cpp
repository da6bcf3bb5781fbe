// Replays every input kept under host/fuzz/corpus/ (seeds and inputs that once
// broke a fuzz target) through the fuzz targets' own code, with their checks as
// test expectations.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Has to be defined before the targets are included, so that their checks report to the test. A
// failed check is recorded with its expression and the target runs on. The do-while makes the
// macro a single statement, usable in an if without braces.
#define VANTRY_FUZZ_CHECK(cond) \
    do {                        \
        EXPECT_TRUE(cond) << #cond; \
    } while (0)
// Each target is compiled into this one translation unit, so each needs an entry point name of its
// own; the name is undefined again before the next include.
#define VANTRY_FUZZ_ENTRY fuzz_multipart_entry
#include "../../fuzz/fuzz_multipart.cpp"
#undef VANTRY_FUZZ_ENTRY
#define VANTRY_FUZZ_ENTRY fuzz_json_entry
#include "../../fuzz/fuzz_json.cpp"
#undef VANTRY_FUZZ_ENTRY
#define VANTRY_FUZZ_ENTRY fuzz_path_entry
#include "../../fuzz/fuzz_path.cpp"
#undef VANTRY_FUZZ_ENTRY
#define VANTRY_FUZZ_ENTRY fuzz_jpeg_entry
#include "../../fuzz/fuzz_jpeg.cpp"
#undef VANTRY_FUZZ_ENTRY
#define VANTRY_FUZZ_ENTRY fuzz_png_entry
#include "../../fuzz/fuzz_png.cpp"
#undef VANTRY_FUZZ_ENTRY

namespace {

namespace fs = std::filesystem;

fs::path corpus_dir(const char* target) { return fs::path(VANTRY_FUZZ_CORPUS_DIR) / target; }

// Sorted, so the replay order does not depend on the file system. A missing directory throws here.
std::vector<fs::path> inputs(const char* target) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(corpus_dir(target)))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Stream buffer iterators take the raw bytes; formatted reading would skip white space.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replay(const char* target, int (*entry)(const std::uint8_t*, std::size_t)) {
    auto files = inputs(target);
    // Without this, an empty corpus directory would pass while testing nothing.
    ASSERT_FALSE(files.empty()) << corpus_dir(target);
    for (const auto& f : files) {
        // Adds the input's name to every failure reported while the target runs on it.
        SCOPED_TRACE(f.filename().string());
        auto bytes = read(f);
        // The return value is ignored: failures come from the checks inside the target. An empty
        // file is replayed too, with size 0.
        entry(bytes.data(), bytes.size());
    }
}

TEST(HostFuzzRegressions, MultipartCorpus) { replay("multipart", fuzz_multipart_entry); }
TEST(HostFuzzRegressions, JsonCorpus) { replay("json", fuzz_json_entry); }
TEST(HostFuzzRegressions, PathCorpus) { replay("path", fuzz_path_entry); }
TEST(HostFuzzRegressions, JpegCorpus) { replay("jpeg", fuzz_jpeg_entry); }

TEST(HostFuzzRegressions, PngCorpus) {
    // Without ISA-L every PNG goes to libvips's loader, and the reader reads nothing.
    if (!vantry_host::media::PngReader::available()) GTEST_SKIP() << "ISA-L is not installed";
    replay("png", fuzz_png_entry);
}

}  // namespace

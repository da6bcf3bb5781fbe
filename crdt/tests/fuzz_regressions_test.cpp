// Replays every input kept under crdt/fuzz/corpus/ (seeds and inputs that once crashed a fuzz
// target) through the fuzz targets' own code, with their checks as test expectations.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each check becomes an EXPECT rather than an abort, so one bad input is reported and the replay
// goes on. The macro has to stand before the includes, since the fuzz sources are compiled right
// here.
#define CRDT_FUZZ_CHECK(cond) EXPECT_TRUE(cond) << #cond
#define CRDT_FUZZ_ENTRY fuzz_update_entry
#include "../fuzz/fuzz_update.cpp"
#undef CRDT_FUZZ_ENTRY
// Both fuzz sources land in this one translation unit, so their entry points need different names
// or the second would clash with the first.
#define CRDT_FUZZ_ENTRY fuzz_sync_entry
#include "../fuzz/fuzz_sync.cpp"
#undef CRDT_FUZZ_ENTRY

namespace {

namespace fs = std::filesystem;

fs::path corpus_dir(const char* target) { return fs::path(CRDT_FUZZ_CORPUS_DIR) / target; }

std::vector<fs::path> inputs(const char* target) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(corpus_dir(target)))
    if (e.is_regular_file()) out.push_back(e.path());
  // Directory order is unspecified; sorting makes runs replay the files in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegressions, UpdateCorpus) {
  auto files = inputs("update");
  // Without this an empty directory would pass, as the loop below would never run.
  ASSERT_FALSE(files.empty()) << corpus_dir("update");
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    auto bytes = read(f);
    fuzz_update_entry(bytes.data(), bytes.size());
  }
}

TEST(FuzzRegressions, SyncCorpus) {
  auto files = inputs("sync");
  ASSERT_FALSE(files.empty()) << corpus_dir("sync");
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    auto bytes = read(f);
    fuzz_sync_entry(bytes.data(), bytes.size());
  }
}

}  // namespace

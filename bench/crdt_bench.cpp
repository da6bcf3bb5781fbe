// The C++ side of bench/crdt.sh: the same figures as bench/crdt_yjs.mjs on the same inputs, printed
// as one JSON line.   bench_crdt_bench DIR
#include <crdt/doc.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

// Loads three inputs whole and splits the stream into separate updates before any clock starts. It
// then measures memory for one loaded document and times the CRDT calls, keeping the fastest run
// of each. The document loaded for the memory figures stays alive and is the one encoded and
// diffed later, while the apply and load timings build a fresh one per run. A missing or empty
// input, or an update that does not apply, ends with status 1 and no JSON.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  // Both fields count pages, hence the scaling below: 500 resident pages of 4096 bytes give
  // 2048000.
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

template <class F>
double best_ms(int runs, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_crdt_bench DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  auto stream_bytes = read_file(dir + "/stream.bin");
  auto big = read_file(dir + "/big.bin");
  auto sv = read_file(dir + "/half.sv");
  if (stream_bytes.empty() || big.empty() || sv.empty()) {
    std::fprintf(stderr, "bench_crdt_bench: inputs missing in %s\n", dir.c_str());
    return 1;
  }
  std::vector<std::vector<uint8_t>> stream;
  for (size_t pos = 0; pos < stream_bytes.size();) {
    uint64_t len = 0;
    // The length is base-128, low seven bits first, with the high bit set on every byte but the
    // last: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    for (int shift = 0;; shift += 7) {
      uint8_t b = stream_bytes[pos++];
      len |= uint64_t(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    stream.emplace_back(stream_bytes.begin() + pos, stream_bytes.begin() + pos + len);
    pos += len;
  }

  // Memory first, while the heap holds nothing else.
  long rss_before = resident_bytes();
  size_t heap_before = mallinfo2().uordblks;
  auto doc = std::make_unique<crdt::Doc>(1);
  if (!doc->apply_update(big)) {
    std::fprintf(stderr, "bench_crdt_bench: big.bin does not apply\n");
    return 1;
  }
  long rss = resident_bytes() - rss_before;
  // Cast to signed before subtracting, so a heap that shrank would give a negative figure instead
  // of wrapping.
  long heap = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(heap_before);

  bool ok = true;
  double apply_stream = best_ms(3, [&] {
    crdt::Doc d(1);
    // The call stands left of && so it still runs after an earlier failure; swapped, the rest of
    // the stream would be skipped.
    for (const auto& u : stream) ok = d.apply_update(u).has_value() && ok;
  });
  double load = best_ms(5, [&] {
    crdt::Doc d(1);
    ok = d.apply_update(big).has_value() && ok;
  });
  size_t encoded = 0;
  double encode = best_ms(10, [&] { encoded = doc->encode_state_as_update().size(); });
  double diff = best_ms(10, [&] { (void)doc->encode_state_as_update(sv); });
  if (!ok) {
    std::fprintf(stderr, "bench_crdt_bench: an update did not apply\n");
    return 1;
  }
  std::printf(
      "{\"updates\":%zu,\"applyStreamMs\":%.3f,\"loadMs\":%.3f,\"encodeMs\":%.3f,\"diffMs\":%.3f,"
      "\"encodedBytes\":%zu,\"rssBytes\":%ld,\"heapBytes\":%ld}\n",
      stream.size(), apply_stream, load, encode, diff, encoded, rss, heap);
  return 0;
}

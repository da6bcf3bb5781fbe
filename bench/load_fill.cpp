// Fills a board's room store with update records, one write transaction per
// record as a live room stores them, for the cold-open part of the load benchmark.
//
//   bench_load_fill OFFICE_DIR FOLDER_ID UPDATES_FILE
//
// UPDATES_FILE holds the updates as [u32 little-endian length][bytes] records.
// Prints one JSON line: records written and seconds.
#include "rooms/room_store.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OFFICE_DIR FOLDER_ID UPDATES_FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }

    auto degraded = std::make_shared<std::atomic<bool>>(false);
    vantry_host::RoomStore store(fs::path(argv[1]) / "boards" / argv[2] / "yjs", vantry_host::RoomKey::board(argv[2]),
                                 degraded);
    if (auto opened = vantry_host::open_room_store(store); !opened) {
        std::fprintf(stderr, "cannot open the room store: %s\n", opened.error().c_str());
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    std::size_t pos = 0, records = 0;
    while (pos + 4 <= bytes.size()) {
        std::uint32_t len = bytes[pos] | bytes[pos + 1] << 8 | bytes[pos + 2] << 16 | std::uint32_t(bytes[pos + 3]) << 24;
        pos += 4;
        if (pos + len > bytes.size()) {
            std::fprintf(stderr, "truncated record %zu\n", records);
            return 1;
        }
        vantry_host::persist_room_update(store, std::span<const std::uint8_t>(bytes.data() + pos, len));
        pos += len;
        ++records;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (store.persist_failures.load() != 0) {
        std::fprintf(stderr, "%llu records failed to store\n",
                     static_cast<unsigned long long>(store.persist_failures.load()));
        return 1;
    }
    std::printf("{\"records\":%zu,\"seconds\":%.3f}\n", records, seconds);
    return 0;
}

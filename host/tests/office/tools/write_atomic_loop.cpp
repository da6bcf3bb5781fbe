// Rewrites a file with write_atomic in a loop, alternating two contents,
// and reports each completed write as one byte on stdout. Killed by the test.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "office/fsx.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_atomic_loop <target>\n");
        return 2;
    }
    const std::string a(256 * 1024, 'a');
    const std::string b(300 * 1024, 'b');
    for (unsigned long i = 0;; ++i) {
        auto r = vantry_host::office::write_atomic(argv[1], (i % 2) ? a : b);
        if (!r) {
            std::fprintf(stderr, "write failed: %s\n", r.error().message.c_str());
            return 1;
        }
        if (::write(1, "w", 1) != 1) return 0;  // the reader went away
    }
}

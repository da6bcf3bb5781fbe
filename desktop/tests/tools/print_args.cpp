// Stands in for vantry-server: prints its argument vector, one per line
// with its length, and ends with status 42 so the test sees it ran.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) std::printf("%zu:%s\n", std::strlen(argv[i]), argv[i]);
    return 42;
}

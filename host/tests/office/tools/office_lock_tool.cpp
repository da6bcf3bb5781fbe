// A second process for the office lock tests.
//   office_lock_tool hold <dir>  takes the lock, prints "locked <pid>", holds
//                                it until stdin closes, then prints "released"
//   office_lock_tool try <dir>   tries once; exit 0 taken (and released),
//                                3 held (prints the lock text), 1 other error
//   office_lock_tool open <dir>  open_office_dir without a name, same statuses
#include <unistd.h>

#include <cstdio>
#include <string>

#include "office/office.hpp"

using namespace vantry_host::office;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: office_lock_tool hold|try|open <dir>\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path dir = argv[2];
    if (mode == "hold") {
        auto lock = acquire_office_lock(dir);
        if (!lock) {
            std::printf("%s\n", to_string(lock.error()).c_str());
            return lock.error().is_held() ? 3 : 1;
        }
        std::printf("locked %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        release_office_lock(std::move(*lock));
        std::printf("released\n");
        return 0;
    }
    if (mode == "try") {
        auto lock = acquire_office_lock(dir);
        if (!lock) {
            std::printf("%s\n", to_string(lock.error()).c_str());
            return lock.error().is_held() ? 3 : 1;
        }
        return 0;
    }
    if (mode == "open") {
        auto handle = open_office_dir(dir);
        if (!handle) {
            std::printf("%s\n", to_string(handle.error()).c_str());
            return handle.error().is_held() ? 3 : 1;
        }
        return 0;
    }
    return 2;
}

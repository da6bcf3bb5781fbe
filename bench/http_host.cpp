// Serves a throw-away office for the HTTP benchmark: 100 case files and a
// static file in the web root. Prints "<http port> <web root>" and serves
// until standard input closes.
#include "services/host.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

namespace fs = std::filesystem;
using namespace vantry_host;

// Builds the office on disk, starts the host on it and then lets standard input decide how long it
// runs: lines are read and discarded until end of file, and only then is the host stopped. Each
// checked step that fails returns 1 before the port line is printed, so a reader that gets the
// line knows the start succeeded.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_http_host <work dir>\n";
        return 2;
    }
    fs::path work = argv[1];
    fs::path web = work / "web";
    fs::create_directories(web);
    std::ofstream(web / "index.html") << std::string(1024, 'x');
    std::ofstream(web / "200.html") << "<h1>app</h1>";
    std::vector<office::Folder> folders;
    for (int i = 0; i < 100; ++i) {
        folders.push_back(office::Folder{office::new_id(), "Case file " + std::to_string(i), "#f5d76e",
                                         1700000000000ull + std::uint64_t(i), false, false});
    }
    fs::path dir = work / "office";
    auto handle = office::open_office_dir(dir, "Bench");
    if (!handle) {
        std::cerr << office::to_string(handle.error()) << "\n";
        return 1;
    }
    if (auto w = office::save_folders_sync(office::folders_json_path(dir), folders); !w) return 1;
    // Declared before the state that takes its executors, so it is destroyed after it.
    Runtime rt;
    auto state = host::new_host_state(rt.executor(), rt.blocking_executor());
    auto served = host::start_host_blocking(web, *state, *handle, 0, 0, false);
    if (!served) {
        std::cerr << served.error().text() << "\n";
        return 1;
    }
    // endl also flushes; on a pipe the line could otherwise sit in the buffer while the loop below
    // blocks.
    std::cout << served->http_port << " " << web.string() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    host::stop_host_blocking(*state);
    return 0;
}

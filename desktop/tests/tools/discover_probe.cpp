// The app's side of the discovery test, run inside a network namespace:
// serves an office with the desktop's host (so its own instance is
// announced), prints "OWN <full name>", browses, prints "HOSTS <json>".
#include "app/discovery.hpp"
#include "app/server_state.hpp"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: discover_probe OFFICE_DIR WEB_DIR\n");
        return 2;
    }
    vantry_host::Runtime runtime(2, 2);
    app_lib::ServerState state(vantry_host::host::new_host_state_fixed_list(runtime.executor(), runtime.blocking_executor()));
    auto office = vantry_host::office::open_office_dir(argv[1], "Probe office");
    if (!office) {
        std::printf("FAILED %s\n", vantry_host::office::to_string(office.error()).c_str());
        return 1;
    }
    auto served = vantry_host::host::start_host_blocking(argv[2], *state.host, *office, 0, 0, false);
    if (!served) {
        std::printf("FAILED %s\n", served.error().text().c_str());
        return 1;
    }
    {
        std::lock_guard lock(state.host->mdns->mutex);
        std::printf("OWN %s\n", state.host->mdns->registration ? state.host->mdns->registration->full_name.c_str() : "");
    }
    std::fflush(stdout);
    auto hosts = app_lib::discover_hosts(state);
    std::printf("HOSTS %s\n", hosts ? hosts->c_str() : "[]");
    std::fflush(stdout);
    vantry_host::host::stop_host_blocking(*state.host);
    runtime.shutdown();
    return 0;
}

// Announces a host over mDNS until told to stop, for the namespace test:
//   mdns_announce <http port> <board port> [follow|fixed]
// Prints "READY <full name> <host name>" once announced, reads "stop" (or end of input),
// sends the goodbye, prints "STOPPED".
#include "services/host.hpp"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mdns_announce <http port> <board port> [follow|fixed]\n");
        return 2;
    }
    auto http_port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    auto board_port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    bool fixed = argc > 3 && std::string(argv[3]) == "fixed";
    using namespace vantry_host::host;
    MdnsSlot slot(fixed ? MdnsAddressMode::FixedList : MdnsAddressMode::FollowMachine);
    start_mdns_responder(slot, http_port, board_port);
    {
        std::lock_guard lock(slot.mutex);
        if (!slot.registration) {
            std::printf("FAILED\n");
            return 1;
        }
        std::printf("READY %s %s\n", slot.registration->full_name.c_str(), slot.registration->host_name.c_str());
        std::fflush(stdout);
    }
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    stop_mdns_responder(slot);
    std::printf("STOPPED\n");
    std::fflush(stdout);
    return 0;
}

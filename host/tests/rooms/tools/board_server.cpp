// A board server over an office directory, for the interop tests: binds
// 127.0.0.1 on the given port (0: any), prints one JSON line with the bound
// port on stdout and serves until SIGTERM or SIGINT, then stops the board
// server (which compacts every live room) and exits 0.
//
//   board_server [--office DIR] [--office-id ID] [--port N]
//                [--compaction-ms N] [--eviction-ms N] [--ping-ms N] [--silence-ms N]
#include "async/task.hpp"
#include "rooms/room_registry.hpp"
#include "rooms/websocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

using namespace vantry_host;
using namespace std::chrono;

int main(int argc, char** argv) {
    std::string office_dir, office_id = "abc123";
    unsigned short port = 0;
    RoomTimings timings;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--office") office_dir = v;
        else if (a == "--office-id") office_id = v;
        else if (a == "--port") port = static_cast<unsigned short>(std::stoi(v));
        else if (a == "--compaction-ms") timings.compaction_delay = milliseconds(std::stoll(v));
        else if (a == "--eviction-ms") timings.eviction_delay = milliseconds(std::stoll(v));
        else if (a == "--ping-ms") timings.ping_interval = milliseconds(std::stoll(v));
        else if (a == "--silence-ms") timings.silence_limit_ms = std::stoull(v);
        else {
            std::cerr << "unknown option " << a << "\n";
            return 2;
        }
    }
    if (office_dir.empty()) {
        char tmpl[] = "/tmp/vantry-board-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        office_dir = tmpl;
    }

    Runtime rt(4, 4);
    auto hub = std::make_shared<RoomHub>(rt.executor(), rt.blocking_executor(), timings);
    asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), port});
    const auto bound = acceptor.local_endpoint().port();

    std::promise<std::string> started;
    spawn_task(rt.executor(), [](RoomHubPtr hub, asio::ip::tcp::acceptor acc, BoardOffice office,
                                 std::promise<std::string>& p) -> Task<void> {
        auto r = co_await start_board_server(hub, std::move(acc), std::move(office));
        p.set_value(r ? "" : r.error());
    }(hub, std::move(acceptor), BoardOffice{office_dir, office_id}, started));
    if (auto e = started.get_future().get(); !e.empty()) {
        std::cerr << e << "\n";
        return 1;
    }
    std::cout << "{\"port\":" << bound << ",\"office\":\"" << office_dir << "\",\"officeId\":\"" << office_id
              << "\"}" << std::endl;

    std::promise<void> stopped;
    asio::signal_set signals(rt.io_context(), SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code&, int) {
        spawn_task(rt.executor(), [](RoomHubPtr hub, std::promise<void>& p) -> Task<void> {
            co_await stop_board_server(hub);
            p.set_value();
        }(hub, stopped));
    });
    stopped.get_future().get();
    rt.shutdown();
    return 0;
}

#include "server/serve_host.hpp"

#include "server/backup_schedule.hpp"
#include "server/text.hpp"

#include "services/host.hpp"
#include "log/log.hpp"
#include "mdns/mdns.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vantry_server {

namespace fs = std::filesystem;
namespace office = vantry_host::office;
namespace host = vantry_host::host;
using vantry_host::Task;

namespace {

constexpr std::string_view kTarget = "vantry_host::server::serve";
constexpr auto kStopDeadline = std::chrono::seconds(8);

CommandError describe_start_error(const host::HostStartError& e) {
    using Kind = host::HostStartError::Kind;
    switch (e.kind) {
        case Kind::PortInUse:
            return {fmt::format("Port {} is in use. Stop what is using it, or pass {}.", e.port,
                                e.board ? "--ws-port" : "--http-port"),
                    kExitPortInUse};
        case Kind::Prepare: {
            bool denied = e.code == boost::system::errc::permission_denied ||
                          e.code == boost::system::errc::operation_not_permitted || e.io.is_permission_denied();
            if (denied)
                return {fmt::format("Cannot use {}: {}. A service cannot read Desktop, Documents, Downloads or an "
                                    "external volume unless vantry-server has Full Disk Access in System Settings.",
                                    e.path.string(), e.error),
                        kExitBadData};
            return {fmt::format("Cannot prepare {}: {}", e.path.string(), e.error), kExitFailure};
        }
        case Kind::BoardServer:
            return {fmt::format("Cannot start the board server: {}", e.error), kExitFailure};
        case Kind::Host:
            break;
    }
    return {fmt::format("Cannot start the host: {}", e.error), kExitFailure};
}

// The host name the mDNS record announces, without its final dot.
std::string mdns_host_name(std::uint16_t http_port) {
    std::string name = "vantry-" + vantry_host::mdns::unique_label(http_port) + ".local";
    return name;
}

bool stall_stop_for_tests() {
    const char* v = std::getenv(kTestStallStopVariable);
    return v != nullptr && std::string_view(v) == "1";
}

// Holds the room registry for good, so the stop cannot reach the rooms and
// its deadline passes; `held` is set once the hold is in place.
Task<void> hold_rooms(vantry_host::RoomHubPtr hub, std::shared_ptr<vantry_host::Event> held) {
    auto guard = co_await hub->registry->lock.read();
    held->set();
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

void print_ready_line(const std::string& json) {
    static std::mutex stdout_lock;
    std::lock_guard g(stdout_lock);
    std::fputs("VANTRY_HOST_SERVICES_READY ", stdout);
    std::fputs(json.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

std::string ready_json(std::uint16_t http_port, std::uint16_t ws_port, const fs::path& data_dir,
                       std::string_view office_id, std::string_view office_name) {
    nlohmann::ordered_json j;
    j["httpPort"] = http_port;
    j["wsPort"] = ws_port;
    j["wsUrl"] = fmt::format("ws://127.0.0.1:{}", ws_port);
    j["dataDir"] = lossy_utf8(data_dir.native());
    j["officeId"] = std::string(office_id);
    j["officeName"] = lossy_utf8(office_name);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Task<ServeOutcome> serve_office(office::OfficeHandle handle, ServeSetup setup,
                                const std::optional<ServiceNotifier>& notifier, ServeKeep& keep) {
    using namespace boost::asio::experimental::awaitable_operators;
    const ServeArgs& args = setup.args;
    // 1. Host state, with or without the mDNS announcement.
    std::shared_ptr<host::HostState> state =
        args.no_mdns ? host::new_host_state(setup.runtime.io, setup.runtime.blocking)
                     : host::new_host_state_with_mdns(setup.runtime.io, setup.runtime.blocking);

    // 2. Host start on strict ports.
    auto started = co_await host::start_host(setup.web_root, *state, handle, args.http_port, args.ws_port, true);
    if (!started) {
        state.reset();
        co_return std::unexpected(describe_start_error(started.error()));
    }
    const host::ServedOffice served = *started;

    // 3. The holder now names a server and its HTTP port; a failed rewrite changes nothing.
    office::LockHolder holder = handle.lock().holder();
    holder.kind = office::HolderKind::Server;
    holder.http_port = served.http_port;
    (void)office::write_lock_holder(handle.lock(), holder);

    // 4. The name as it is now; later renames do not change these lines.
    const std::string office_name = office::snapshot_office_manifest(handle).name;

    // 5. Ready line.
    if (args.print_ready)
        print_ready_line(ready_json(served.http_port, served.board_port, served.office_dir, handle.id(), office_name));

    // 6. Serving lines.
    const std::string serving = fmt::format("Serving {} on port {}", office_name, served.http_port);
    vantry_host::log::info(kTarget, "{}", serving);
    for (const auto& ip : vantry_host::mdns::list_lan_ipv4())
        vantry_host::log::info(kTarget, "  http://{}:{}", ip, served.http_port);
    if (!args.no_mdns) vantry_host::log::info(kTarget, "  http://{}:{}", mdns_host_name(served.http_port), served.http_port);

    // 7. Ready.
    sd_notify_send(notifier, "READY=1\nSTATUS=" + single_line_status(serving));

    // 8-10. Main loop: the shutdown signal, the program file, the backups.
    BackupExport export_office = [&state, served](fs::path working, ExportFormat format)
        -> Task<std::expected<BackupReport, std::string>> {
        // Named locals, not temporaries, as coroutine arguments: GCC 12 can
        // destroy a temporary argument of a coroutine call twice.
        vantry_host::backup::ExportOffice office{served.office_dir, served.office_id, served.manifest};
        auto hub = state->hub;
        auto task = vantry_host::backup::export_office(std::move(working), std::move(hub), std::move(office), format);
        co_return co_await std::move(task);
    };
    auto program_changed = [&]() -> Task<void> {
        if (args.restart_on_update && setup.identity) {
            co_await watch_program_file(*setup.identity, setup.timings.exe_check);
            co_return;
        }
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                          boost::asio::steady_timer::time_point::max());
        co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    // The backups run beside the loop and are stopped between cycles, never
    // inside one: an export waits on room locks that must not be abandoned.
    vantry_host::CancellationToken backup_stop;
    vantry_host::TaskTracker backups;
    backups.spawn(setup.runtime.io, backup_schedule(setup.plan, served.office_dir, export_office, backup_stop));
    auto ended = co_await (setup.shutdown.cancelled() || program_changed());
    backup_stop.cancel();
    backups.close();
    co_await backups.wait();
    bool restart = false;
    if (ended.index() == 1) {
        vantry_host::log::info(kTarget, "The program file changed. Restarting.");
        restart = true;
    }

    // 11. Stop.
    sd_notify_send(notifier, "STOPPING=1");
    if (stall_stop_for_tests()) {
        auto held = std::make_shared<vantry_host::Event>();
        vantry_host::spawn_task(setup.runtime.io, hold_rooms(state->hub, held));
        co_await held->wait();
    }
    bool in_time = co_await host::stop_host(*state, kStopDeadline);
    if (!in_time) {
        // Tasks of the host may still be writing into the office: the host
        // state lives and the office stays locked until the runtime has shut down.
        keep.host_state = state;
        keep.office.emplace(std::move(handle));
        keep.finish_writes = [hub = state->hub] { (void)vantry_host::finish_queued_writes_blocking(*hub); };
        co_return std::unexpected(
            CommandError{"The office did not close in time. It is still open; try again.", kExitFailure});
    }
    state->served.replace(std::nullopt);
    // Let go of the office, then say so.
    { office::OfficeHandle released = std::move(handle); }
    vantry_host::log::info(kTarget, "Stopped. The office is closed.");
    state.reset();
    co_return ServeFinished{restart};
}

}  // namespace vantry_server

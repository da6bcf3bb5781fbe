/*
 * Starts and stops the whole host: the office directories, the board server, the HTTP server and
 * the mDNS announcement. A start goes through them in that order and publishes the served office
 * only at the end; a stop withdraws the announcement first and then ends the HTTP server and the
 * board server. HostState holds what both sides share, with the running HTTP server in a slot
 * behind an async lock. Start errors come back as values that name the failed step, while
 * announcement errors are only logged. The blocking variants run the same coroutines for callers
 * outside the runtime.
 */
#include "services/host.hpp"

#include "services/api_router.hpp"
#include "gate/gate_peer.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "services/session.hpp"
#include "rooms/websocket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>

namespace vantry_host::host {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "vantry_host::host";
}

// ---------------------------------------------------------------------------
// Served-office watch

std::optional<ServedOffice> ServedOfficeWatch::replace(std::optional<ServedOffice> value) {
    // The waiters are swapped out under the lock but woken after it is released, so a woken task
    // can read the new value without running into this lock.
    std::vector<std::shared_ptr<Event>> wake;
    std::optional<ServedOffice> previous;
    {
        std::unique_lock lock(m_);
        previous = std::exchange(value_, std::move(value));
        // Counts every call, even one that stores an equal or empty value, so waiters wake for
        // those too.
        ++version_;
        wake.swap(waiters_);
    }
    for (auto& e : wake) e->set();
    return previous;
}

std::optional<ServedOffice> ServedOfficeWatch::current() const {
    std::shared_lock lock(m_);
    // Returns a copy, which stays usable after a later replace.
    return value_;
}

std::uint64_t ServedOfficeWatch::version() const {
    std::shared_lock lock(m_);
    return version_;
}

// Read version() before current() and pass that number here. If seen is 3 and a replace has
// already made it 4, this returns at once, so the change is not missed. Each call reports one
// change at most, and the caller calls again for the next.
Task<void> ServedOfficeWatch::changed(std::uint64_t seen) {
    auto event = std::make_shared<Event>();
    {
        std::unique_lock lock(m_);
        // The check and the registration happen under the same lock, so no replace can slip in
        // between and leave this waiter asleep.
        if (version_ > seen) co_return;
        waiters_.push_back(event);
    }
    co_await event->wait();
}

// ---------------------------------------------------------------------------
// State

static void log_task_failure(const TaskFailure& f) {
    log::error("vantry_host::task", "Task spawned at {}:{} ended with an exception: {}", f.where.file_name(),
               f.where.line(), f.what);
}

HostState::HostState(RoomHubPtr h, std::shared_ptr<MdnsSlot> m) : hub(std::move(h)), mdns(std::move(m)) {
    // A task that throws is a fault like any other: it goes to the log.
    set_task_failure_reporter(log_task_failure);
}

std::unique_ptr<HostState> new_host_state(Executor runtime, Executor blocking, RoomTimings timings) {
    // Without a slot, start_host and stop_host skip the announcement altogether.
    return std::make_unique<HostState>(std::make_shared<RoomHub>(runtime, blocking, timings), nullptr);
}

std::unique_ptr<HostState> new_host_state_with_mdns(Executor runtime, Executor blocking, RoomTimings timings) {
    // In this mode the announcement is built with no addresses and a flag to follow the machine's
    // own.
    return std::make_unique<HostState>(std::make_shared<RoomHub>(runtime, blocking, timings),
                                       std::make_shared<MdnsSlot>(MdnsAddressMode::FollowMachine));
}

std::unique_ptr<HostState> new_host_state_fixed_list(Executor runtime, Executor blocking, RoomTimings timings) {
    // In this mode the addresses are listed once, when the announcement starts, and an empty list
    // means no announcement.
    return std::make_unique<HostState>(std::make_shared<RoomHub>(runtime, blocking, timings),
                                       std::make_shared<MdnsSlot>(MdnsAddressMode::FixedList));
}

// ---------------------------------------------------------------------------
// Errors, binding, layout

std::string HostStartError::text() const {
    // Each kind reads its own fields: Prepare needs path and PortInUse needs port, so whoever
    // builds the error must set them.
    switch (kind) {
        case Kind::Prepare: return fmt::format("Cannot prepare {}: {}", path.string(), error);
        case Kind::PortInUse: return fmt::format("Port {} is in use ({}).", port, error);
        case Kind::BoardServer: return fmt::format("Cannot start the board server: {}", error);
        case Kind::Host: return fmt::format("Cannot start the host: {}", error);
    }
    return error;
}

namespace {

// On every early return the acceptor goes out of scope and closes its socket, so a failed attempt
// leaves nothing open.
std::expected<tcp::acceptor, boost::system::error_code> try_bind(Executor runtime, std::uint16_t port) {
    boost::system::error_code ec;
    tcp::acceptor acc(runtime);
    acc.open(tcp::v4(), ec);
    if (ec) return std::unexpected(ec);
    ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
    // Must come before bind. It lets a restarted host take its port again while old connections
    // are still in TIME_WAIT.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return std::unexpected(ec);
    // Listens on all IPv4 interfaces. Port 0 lets the system choose a free one.
    acc.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return std::unexpected(ec);
    acc.listen(128, ec);
    if (ec) return std::unexpected(ec);
    return acc;
}

// Leaves path, port and board at their defaults, and the strict case below fills in the last two
// itself.
HostStartError io_error(HostStartError::Kind kind, std::string text, boost::system::error_code code = {}) {
    HostStartError e;
    e.kind = kind;
    e.error = std::move(text);
    e.code = code;
    return e;
}

}  // namespace

// With strict, a failed bind is final and the error names the port. Otherwise a second try takes
// any free port: a request for 4100 may end up on 53124, so callers must read the real port from
// the listener. The board flag marks the strict error and picks the kind of the other one.
std::expected<tcp::acceptor, HostStartError> bind_host_listener(Executor runtime, std::uint16_t port, bool board,
                                                                bool strict) {
    auto first = try_bind(runtime, port);
    if (first) return std::move(*first);
    if (strict) {
        HostStartError e = io_error(HostStartError::Kind::PortInUse, first.error().message(), first.error());
        e.port = port;
        e.board = board;
        return std::unexpected(e);
    }
    auto any = try_bind(runtime, 0);
    if (any) return std::move(*any);
    return std::unexpected(io_error(board ? HostStartError::Kind::BoardServer : HostStartError::Kind::Host,
                                    any.error().message(), any.error()));
}

std::expected<void, HostStartError> prepare_office_layout(const fs::path& office_dir) {
    auto fail = [&](office::IoError io) {
        HostStartError e;
        e.kind = HostStartError::Kind::Prepare;
        e.path = office_dir;
        // The text is taken before io is moved into the error on the next line.
        e.error = io.text();
        e.io = std::move(io);
        return std::unexpected(e);
    };
    const fs::path dirs[] = {
        office_dir,
        office::boards_path(office_dir),
        office::board_yjs_path(office_dir, office::kDefaultFolderId),
        office::board_media_path(office_dir, office::kDefaultFolderId),
        office::index_yjs_path(office_dir),
        office::index_media_path(office_dir, office::MediaKind::Images),
    };
    for (const auto& d : dirs) {
        // Stops at the first failure, and directories made before it stay.
        if (auto r = office::create_dir_all(d); !r) return fail(r.error());
    }
    fs::path folders = office::folders_json_path(office_dir);
    struct stat st{};
    // An existing folders.json is left as it is, whatever it contains, so a restart does not reset
    // the list.
    if (::stat(folders.c_str(), &st) == 0) return {};
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    // Only a file that is surely absent is created. Any other error, such as a missing permission,
    // ends the start, since a list may exist that cannot be seen.
    if (err != ENOENT) return fail(office::IoError::from_errno(err));
    office::Folder def = office::default_folder(now_millis());
    // A new office begins with the default folder, whose board directories were made above.
    std::vector<office::Folder> list{def};
    if (auto w = office::write_atomic(folders, office::render_folders_pretty(list)); !w) return fail(w.error());
    return {};
}

// ---------------------------------------------------------------------------
// mDNS

void start_mdns_responder(MdnsSlot& slot, std::uint16_t http_port, std::uint16_t board_port) {
    // Held until the end, so two simultaneous starts cannot both register. A second call finds the
    // registration and does nothing.
    std::unique_lock lock(slot.mutex);
    if (slot.registration) return;
    std::map<std::string, std::string> txt = {
        {"ver", std::string(office::kProgramVersion)},
        {"ws", std::to_string(board_port)},
        {"host", mdns::txt_host_name(office::machine_node_name())},
    };
    const std::string label = mdns::unique_label(http_port);
    std::expected<mdns::ServiceInfo, std::string> info;
    if (slot.mode == MdnsAddressMode::FollowMachine) {
        info = mdns::build_service_info(http_port, txt, {}, label);
        if (info) info->follow_addresses = true;
    } else {
        std::vector<asio::ip::address> addrs;
        for (const auto& text : mdns::list_lan_ipv4()) {
            boost::system::error_code ec;
            auto a = asio::ip::make_address(text, ec);
            // An address that does not parse is skipped and does not spoil the rest.
            if (!ec) addrs.push_back(a);
        }
        if (addrs.empty()) {
            log::info("vantry_host::mdns", "mDNS: no non-loopback IPs available, skipping registration");
            // Returns with the slot empty, so announced_host_name gives nothing and a later start
            // may try again.
            return;
        }
        info = mdns::build_service_info(http_port, txt, addrs, label);
    }
    if (!info) {
        log::warn(kTarget, "mDNS responder not started: {}", info.error());
        return;
    }
    auto daemon = mdns::Responder::start();
    if (!daemon) {
        log::warn(kTarget, "mDNS responder not started: {}", "Failed to create mDNS daemon: " + daemon.error());
        return;
    }
    // If registering fails, the daemon that was just started is shut down again and the slot stays
    // empty.
    if (auto r = (*daemon)->register_service(*info); !r) {
        (void)(*daemon)->shutdown();
        log::warn(kTarget, "mDNS responder not started: {}", mdns::describe_register_error(r.error()));
        return;
    }
    if (info->follow_addresses) {
        log::info("vantry_host::mdns", "mDNS: advertising {} on port {}, following this machine's LAN addresses",
                  info->host_name, http_port);
    } else {
        log::info("vantry_host::mdns", "mDNS: advertising {} on port {} ({} IPs)", info->host_name, http_port,
                  info->addresses.size());
    }
    std::string host_name = info->host_name;
    // Drops the final dot of the full DNS form: "office.local." is kept as "office.local".
    if (host_name.ends_with('.')) host_name.pop_back();
    // The slot takes over the daemon here. Only a complete registration is stored, so a filled
    // slot means that the service was registered.
    slot.registration = MdnsRegistration{info->full_name, std::move(*daemon), std::move(host_name)};
}

std::optional<std::string> announced_host_name(MdnsSlot& slot) {
    // Waits while a start is in progress, because that holds the same mutex throughout.
    std::lock_guard lock(slot.mutex);
    if (!slot.registration) return std::nullopt;
    return slot.registration->host_name;
}

void stop_mdns_responder(MdnsSlot& slot) {
    std::optional<MdnsRegistration> reg;
    {
        std::lock_guard lock(slot.mutex);
        // Emptying the slot under the lock makes a second stop harmless. The slow part follows
        // without the lock, so a request for the host name does not have to wait for it.
        reg = std::exchange(slot.registration, std::nullopt);
    }
    if (!reg) return;
    // A failed unregister is only logged, and the daemon is shut down all the same.
    if (auto r = reg->daemon->unregister(reg->full_name, std::chrono::milliseconds(500)); !r) {
        log::warn(kTarget, "mDNS unregister failed: {}", r.error());
    }
    if (auto r = reg->daemon->shutdown(); !r) log::warn(kTarget, "mDNS daemon shutdown failed: {}", r.error());
}

// ---------------------------------------------------------------------------
// Start and stop

Task<std::expected<ServedOffice, HostStartError>> start_host(fs::path web_root, HostState& state,
                                                             const office::OfficeHandle& office,
                                                             std::uint16_t http_port, std::uint16_t board_port,
                                                             bool strict_ports) {
    // The values are copied before the first wait, and the office handle is not read again after
    // this block.
    const RoomHubPtr hub = state.hub;
    const fs::path office_dir = office.dir();
    const std::string office_id = office.id();
    const office::SharedManifest manifest = office.manifest();

    auto prepare = [office_dir] { return prepare_office_layout(office_dir); };
    // An exception from the preparation becomes an error value of kind Host, so it takes the same
    // way out as an ordinary failure.
    auto thrown = [](std::string text) { return io_error(HostStartError::Kind::Host, std::move(text)); };
    auto prepared = co_await run_blocking_expected(hub->blocking, std::move(prepare), std::move(thrown));
    if (!prepared) co_return std::unexpected(prepared.error());

    // Both ports are bound before either server starts. If the second one fails, the first
    // listener closes on return and nothing has to be stopped.
    auto board_listener = bind_host_listener(hub->runtime, board_port, true, strict_ports);
    if (!board_listener) co_return std::unexpected(board_listener.error());
    auto http_listener = bind_host_listener(hub->runtime, http_port, false, strict_ports);
    if (!http_listener) co_return std::unexpected(http_listener.error());

    boost::system::error_code ec;
    // Must be read before the listener is moved into the board server. The port can differ from
    // the one asked for when strict_ports is off.
    auto board_local = board_listener->local_endpoint(ec);
    if (ec) co_return std::unexpected(io_error(HostStartError::Kind::BoardServer, ec.message(), ec));
    BoardOffice board_office{office_dir, office_id};
    auto started = co_await start_board_server(hub, std::move(*board_listener), std::move(board_office));
    if (!started) co_return std::unexpected(io_error(HostStartError::Kind::BoardServer, started.error()));

    ServedOffice served;
    {
        // The write lock covers the check, the spawn and the store below, so two starts cannot
        // both find the slot empty.
        auto slot = co_await state.http_server.lock().write();
        std::optional<std::string> failure;
        auto http_local = http_listener->local_endpoint(ec);
        if (state.http_server.get()) {
            failure = "HTTP server is already running";
        } else if (ec) {
            failure = ec.message();
        }
        // From here on the board server is already running, so a failure has to stop it as well as
        // return the error.
        if (failure) {
            // Released before the wait, so the slot is not blocked while the board server stops.
            slot.release();
            co_await stop_board_server(hub);
            co_return std::unexpected(io_error(HostStartError::Kind::Host, *failure));
        }
        // Takes the ports from the bound sockets, so the session data and the announcement show
        // the real ones.
        served = ServedOffice{web_root, office_dir, office_id, manifest, http_local.port(), board_local.port()};
        http_server::Router router = build_router(served, hub, state.mdns);
        log::info("vantry_host::http_server", "HTTP server listening on http://0.0.0.0:{} (web root: {})",
                  served.http_port, web_root.string());
        ServerHandle handle;
        // The peer check is passed in as a function and looks at the accepted socket, unlike
        // gate_middleware, which judges the request headers.
        http_server::HttpServerConfig config{
            hub->runtime, [](tcp::socket& s, const tcp::endpoint& peer) { return gate::gate_allows_peer(s, peer); }};
        // The server task gets a child of the handle's token, so cancelling the handle's token
        // reaches it. The strand keeps the task's own steps from running at the same time on
        // several threads.
        handle.tracker.spawn_on(asio::make_strand(hub->runtime),
                                http_server::http_server_task(std::move(config), std::move(*http_listener),
                                                              std::move(router), handle.token.child()));
        // Storing the handle marks the server as running and is what stop_servers later picks up.
        state.http_server.get() = handle;
    }

    // Comes after both servers have started, so whoever finds the announcement can connect. A
    // failure in it does not fail the start.
    if (state.mdns) start_mdns_responder(*state.mdns, served.http_port, served.board_port);
    // Published last, so those who watch the served office see it only once the start is complete.
    state.served.replace(served);
    co_return served;
}

namespace {

// Keeps a bare pointer and may run on after stop_host has given up, so the HostState must outlive
// this task and not just the call.
Task<void> stop_servers(HostState* state, std::shared_ptr<Event> done) {
    std::optional<ServerHandle> handle;
    {
        auto slot = co_await state->http_server.lock().write();
        // The handle is taken out under the lock and awaited outside it. A second stop finds the
        // slot empty and skips the HTTP server.
        handle = std::exchange(state->http_server.get(), std::nullopt);
    }
    if (handle) co_await stop_server_task(*handle);
    co_await stop_board_server(state->hub);
    // Set after both servers have ended. The event is shared, so it remains valid even if
    // stop_host has already returned.
    done->set();
}

}  // namespace

Task<bool> stop_host(HostState& state, std::chrono::milliseconds deadline) {
    // The announcement goes first, so that no new visitor is sent to servers that are about to
    // end. It runs on the blocking executor because unregistering can wait.
    if (state.mdns) {
        // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
        auto stop_responder = [slot = state.mdns] { stop_mdns_responder(*slot); };
        co_await run_blocking(state.hub->blocking, std::move(stop_responder));
    }
    auto done = std::make_shared<Event>();
    // Runs as a task of its own, so a passed deadline ends only the waiting and not the stop
    // itself.
    spawn_task(state.hub->runtime, stop_servers(&state, done));
    // The first of the two to finish wins and the other wait is cancelled. Index 0 means stopped
    // and index 1 means that the deadline passed.
    auto outcome = co_await (done->wait() || sleep_for(deadline));
    if (outcome.index() == 1) {
        log::warn(kTarget, "The host did not stop within {} ms", deadline.count());
        // The caller lets the office go next: what is queued for the room stores goes first.
        (void)co_await finish_queued_writes(state.hub);
        // False means that the stop may still be going on in the background.
        co_return false;
    }
    co_return true;
}

// Blocks the calling thread until the start is over, so it belongs on a thread outside the
// runtime. Exceptions become an error of kind Host.
std::expected<ServedOffice, HostStartError> start_host_blocking(fs::path web_root, HostState& state,
                                                                const office::OfficeHandle& office,
                                                                std::uint16_t http_port, std::uint16_t board_port,
                                                                bool strict_ports) {
    try {
        return wait_on_runtime(state.hub->runtime,
                            start_host(std::move(web_root), state, office, http_port, board_port, strict_ports));
    } catch (const std::exception& e) {
        return std::unexpected(io_error(HostStartError::Kind::Host, e.what()));
    }
}

bool stop_host_blocking(HostState& state, std::chrono::milliseconds deadline) {
    try {
        return wait_on_runtime(state.hub->runtime, stop_host(state, deadline));
    } catch (const std::exception&) {
        // An exception gives the same false as a passed deadline, and the caller cannot tell them
        // apart.
        return false;
    }
}

}  // namespace vantry_host::host

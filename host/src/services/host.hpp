// The host of one process: its shared state, and starting and stopping a
// host for an open office (board server first, then HTTP, then the mDNS
// announcement; stopped in the reverse order).
#pragma once

#include "async/lock.hpp"
#include "services/api_state.hpp"
#include "mdns/mdns.hpp"
#include "async/task.hpp"
#include "rooms/room_registry.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vantry_host::host {

enum class MdnsAddressMode {
    FollowMachine,  // the server program: the responder follows this machine's LAN addresses
    FixedList,      // the desktop app: the addresses listed at start
};

struct MdnsRegistration {
    std::string full_name;
    std::shared_ptr<mdns::Responder> daemon;
    std::string host_name;  // announced, without the final dot: "vantry-<label>.local"
};

struct MdnsSlot {
    explicit MdnsSlot(MdnsAddressMode m) : mode(m) {}
    std::mutex mutex;  // a blocking mutex: held only over synchronous work
    std::optional<MdnsRegistration> registration;
    const MdnsAddressMode mode;
};

// A watch over the served office: replace returns the previous value and
// wakes whoever waits for a change.
class ServedOfficeWatch {
public:
    std::optional<ServedOffice> replace(std::optional<ServedOffice> value);
    std::optional<ServedOffice> current() const;
    std::uint64_t version() const;
    // Completes once the version is above `seen`.
    Task<void> changed(std::uint64_t seen);

private:
    mutable std::shared_mutex m_;
    std::optional<ServedOffice> value_;
    std::uint64_t version_ = 0;
    std::vector<std::shared_ptr<Event>> waiters_;
};

// Built once per process; serves one office at a time, the next after a stop.
// Not copied: hand it around by reference.
struct HostState {
    HostState(RoomHubPtr hub, std::shared_ptr<MdnsSlot> mdns);
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;

    const RoomHubPtr hub;
    ServedOfficeWatch served;
    AsyncShared<std::optional<ServerHandle>> http_server;  // the HTTP server slot (use its write lock)
    const std::shared_ptr<MdnsSlot> mdns;                  // none: no announcement
};

// `runtime` is the runtime's executor (not a strand), `blocking` its pool.
std::unique_ptr<HostState> new_host_state(Executor runtime, Executor blocking, RoomTimings timings = {});
std::unique_ptr<HostState> new_host_state_with_mdns(Executor runtime, Executor blocking,
                                                    RoomTimings timings = {});
// The desktop app's form: an mDNS slot announcing a fixed list of addresses.
std::unique_ptr<HostState> new_host_state_fixed_list(Executor runtime, Executor blocking,
                                                     RoomTimings timings = {});

struct HostStartError {
    enum class Kind { Prepare, PortInUse, BoardServer, Host };
    Kind kind = Kind::Host;
    std::filesystem::path path;     // Prepare: the office directory
    std::string error;              // the io error's text
    office::IoError io;             // Prepare: the io error itself (its kind and system error)
    std::uint16_t port = 0;         // PortInUse: the port asked for
    bool board = false;             // PortInUse: whether it was the board port
    boost::system::error_code code; // the bind error, when there was one

    // "Cannot prepare {}: {}", "Port {} is in use ({}).", "Cannot start the
    // board server: {}", "Cannot start the host: {}"
    std::string text() const;
};

// Binds 0.0.0.0:port (address reuse, backlog 128, close-on-exec). Not
// strict: a port that cannot be bound falls back to a free one.
std::expected<asio::ip::tcp::acceptor, HostStartError> bind_host_listener(Executor runtime, std::uint16_t port,
                                                                          bool board, bool strict);

// Makes the office's directories and, when missing, folders.json with the
// default case file. Blocking.
std::expected<void, HostStartError> prepare_office_layout(const std::filesystem::path& office_dir);

// Starts the host; awaited on the runtime. On failure no server of this call
// is left running.
Task<std::expected<ServedOffice, HostStartError>> start_host(std::filesystem::path web_root, HostState& state,
                                                             const office::OfficeHandle& office,
                                                             std::uint16_t http_port, std::uint16_t board_port,
                                                             bool strict_ports);

// Stops the host: the mDNS goodbye (at most 500 ms), then within `deadline`
// the HTTP server, the board server and the compaction of every live room.
// False when the deadline passed first (the stop goes on in the background).
Task<bool> stop_host(HostState& state, std::chrono::milliseconds deadline = std::chrono::seconds(8));

// The same from a plain thread (never from a runtime thread): they run the
// coroutine on the runtime and wait for it.
std::expected<ServedOffice, HostStartError> start_host_blocking(std::filesystem::path web_root, HostState& state,
                                                                const office::OfficeHandle& office,
                                                                std::uint16_t http_port, std::uint16_t board_port,
                                                                bool strict_ports);
bool stop_host_blocking(HostState& state, std::chrono::milliseconds deadline = std::chrono::seconds(8));

// The mDNS step of the host start (also for tests): announces the served
// office when the slot is free.
void start_mdns_responder(MdnsSlot& slot, std::uint16_t http_port, std::uint16_t board_port);
// The host name announced while the slot holds a registration, else none.
std::optional<std::string> announced_host_name(MdnsSlot& slot);
// Takes the registration out, says goodbye (at most 500 ms) and shuts the
// responder down. Blocking.
void stop_mdns_responder(MdnsSlot& slot);

}  // namespace vantry_host::host

// The serve command: its entry (logger, runtime, timings), the start-up that
// finds and opens the office, the serving main loop and the orderly stop.
#pragma once

#include "server/cli.hpp"
#include "server/command_error.hpp"
#include "server/notify.hpp"
#include "server/office_choice.hpp"

#include "office/office.hpp"
#include "async/task.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <memory>
#include <variant>

namespace vantry_server {

inline constexpr const char* kTestTickVariable = "VANTRY_SERVER_TEST_TICK_MS";
// Test runs only: "1" makes the stop hang on the rooms until its deadline passes.
inline constexpr const char* kTestStallStopVariable = "VANTRY_SERVER_TEST_STALL_STOP";

struct ServeTimings {
    std::chrono::nanoseconds lock_retry = std::chrono::seconds(2);
    std::chrono::nanoseconds extend_every = std::chrono::seconds(30);
    std::chrono::nanoseconds exe_check = std::chrono::seconds(60);
};

// The defaults, or all three set from VANTRY_SERVER_TEST_TICK_MS.
ServeTimings read_serve_timings();

// The program file as it was when the serve started.
struct ProgramIdentity {
    std::filesystem::path path;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t size = 0;

    bool operator==(const ProgramIdentity&) const = default;
};

// The running program's path as the system reports it.
std::optional<std::filesystem::path> running_program_path();
// The file's identity, following symbolic links; none when it cannot be read.
std::optional<ProgramIdentity> read_program_identity(const std::filesystem::path& path);

// Completes once the program file differs from `identity`; checks every `every`.
vantry_host::Task<void> watch_program_file(ProgramIdentity identity, std::chrono::nanoseconds every);

std::expected<std::filesystem::path, CommandError> find_web_root(
    const std::optional<std::filesystem::path>& web_root,
    const std::optional<std::filesystem::path>& program);

struct StoppedBeforeOpen {};
using OpenOutcome = std::variant<vantry_host::office::OfficeHandle, StoppedBeforeOpen, CommandError>;

// Opens the office; with `wait`, retries while another process holds it.
vantry_host::Task<OpenOutcome> open_when_free(std::filesystem::path dir,
                                              std::optional<std::string> new_name, bool wait,
                                              vantry_host::CancellationToken shutdown,
                                              const std::optional<ServiceNotifier>& notifier,
                                              std::chrono::nanoseconds lock_retry,
                                              std::chrono::nanoseconds extend_every);

// "Waiting for this office: …".
std::string waiting_text(const std::optional<vantry_host::office::LockHolder>& holder);

struct ServeFinished {
    bool restart = false;
};
using ServeOutcome = std::expected<ServeFinished, CommandError>;

// What must outlive the runtime: after a stop that ran out of time the host
// state stays alive and the office stays locked until every task of the
// runtime has ended.
struct ServeKeep {
    std::shared_ptr<void> host_state;
    std::optional<vantry_host::office::OfficeHandle> office;
    // Stores the board update writes queued since the stop's own flush,
    // which the shut-down runtime's pool dropped; run before the office goes.
    std::function<void()> finish_writes;
};

// The runtime's executor (not a strand) and its blocking pool.
struct ServeRuntime {
    vantry_host::Executor io;
    vantry_host::Executor blocking;
};

vantry_host::Task<ServeOutcome> serve_main(ServeArgs args, ServeTimings timings, ServeRuntime runtime,
                                           ServeKeep& keep);

// The serve command from start to end, on the calling thread.
ServeOutcome run_serve(const ServeArgs& args);

}  // namespace vantry_server

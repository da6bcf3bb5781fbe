// Process signals of the server: the stop signals that the serve watches, and
// SIGPIPE, which the process ignores while its children get the default back.
#pragma once

#include "async/task.hpp"

#include <spawn.h>

#include <expected>
#include <memory>
#include <system_error>

namespace vantry_server {

// The two stop signals, delivered through a pipe. The handlers, once
// installed, stay for the life of the process, so a signal that arrives when
// nobody listens any more is absorbed rather than ending the process.
class StopSignals {
public:
    // Installs the SIGTERM handler, then the SIGINT one (once per process).
    static std::expected<StopSignals, std::error_code> watch();

    // Waits for the next SIGTERM or SIGINT, giving its number.
    vantry_host::Task<int> next() const;

private:
    explicit StopSignals(int read_fd) : read_fd_(read_fd) {}
    int read_fd_;
};

// "SIGTERM" or "SIGINT".
const char* stop_signal_name(int signal);

// Logs the first stop signal, cancels the token and ends.
vantry_host::Task<void> signal_watch_task(StopSignals signals, vantry_host::CancellationToken shutdown);

// Ignores SIGPIPE for the process: writes to a closed socket fail with EPIPE
// instead. Children started with fork or `child_spawn_attributes` get the
// default action back, since an ignored signal stays ignored across exec.
void ignore_sigpipe_for_process();

// Spawn attributes that restore SIGPIPE (and the stop signals) to their
// default action in the child. The caller owns and destroys them.
int child_spawn_attributes(posix_spawnattr_t* attributes);

}  // namespace vantry_server

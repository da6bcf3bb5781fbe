// The end of the app: the host stopped as the server stops it, the office
// let go, then the process ended with status 0, all within ten seconds.
#pragma once

#include "server_state.hpp"

#include <chrono>
#include <functional>
#include <future>

namespace app_lib {

inline constexpr auto kExitLimit = std::chrono::seconds(10);
inline constexpr auto kExitStopDeadline = std::chrono::seconds(8);

// Stops the host and empties `served` on a thread of its own; calls `end`
// once that is done or once `limit` has passed, whichever is first, and
// returns without waiting. `end` runs exactly once. The future is ready once
// the stop and the release are done and the state is no longer touched.
std::shared_future<void> shutdown_on_exit(ServerState& state, std::function<void()> end,
                                          std::chrono::milliseconds limit = kExitLimit);

}  // namespace app_lib

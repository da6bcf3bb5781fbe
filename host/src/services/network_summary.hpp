// Which network the host is on, for the session reply: the Wi-Fi name when
// the system tells it, else a wired ("lan") network. The reading runs an
// external tool, so it is cached for 60 s per process, runs on the blocking
// pool and is bounded in time: a hung tool never stalls a request.
#pragma once

#include "async/task.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry_host::host {

struct SessionNetwork {
    std::string kind = "lan";          // "wifi" or "lan"
    std::optional<std::string> ssid;   // none for lan, and when the system hides it
    bool operator==(const SessionNetwork&) const = default;
};

// The network name in the output of `ipconfig getsummary <interface>`: the
// first line "SSID : name" (blanks optional), or none.
std::optional<std::string> ssid_from_summary(std::string_view output);

// Runs a program found on PATH with the arguments, stdin closed, and returns
// its standard output when it exits with status 0 within `limit`; none when
// it cannot start, fails or runs too long (it is then killed). Blocking.
std::optional<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Reads the network now (blocking): `ipconfig getsummary` for "en0", then
// "en1" (macOS); where that tool is missing, `iwgetid -r` (Linux wireless
// tools); otherwise lan.
SessionNetwork read_network_now();

// The cached reading, refreshed on the blocking pool when 60 s old.
Task<SessionNetwork> network_summary(Executor blocking);

// Tests replace the reading; an empty function restores the real one. Also
// empties the cache.
void set_network_reader_for_tests(std::function<SessionNetwork()> reader);

}  // namespace vantry_host::host

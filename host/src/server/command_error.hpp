// The error of a server command: one line for stderr and the exit status.
#pragma once

#include <string>

namespace vantry_server {

// Exit statuses of the server program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;      // runtime failure
inline constexpr int kExitUserAction = 2;   // the user must change something; usage errors
inline constexpr int kExitPortInUse = 69;
inline constexpr int kExitRestart = 75;     // the program file changed
inline constexpr int kExitBadData = 78;     // unusable data or configuration

struct CommandError {
    std::string message;
    int status = kExitFailure;
};

}  // namespace vantry_server

// `Vantry serve ...` becomes the vantry-server beside the executable.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace app_lib {

inline constexpr int kExitNoServer = 78;
inline constexpr int kExitCannotStart = 1;

// Only the first argument counts, and only as exactly "serve".
bool is_serve_handover(int argc, const char* const* argv);

// The running executable as the system reports it; empty when it cannot.
std::filesystem::path executable_path();
std::filesystem::path server_path_beside(const std::filesystem::path& executable);

// Replaces the process with the server program; returns only on failure,
// with the exit status, after writing the message to stderr.
int serve_handover(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace app_lib

/*
 * Turns the running process into the server program that lies beside the executable. The command
 * line is tested first, then the executable's path gives the server's path, and the arguments
 * after "serve" are passed on. A successful start never comes back, so whatever follows the exec
 * call deals with failure.
 */
#include "handover.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace app_lib {

bool is_serve_handover(int argc, const char* const* argv) {
    return argc > 1 && argv[1] && std::strcmp(argv[1], "serve") == 0;
}

std::filesystem::path executable_path() {
    // readlink cuts a long target without an error and adds no NUL. A result that fills the buffer
    // may therefore be cut: 4096 bytes in a 4096-byte buffer means another try with 8192.
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (std::size_t(n) < buf.size()) {
            buf.resize(std::size_t(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::filesystem::path server_path_beside(const std::filesystem::path& executable) {
    return executable.parent_path() / "vantry-server";
}

int serve_handover(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    const std::filesystem::path server = server_path_beside(executable);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file will do; a directory of that name
    // will not.
    if (::stat(server.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::string line = fmt::format(
            "No vantry-server beside {}. Vantry.app carries one; in a source tree, build it with: "
            "cmake --build build --target vantry-server\n",
            executable.string());
        std::fwrite(line.data(), 1, line.size(), stderr);
        return kExitNoServer;
    }
    std::vector<char*> argv;
    std::string program = server.string();
    argv.push_back(program.data());
    // execv wants writable char pointers, hence the copies. They must not be resized or destroyed
    // once their addresses are in argv.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An ignored signal stays ignored across exec, so without this the server would inherit the
    // SIG_IGN that main sets.
    std::signal(SIGPIPE, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    // Saved at once, since the formatting below may change errno.
    const int err = errno;
    std::string line = fmt::format("Cannot start {}: {}\n", program, std::strerror(err));
    std::fwrite(line.data(), 1, line.size(), stderr);
    return kExitCannotStart;
}

}  // namespace app_lib

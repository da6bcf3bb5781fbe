// Runs the built vantry-server as a process for black-box tests: spawn with
// arguments and environment, read its output as it comes, signal it, wait for it.
#pragma once

#include "server_test_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Spawns a program with pipes for stdout and stderr, while two reader threads collect what it
// prints under one mutex. A test either holds a Process, waits for text, signals it and takes the
// exit status, or calls run_server for a command that ends by itself. Output is complete once
// wait_exit has returned, because that call joins the readers. The other helpers give the server
// something to work against: a small web root, a plain HTTP client, a port already in use and a
// socket that receives service notifications.
extern char** environ;

namespace vantry_server::test {

using namespace std::chrono_literals;

// Without VANTRY_BUILD_DIR the path is relative, so the tests must then run from the directory
// that contains build.
inline std::filesystem::path server_program() {
    const char* build = std::getenv("VANTRY_BUILD_DIR");
    return std::filesystem::path(build ? build : "build") / "host" / "vantry-server";
}

inline std::filesystem::path tool_program(const std::string& name) {
    const char* build = std::getenv("VANTRY_BUILD_DIR");
    return std::filesystem::path(build ? build : "build") / "host" / name;
}

// A web root with a start page and the not-found page.
inline std::filesystem::path make_web_root(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // The two bodies differ so that a test can tell from the text which page was served.
    std::ofstream(dir / "index.html") << "<!doctype html><title>test</title>start page\n";
    std::ofstream(dir / "200.html") << "<!doctype html><title>nothing</title>not found page\n";
    return dir;
}

// Owns one child process, its two pipes and the threads that read them. The reader threads hold a
// pointer to the object, so it has to stay in place until they are joined.
class Process {
public:
    // Environment changes: a value sets the variable, nullopt removes it.
    using EnvChanges = std::map<std::string, std::optional<std::string>>;
    // A value that stands for "device:inode" of the child's standard error.
    static constexpr const char* kStderrIdentity = "<stderr identity>";

    Process(const std::filesystem::path& program, const std::vector<std::string>& args,
            const EnvChanges& env = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        // Both ends of a pipe share one device and inode, so the read end kept here gives the
        // identity of the stderr that the child will see.
        struct stat st {};
        if (::fstat(err[0], &st) == 0)
            stderr_identity_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The copies made as descriptors 1 and 2 do not inherit the close-on-exec flag, so they
        // survive into the program while the original pipe descriptors close.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawnattr_t attrs;
        posix_spawnattr_init(&attrs);
        // Run in a process group of its own, with default signal actions.
        sigset_t defaults;
        // Ignored signals and the signal mask would otherwise pass from the test runner to the
        // child, and a blocked or ignored SIGTERM would spoil the stop tests.
        sigfillset(&defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attrs, &defaults);
        posix_spawnattr_setsigmask(&attrs, &none);
        // Group 0 means a new group led by the child, so a Ctrl-C in the terminal reaches the
        // runner and not the child directly.
        posix_spawnattr_setpgroup(&attrs, 0);
        posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

        std::vector<std::string> argv_s;
        argv_s.push_back(program.string());
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        // The pointers refer into argv_s, which must not change from here until the spawn. The
        // list ends with a null pointer, as exec requires.
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::map<std::string, std::string> envmap;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            // Splitting at the first equals sign keeps later ones in the value: A=b=c gives the
            // name A and the value b=c.
            if (eq != std::string::npos) envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        // Tests never inherit a service manager or journal from the runner.
        envmap.erase("NOTIFY_SOCKET");
        envmap.erase("JOURNAL_STREAM");
        // These changes come after the two removals above, so a test can still set NOTIFY_SOCKET
        // or JOURNAL_STREAM on purpose.
        for (const auto& [k, v] : env) {
            if (v && *v == kStderrIdentity) envmap[k] = stderr_identity_;
            else if (v) envmap[k] = *v;
            else envmap.erase(k);
        }
        std::vector<std::string> env_s;
        for (const auto& [k, v] : envmap) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        if (posix_spawn(&pid_, program.c_str(), &fa, &attrs, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attrs);
        ::close(out[1]);
        ::close(err[1]);
        // The parent has closed its write ends by now. Without that, the pipes would stay open
        // after the child's exit, and the readers would never see end of file.
        readers_.emplace_back([this, fd = out[0]] { pump(fd, out_); });
        readers_.emplace_back([this, fd = err[0]] { pump(fd, err_); });
    }

    ~Process() {
        // A child that is still running is killed first, since joining the readers would otherwise
        // wait for as long as it keeps its output open.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            wait_exit(10s);
        }
        for (auto& t : readers_)
            if (t.joinable()) t.join();
    }

    bool started() const { return pid_ > 0; }
    // "device:inode" of the child's standard error, as JOURNAL_STREAM names a journal.
    const std::string& stderr_identity() const { return stderr_identity_; }
    pid_t pid() const { return pid_; }

    void signal(int sig) { ::kill(pid_, sig); }

    // Waits until the output satisfies `pred` or the time is up.
    bool wait_output(const std::function<bool(const std::string& out, const std::string& err)>& pred,
                     std::chrono::milliseconds timeout = 30s) {
        // The predicate runs with m_ held and gets the strings directly. It must not call out() or
        // err(), which lock the same mutex.
        std::unique_lock g(m_);
        return cv_.wait_for(g, timeout, [&] { return pred(out_, err_); });
    }
    bool wait_stdout(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        return wait_output([&](const std::string& o, const std::string&) { return o.find(text) != std::string::npos; },
                           timeout);
    }
    bool wait_stderr(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        return wait_output([&](const std::string&, const std::string& e) { return e.find(text) != std::string::npos; },
                           timeout);
    }

    // The exit status, or -1 when it did not end in time (then killed), or
    // 128 + the signal that ended it.
    int wait_exit(std::chrono::milliseconds timeout = 30s) {
        // A child can be reaped once, so later calls return the stored status instead of waiting
        // again.
        if (exited_) return status_;
        // Wait on the process itself through a pidfd, not on time.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            // A pidfd becomes readable when its process ends, so poll returns right then or after
            // the timeout with 0.
            pollfd p{pidfd, POLLIN, 0};
            int r;
            do {
                r = ::poll(&p, 1, static_cast<int>(timeout.count()));
            } while (r < 0 && errno == EINTR);
            ::close(pidfd);
            // After a timeout the kill ensures that the waitpid below has an ending to collect.
            if (r == 0) ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            exited_ = true;
            // An exit with 2 gives 2, a death by SIGKILL, signal 9, gives 128 + 9 = 137, and a
            // timeout gives -1 although the child was then killed as well.
            status_ = r == 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else {
            int st = 0;
            ::waitpid(pid_, &st, 0);
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        // The readers stop at end of file, so joining them here ensures that out() and err() hold
        // everything that was printed.
        for (auto& t : readers_)
            if (t.joinable()) t.join();
        return status_;
    }

    std::string out() {
        std::lock_guard g(m_);
        return out_;
    }
    std::string err() {
        std::lock_guard g(m_);
        return err_;
    }

private:
    // Runs on a reader thread and owns fd, which it closes at the end. Reading without pause also
    // keeps the child from blocking on a full pipe.
    void pump(int fd, std::string& into) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A read interrupted by a signal is tried again; taking it for the end would cut off
            // the output.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            {
                std::lock_guard g(m_);
                into.append(buf, static_cast<std::size_t>(n));
            }
            // The waiters are woken after the lock is released, so they can take it at once and
            // test the longer text.
            cv_.notify_all();
        }
        ::close(fd);
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    // Guards out_ and err_, which the reader threads extend while the test looks at them.
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_, err_;
    std::string stderr_identity_;
    std::vector<std::thread> readers_;
};

// Runs to the end and gives (status, stdout, stderr).
struct RunResult {
    int status;
    std::string out, err;
};
// A command that has not ended after 30 s is killed and reported with status -1, along with what
// it had printed until then.
inline RunResult run_server(const std::vector<std::string>& args, const Process::EnvChanges& env = {}) {
    Process p(server_program(), args, env);
    int status = p.wait_exit(30s);
    return {status, p.out(), p.err()};
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // A last line without a line end is still returned, and a final line end adds no empty
        // entry: "a\n\nb\n" gives "a", "" and "b".
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// One HTTP/1.1 GET to 127.0.0.1; (status, body), status 0 when nothing answered.
inline std::pair<int, std::string> http_get(std::uint16_t port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {0, ""};
    }
    // Limits each wait for more data to 10 s, so a server that accepts but never answers cannot
    // hang the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Connection: close asks the server to close after its answer, and that close is what ends the
    // receive loop.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The prefix "HTTP/1.1 " takes nine characters and the status code three, so twelve are needed
    // before the code can be cut out at index 9.
    if (resp.size() < 12 || !resp.starts_with("HTTP/1.1 ")) return {0, resp};
    int status = std::atoi(resp.substr(9, 3).c_str());
    auto body_at = resp.find("\r\n\r\n");
    // The body starts after the four characters of the blank line and is returned as received,
    // with no decoding of a transfer encoding.
    return {status, body_at == std::string::npos ? "" : resp.substr(body_at + 4)};
}

// A TCP port bound on all IPv4 interfaces (as the servers bind) and listening;
// closes with the object.
class TakenPort {
public:
    // Binding with port 0 makes the system choose a free port, and getsockname then tells which
    // one it was.
    TakenPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A listening notification socket, as a service manager holds one.
class NotifyListener {
public:
    explicit NotifyListener(std::string name) : name_(std::move(name)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name_.data(), name_.size());
        // For a path the length counts the name and its closing zero byte. With a leading @ the
        // name is abstract: that character becomes a zero byte and the closing one is not counted,
        // so @abc takes four bytes after the offset.
        socklen_t len = offsetof(sockaddr_un, sun_path) + name_.size() + 1;
        if (name_[0] == '@') {
            a.sun_path[0] = '\0';
            len -= 1;
        } else {
            ::unlink(name_.c_str());
        }
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    }
    ~NotifyListener() {
        ::close(fd_);
        // Closing the socket leaves its file behind, so a path name has to be unlinked. An
        // abstract name has no file and vanishes with the socket.
        if (name_[0] != '@') ::unlink(name_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // The next datagram, or none when nothing came in time.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 30s) {
        pollfd p{fd_, POLLIN, 0};
        // Anything but one ready descriptor gives none, which covers both a timeout and a failed
        // poll.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        // One call takes one datagram, so messages sent separately, such as READY=1 and later
        // STOPPING=1, come back one by one.
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    std::string name_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace vantry_server::test

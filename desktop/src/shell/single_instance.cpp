/*
 * Decides over a Unix socket and a lock file whether this process is the first launch for a data
 * directory. A launch that finds a listener sends its encoded arguments and waits for one answer
 * byte; a launch that finds none takes the socket itself and gets a listener to start. The
 * listener serves one connection at a time on its own thread: it checks the peer's user, reads the
 * length and the body, decodes them, runs the callback and then answers. A failure on the claiming
 * side comes back as text in the claim.
 */
#include "single_instance.hpp"

#include "log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vantry_desktop::shell {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vantry_desktop::shell";
constexpr char kHeard = 'K';
constexpr auto kReadLimit = std::chrono::seconds(2);

void put_u32(std::string& out, std::uint32_t v) {
    // Low byte first, whatever the machine's own order: 258 is written as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    // Going through unsigned char keeps a byte of 0x80 or more from spreading its sign bit over
    // the higher bytes.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

bool get_piece(std::string_view& in, std::string& out) {
    std::uint32_t n = 0;
    if (!get_u32(in, n) || n > in.size()) return false;
    out.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
}

// Waits for `fd` to be readable (or writable) for at most `limit`.
bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool read_exact(int fd, char* buf, std::size_t n, std::chrono::milliseconds limit) {
    // One deadline covers all n bytes, so a peer that sends them one at a time cannot stretch the
    // wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (n > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_fd(fd, POLLIN, left)) return false;
        ssize_t got = ::recv(fd, buf, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, a peer that has gone would end this process with SIGPIPE; with it,
        // send fails instead.
        ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

std::string sys_error(std::string_view what, const fs::path& p) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}

// The directory must be this user's own and closed to everyone else.
std::optional<std::string> private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("Cannot make", dir);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the directory's place is refused below
    // as no directory.
    if (::lstat(dir.c_str(), &st) != 0) return sys_error("Cannot examine", dir);
    if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a directory", dir.string());
    if (st.st_uid != ::geteuid()) return fmt::format("{} belongs to another user", dir.string());
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return sys_error("Cannot close", dir);
    return std::nullopt;
}

bool fill_address(sockaddr_un& addr, const fs::path& p) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string& s = p.native();
    // The terminating zero must fit too, so a path as long as sun_path itself is already refused.
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Closes its descriptor on every way out of a scope; a copy would close the same one twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::string encode_launch(const Launch& launch) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(launch.args.size()));
    for (const auto& a : launch.args) {
        put_u32(body, static_cast<std::uint32_t>(a.size()));
        body += a;
    }
    put_u32(body, static_cast<std::uint32_t>(launch.cwd.size()));
    body += launch.cwd;
    std::string out;
    // The leading length counts the body only: for one argument "a" and the directory "/" the body
    // is 4 + 5 + 5 = 14 bytes and the message 18.
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

std::optional<Launch> decode_launch(std::string_view body) {
    if (body.size() > kMaxLaunchMessage) return std::nullopt;
    Launch launch;
    std::uint32_t count = 0;
    // Each argument takes at least its 4-byte length, so a count above a quarter of the remaining
    // bytes cannot be true and is refused before the loop.
    if (!get_u32(body, count) || count > body.size() / 4) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string a;
        if (!get_piece(body, a)) return std::nullopt;
        launch.args.push_back(std::move(a));
    }
    if (!get_piece(body, launch.cwd) || !body.empty()) return std::nullopt;
    return launch;
}

fs::path instance_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to /tmp, where the user id keeps users
    // apart.
    if (runtime && *runtime == '/') return fs::path(runtime) / "it.vtry.desktop";
    return fs::path("/tmp") / fmt::format("it.vtry.desktop-{}", ::geteuid());
}

std::string instance_name(const fs::path& data_dir) {
    // FNV-1a: the same directory gives the same name in every build.
    std::uint64_t h = 14695981039346656037ULL;
    // The path's bytes are hashed as spelled, so /data and /data/ give different names.
    for (unsigned char c : data_dir.native()) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return fmt::format("{:016x}", h);
}

InstanceListener::InstanceListener(int fd, fs::path socket_path) : fd_(fd), path_(std::move(socket_path)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

InstanceListener::~InstanceListener() {
    if (wake_[1] >= 0) {
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
    }
    // The byte in the pipe wakes serve() out of its poll; the thread must have ended before the
    // descriptors it polls are closed.
    if (thread_.joinable()) thread_.join();
    for (int fd : {wake_[0], wake_[1], fd_}) {
        if (fd >= 0) ::close(fd);
    }
    ::unlink(path_.c_str());
}

void InstanceListener::start(std::function<void(Launch)> on_launch) {
    if (thread_.joinable()) return;
    on_launch_ = std::move(on_launch);
    thread_ = std::thread([this] { serve(); });
}

void InstanceListener::serve() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return;
        if (!(p[0].revents & POLLIN)) continue;
        Fd conn{::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)};
        if (conn.fd < 0) continue;
        if (!peer_is_this_user(conn.fd)) {
            log_warn(kTarget, "Refused a launch from another user");
            continue;
        }
        char head[4];
        if (!read_exact(conn.fd, head, 4, kReadLimit)) continue;
        std::string_view h(head, 4);
        std::uint32_t size = 0;
        get_u32(h, size);
        if (size > kMaxLaunchMessage) {
            log_warn(kTarget, "Refused a launch message of {} bytes", size);
            continue;
        }
        std::string body(size, '\0');
        if (!read_exact(conn.fd, body.data(), size, kReadLimit)) continue;
        auto launch = decode_launch(body);
        if (!launch) {
            log_warn(kTarget, "Refused a launch message that does not read");
            continue;
        }
        // The answer waits for the callback to return, so the callback's time counts against the
        // caller's answer_within.
        if (on_launch_) on_launch_(std::move(*launch));
        (void)write_all(conn.fd, std::string_view(&kHeard, 1));
    }
}

InstanceClaim claim_single_instance(const fs::path& dir, const std::string& name, const Launch& launch,
                                    std::chrono::milliseconds answer_within) {
    InstanceClaim claim;
    if (auto bad = private_dir(dir)) {
        claim.error = *bad;
        return claim;
    }
    const fs::path socket_path = dir / (name + ".sock");
    sockaddr_un addr;
    if (!fill_address(addr, socket_path)) {
        claim.error = fmt::format("{} is too long for a socket", socket_path.string());
        return claim;
    }
    std::string message = encode_launch(launch);
    // The limit applies to the body, as in decode_launch, so the 4 length bytes are left out.
    if (message.size() - 4 > kMaxLaunchMessage) {
        claim.error = "The launch's arguments are too long to hand over";
        return claim;
    }
    // One launch at a time decides who is first.
    const fs::path lock_path = dir / (name + ".lock");
    Fd lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) {
        claim.error = sys_error("Cannot lock", lock_path);
        return claim;
    }

    Fd client{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (client.fd < 0) {
        claim.error = sys_error("Cannot make a socket for", socket_path);
        return claim;
    }
    // A connection succeeds as soon as the first launch listens, even before its start(). The lock
    // is dropped before the wait, so further launches are not held up by a slow answer.
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ::flock(lock.fd, LOCK_UN);
        if (!peer_is_this_user(client.fd)) {
            claim.error = fmt::format("{} is held by another user", socket_path.string());
            return claim;
        }
        char heard = 0;
        if (write_all(client.fd, message) && read_exact(client.fd, &heard, 1, answer_within) && heard == kHeard) {
            claim.handed_over = true;
            return claim;
        }
        claim.error = "Another Vantry is running but did not answer";
        return claim;
    }
    // ECONNREFUSED means a socket file without a listener and ENOENT no file; only these two leave
    // the place free.
    if (errno != ECONNREFUSED && errno != ENOENT) {
        claim.error = sys_error("Cannot reach", socket_path);
        return claim;
    }
    // Nobody listens: what is there is left from an app that ended.
    ::unlink(socket_path.c_str());
    Fd server{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // The old file had to go, as bind fails on an existing path. The mode is set before listen,
    // while connections are still refused.
    if (server.fd < 0 || ::bind(server.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(server.fd, 16) != 0) {
        claim.error = sys_error("Cannot listen on", socket_path);
        return claim;
    }
    // The listener takes over the descriptor, and -1 keeps server from closing it. The lock goes
    // with this return, when the next launch can already connect.
    claim.listener = std::make_unique<InstanceListener>(std::exchange(server.fd, -1), socket_path);
    return claim;
}

}  // namespace vantry_desktop::shell

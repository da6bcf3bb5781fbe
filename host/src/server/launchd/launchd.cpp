/*
 * Turns a ServiceSpec into a launchd property list, installs it, runs launchctl and checks that
 * the running service answers over HTTP. The spec flows through program_arguments and
 * render_property_list into write_property_list, which has plutil check a temporary file before
 * that file takes the target's place. run_program is the shared way to start plutil and launchctl.
 * Tool paths, target file, owner and probe port come from the ServicePlatform passed in. Failures
 * travel back as values: CommandError from the writer, plain text from the process helpers.
 */
#include "server/launchd/launchd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mdns/mdns.hpp"
#include "server/text.hpp"

// POSIX leaves this declaration to the program; run_program passes it on so that a tool inherits
// the server's environment.
extern char** environ;

namespace vantry_server::launchd {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The search resumes behind each replacement, so text just inserted is not matched again: "&" can
// become "&amp;" without looping. The searched text must not be empty, since an empty match is
// found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// Sleeps the whole duration even when signals cut the sleep short.
void sleep_fully(std::chrono::milliseconds duration) {
    // 1500 ms splits into 1 s and 500000000 ns. nanosleep writes the unslept rest back into the
    // same variable, so each retry sleeps only what remains.
    timespec left{static_cast<time_t>(duration.count() / 1000),
                  static_cast<long>((duration.count() % 1000) * 1000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// On macOS, fsync alone may leave data in the drive's own cache; F_FULLFSYNC asks the drive to
// flush it. Where that request is missing or refused, plain fsync decides the result.
int full_sync(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(fd);
}

// Owns one descriptor and closes it at scope end, which covers the early returns. Copying is
// disabled because two owners would close the same number twice; a negative value means nothing to
// close.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// One attempt of the health probe.
bool probe_once(std::uint16_t port) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The non-blocking connect usually reports EINPROGRESS, and poll then limits the wait to 500
    // ms. An interrupted poll starts that limit afresh.
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return false;
        pollfd p{sock.fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, 500);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        // A writable socket only means that the connect has finished; SO_ERROR tells whether it
        // succeeded.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) return false;
    }
    // Back to blocking mode, so that recv waits for the reply under the timeout set next instead
    // of failing at once with EAGAIN.
    int flags = ::fcntl(sock.fd, F_GETFL);
    if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    // The one second applies to each recv call, not to the reply as a whole.
    timeval tv{1, 0};
    (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    const std::string request = fmt::format(
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    std::size_t sent = 0;
    while (sent < request.size()) {
        // With MSG_NOSIGNAL a peer that has closed gives an error here instead of raising SIGPIPE.
        ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    // Exactly the 12 characters of "HTTP/1.1 200". The loop gathers them across short reads; a
    // reply that ends sooner, another status or another HTTP version counts as unhealthy.
    char reply[12];
    std::size_t got = 0;
    while (got < sizeof reply) {
        ssize_t n = ::recv(sock.fd, reply + got, sizeof reply - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(reply, sizeof reply) == "HTTP/1.1 200";
}

}  // namespace

unsigned ServicePlatform::default_effective_uid() { return ::geteuid(); }

std::vector<std::string> ServicePlatform::default_lan_ipv4() { return vantry_host::mdns::list_lan_ipv4(); }

std::string ServicePlatform::default_mdns_host_name() {
    // The name the host announces for the port the service serves.
    return "vantry-" + vantry_host::mdns::unique_label(kProbePort) + ".local";
}

// Built on the first call and shared from then on, so the reference stays valid until the program
// exits.
const ServicePlatform& ServicePlatform::production() {
    static const ServicePlatform platform{};
    return platform;
}

// The ampersand must go first, or it would escape the entities made by the other two: "<" would
// end as "&amp;lt;". Quotes stay as they are, so the result suits element text, not attribute
// values.
std::string xml_escape(std::string_view text) {
    std::string out(text);
    replace_all(out, "&", "&amp;");
    replace_all(out, "<", "&lt;");
    replace_all(out, ">", "&gt;");
    return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::vector<std::string> program_arguments(const ServiceSpec& spec) {
    // The program path must stay the first element, because read_service_program takes the first
    // string of the array as the program.
    std::vector<std::string> args{path_text(spec.program), "serve", "--office", path_text(spec.office)};
    if (spec.create) args.emplace_back("--create");
    args.emplace_back("--wait");
    args.emplace_back("--log-file");
    args.push_back(path_text(spec.log_dir / kServeLogName));
    args.emplace_back("--restart-on-update");
    return args;
}

std::string render_property_list(const ServiceSpec& spec) {
    std::string out;
    auto line = [&out](int indent, std::string_view text) {
        out.append(static_cast<std::size_t>(indent), ' ');
        out.append(text);
        out.push_back('\n');
    };
    // Writes the value as it stands; callers escape whatever comes from the spec, while the fixed
    // label and bundle id go in directly.
    auto string_line = [&](int indent, std::string_view value) {
        line(indent, fmt::format("<string>{}</string>", value));
    };
    line(0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
    line(0, R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
    line(0, R"(<plist version="1.0">)");
    line(0, "<dict>");
    line(2, "<key>Label</key>");
    string_line(2, kLabel);
    line(2, "<key>ProgramArguments</key>");
    line(2, "<array>");
    for (const auto& arg : program_arguments(spec)) string_line(4, xml_escape(arg));
    line(2, "</array>");
    line(2, "<key>UserName</key>");
    string_line(2, xml_escape(spec.user));
    line(2, "<key>KeepAlive</key>");
    line(2, "<dict>");
    // With SuccessfulExit false, launchd starts the job again only after an unsuccessful exit.
    // Status 0 leaves it stopped, while a non-zero one such as kExitRestart (75) brings it back.
    line(4, "<key>SuccessfulExit</key>");
    line(4, "<false/>");
    line(2, "</dict>");
    // Seconds launchd waits after asking the job to stop before it kills it.
    line(2, "<key>ExitTimeOut</key>");
    line(2, "<integer>30</integer>");
    line(2, "<key>AssociatedBundleIdentifiers</key>");
    line(2, "<array>");
    string_line(4, kBundleId);
    line(2, "</array>");
    line(2, "<key>StandardErrorPath</key>");
    string_line(2, xml_escape(path_text(spec.log_dir / kStderrLogName)));
    line(0, "</dict>");
    line(0, "</plist>");
    return out;
}

// Writes beside the target, syncs, lints and then renames, so the target holds either its old
// content or a complete, linted list. Each failure after the temporary file is created removes
// that file again.
std::expected<void, CommandError> write_property_list(const ServicePlatform& platform,
                                                      const ServiceSpec& spec) {
    const auto& target = platform.property_list;
    auto fail = [&](int err) {
        return std::unexpected(CommandError{
            fmt::format("Cannot write {}: {}.", path_text(target), errno_text(err)), kExitFailure});
    };
    const std::string text = render_property_list(spec);
    std::filesystem::path temp = target;
    temp += ".tmp";

    // A leftover temporary file from an interrupted install is replaced; the
    // directory belongs to root, so nobody else can plant one.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(errno);
    {
        // O_EXCL makes the open fail if the name exists again after the unlink. Mode 0600 keeps
        // the file private until its content is complete.
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.fd < 0) return fail(errno);
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd.fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved before the cleanup, because unlink may overwrite errno.
                int err = errno;
                ::unlink(temp.c_str());
                return fail(err);
            }
            done += static_cast<std::size_t>(n);
        }
        int rc;
        // Set explicitly because the umask can narrow the mode given to open, but does not affect
        // fchmod.
        while ((rc = ::fchmod(fd.fd, 0644)) != 0 && errno == EINTR) {
        }
        if (rc != 0 || ::fchown(fd.fd, platform.owner_uid, platform.owner_gid) != 0 ||
            full_sync(fd.fd) != 0) {
            int err = errno;
            ::unlink(temp.c_str());
            return fail(err);
        }
    }

    // The inner scope has closed the file by now, so plutil reads the finished content.
    auto lint = run_program(platform.plutil, {"-lint", temp.string()});
    if (!lint) {
        ::unlink(temp.c_str());
        return std::unexpected(CommandError{fmt::format("Cannot run plutil: {}.", lint.error()), kExitFailure});
    }
    if (!lint->exited || lint->status != 0) {
        ::unlink(temp.c_str());
        std::string out = lossy_utf8(lint->out);
        replace_all(out, temp.string(), path_text(target));  // name the file people know
        return std::unexpected(CommandError{trimmed(out), kExitFailure});
    }

    // Both names lie in the same directory, so the rename replaces the target in one step.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(err);
    }
    // Syncing the directory makes the rename itself durable. It is best effort: the new list is
    // already in place, so a failure here is not reported. A bare file name has an empty parent
    // path, hence ".".
    Fd dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) (void)full_sync(dir.fd);
    return {};
}

// Finds the first string after the ProgramArguments key by plain text search, matching the layout
// render_property_list writes. Returns nothing when the key or either string tag is missing.
std::optional<std::string> read_service_program(std::string_view text) {
    constexpr std::string_view key = "<key>ProgramArguments</key>";
    auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + key.size());
    at = text.find("<string>");
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + 8);
    at = text.find("</string>");
    if (at == std::string_view::npos) return std::nullopt;
    std::string value(text.substr(0, at));
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    // Last, as the reverse of xml_escape: a literal "&lt;" in a path is stored as "&amp;lt;" and
    // comes back intact, whereas decoding the ampersand first would turn it into "<".
    replace_all(value, "&amp;", "&");
    return value;
}

// Runs the program to its end and collects both output streams. An error means it could not be
// started or waited for; a failing exit status is still a result, which the caller must check. The
// path is used as given, without a PATH search.
std::expected<ProcessOutput, std::string> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(errno_text(err));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates on 1 and 2 lose the close-on-exec flag, while the original pipe ends keep it
    // and vanish in the child.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The server ignores SIGPIPE; a tool gets the default back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> owned{program.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings above, so that vector must be complete before this loop
    // and must outlive the spawn.
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so rc is what gets reported.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::unexpected(errno_text(rc));
    }

    ProcessOutput result;
    // Both pipes are drained together; reading one to its end first could hang once the child
    // fills the other. The parent's write ends are closed by now, otherwise end of file would
    // never arrive.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream drops out while the other
                // goes on.
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // Only streams left open by a failed poll remain here. Closing them before the wait keeps the
    // child from blocking on a full pipe.
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    result.exited = WIFEXITED(status);
    // A program ended by a signal has no exit status and gets -1, with exited false.
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

// Returns what launchctl printed on stdout, or a message with the arguments and its trimmed
// stderr. Death by a signal counts as failure, like a non-zero status.
std::expected<std::string, std::string> run_launchctl(const ServicePlatform& platform,
                                                      const std::vector<std::string>& args) {
    auto run = run_program(platform.launchctl, args);
    if (!run) return std::unexpected(fmt::format("Cannot run launchctl: {}.", run.error()));
    if (!run->exited || run->status != 0) {
        return std::unexpected(fmt::format("launchctl {} failed: {}", fmt::join(args, " "),
                                           trimmed(lossy_utf8(run->err))));
    }
    return lossy_utf8(run->out);
}

// Probes at least once, even with a wait of 0, because the deadline is checked only after a failed
// attempt. With a wait of 1 and instant refusals, attempts fall at about 0, 0.5 and 1 second. A
// slow last attempt can run past the deadline.
bool probe_service_health(const ServicePlatform& platform, unsigned wait_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    for (;;) {
        if (probe_once(platform.probe_port)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sleep_fully(std::chrono::milliseconds(500));
    }
}

}  // namespace vantry_server::launchd

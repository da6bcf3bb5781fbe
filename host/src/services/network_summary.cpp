/*
 * Finds the name of the current Wi-Fi network by running command line tools, and keeps the answer
 * for 60 seconds. network_summary looks in a mutex-guarded cache and on a miss runs the reader on
 * the blocking executor with the lock released. The default reader tries its tools in turn through
 * run_tool and takes the first name found. Failures end as an empty SessionNetwork, which is
 * cached like any other answer.
 */
#include "services/network_summary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace vantry_host::host {
namespace {

constexpr auto kCacheFor = std::chrono::seconds(60);
// Applies to each tool run. read_network_now makes up to three in a row, so waiting for output can
// add up to about 9 seconds.
constexpr auto kToolLimit = std::chrono::milliseconds(3000);

// The mutex guards both the slot and the reader.
struct Cache {
    std::mutex m;
    std::optional<std::pair<Clock::time_point, SessionNetwork>> slot;
    std::function<SessionNetwork()> reader;  // tests only
};

Cache& cache() {
    static Cache c;
    return c;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

SessionNetwork from_name(std::optional<std::string> name) {
    if (!name) return {};
    SessionNetwork n{"wifi", std::move(name)};
    // A hidden name still proves a Wi-Fi connection, so the kind stays "wifi" and only the name is
    // dropped.
    if (n.ssid == "<redacted>") n.ssid.reset();
    return n;
}

}  // namespace

// Returns the first non-empty value on a line keyed exactly SSID. "  SSID : Office" is trimmed,
// leaves " : Office" after the key and yields "Office". "BSSID : x" fails the prefix test. Only
// the first colon is cut, so "SSID : a:b" yields "a:b".
std::optional<std::string> ssid_from_summary(std::string_view output) {
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = trim(output.substr(0, nl));
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (line.substr(0, 4) != "SSID") continue;
        std::string_view rest = line.substr(4);
        std::string_view after = trim(rest);
        if (after.empty() || after.front() != ':') continue;
        if (!rest.empty() && rest.front() != ':' && rest.front() != ' ' && rest.front() != '\t') continue;
        std::string_view value = trim(after.substr(1));
        if (value.empty()) continue;
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) return std::nullopt;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the tool; the copy made by dup2 as its descriptor
    // 1 lacks the flag and survives.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never report end of file and each run
    // would last until the deadline.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    auto deadline = Clock::now() + limit;
    bool timed_out = false;
    char buf[4096];
    while (true) {
        // Recomputed on every pass, so output that trickles in cannot extend the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timed_out = r == 0;
            if (r < 0) break;
            continue;
        }
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Beyond 1 MiB the output is still read but dropped, so the tool does not block on a full
        // pipe.
        if (out.size() < (1u << 20)) out.append(buf, std::size_t(n));
    }
    close(fds[0]);
    // The kill must precede waitpid, which would otherwise wait for a hung tool; waitpid then
    // reaps the child in every case.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

SessionNetwork read_network_now() {
    for (const char* iface : {"en0", "en1"}) {
        if (auto out = run_tool({"ipconfig", "getsummary", iface}, kToolLimit)) {
            if (auto name = ssid_from_summary(*out)) return from_name(std::move(name));
        }
    }
    if (auto out = run_tool({"iwgetid", "-r"}, kToolLimit)) {
        std::string_view name = trim(*out);
        if (!name.empty()) return from_name(std::string(name));
    }
    return {};
}

Task<SessionNetwork> network_summary(Executor blocking) {
    auto& c = cache();
    std::function<SessionNetwork()> reader;
    {
        std::lock_guard lock(c.m);
        if (c.slot) {
            auto now = Clock::now();
            // A slot stamped later than `now` counts as age zero, hence as fresh.
            auto age = now < c.slot->first ? Clock::duration::zero() : now - c.slot->first;
            if (age < kCacheFor) co_return c.slot->second;
        }
        // Copied under the lock, so the read can run unlocked while the reader is replaced.
        // Callers that miss together each run a read, and the last to finish fills the slot.
        reader = c.reader;
    }
    if (!reader) reader = read_network_now;
    auto got = co_await run_blocking(blocking, reader);
    SessionNetwork result = got ? std::move(*got) : SessionNetwork{};
    {
        std::lock_guard lock(c.m);
        // Stamped after the read, so a slow read does not use up part of the 60 seconds.
        c.slot.emplace(Clock::now(), result);
    }
    co_return result;
}

void set_network_reader_for_tests(std::function<SessionNetwork()> reader) {
    auto& c = cache();
    std::lock_guard lock(c.m);
    c.reader = std::move(reader);
    // Clears the cached answer so the next call uses the new reader; an empty function brings back
    // read_network_now.
    c.slot.reset();
}

}  // namespace vantry_host::host

// Discovery end to end between two network namespaces joined by a veth
// pair: a vantry-server in each, the app's host beside the second. The app
// lists both servers by their unique names and never its own instance.
#include "../app/app_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

// Handed to posix_spawnp so that children inherit this process's environment. POSIX leaves it to
// the program to declare this variable.
extern char** environ;

using namespace app_test;
using json = nlohmann::json;

namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs a program with its standard output on a pipe and ends it when the object goes away. A
// failed start does not throw: it shows later, when no line arrives.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int out[2];
        // With close-on-exec neither end leaks into other children, which would hold the pipe open
        // after this child's exit. The copy made onto descriptor 1 below loses the flag and
        // survives.
        if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent's write end has to go, or reading would never see the end of the output once
        // the child exits.
        close(out[1]);
        from_ = out[0];
    }
    ~Child() {
        // After a failed start the id is -1, and kill with -1 would signal every process the
        // caller may reach, which for root is nearly the whole system.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(from_);
    }
    // The next line that starts with `prefix`, within `limit`.
    std::optional<std::string> line_starting(std::string_view prefix, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Lines already buffered are used up first, and those that do not match are dropped
            // for good, so callers must ask in the order of the output. With "x\nOWN abc\nHO" and
            // the prefix "OWN ", "x" is discarded, "abc" returned and "HO" kept for later.
            for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (l.starts_with(prefix)) return l.substr(prefix.size());
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            // A timeout or an interrupted wait just loops; the deadline check above ends the
            // search.
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char b[4096];
            ssize_t n = read(from_, b, sizeof b);
            // At the end of the output an unfinished last line is not returned, since only a
            // newline completes one.
            if (n <= 0) return std::nullopt;
            buf_.append(b, std::size_t(n));
        }
    }

private:
    pid_t pid_ = -1;
    int from_ = -1;
    std::string buf_;
};

struct Namespaces {
    Namespaces() {
        std::random_device rd;
        // At most six hex digits, so "da" plus the tag stays within the 15 characters Linux allows
        // for an interface name, while parallel runs rarely collide.
        tag = fmt::format("{:x}", rd() & 0xffffff);
        a = "vdA" + tag;
        b = "vdB" + tag;
        // The chain stops at the first command that fails and leaves ok false. The link's ends
        // must be moved before they get addresses, because changing namespace clears an
        // interface's configuration.
        ok = sh("ip netns add " + a) == 0 && sh("ip netns add " + b) == 0 &&
             sh("ip link add da" + tag + " type veth peer name db" + tag) == 0 &&
             sh("ip link set da" + tag + " netns " + a) == 0 && sh("ip link set db" + tag + " netns " + b) == 0 &&
             sh("ip -n " + a + " addr add 10.214.9.1/24 dev da" + tag) == 0 &&
             sh("ip -n " + b + " addr add 10.214.9.2/24 dev db" + tag) == 0 &&
             sh("ip -n " + a + " link set da" + tag + " up") == 0 && sh("ip -n " + b + " link set db" + tag + " up") == 0 &&
             sh("ip -n " + a + " link set lo up") == 0 && sh("ip -n " + b + " link set lo up") == 0;
    }
    // Also runs after a setup that stopped halfway; sh hides the complaint about a namespace that
    // was never made.
    ~Namespaces() {
        sh("ip netns del " + a);
        sh("ip netns del " + b);
    }
    std::string tag, a, b;
    bool ok = false;
};

fs::path build_file(const fs::path& rel) {
    const char* build = std::getenv("VANTRY_BUILD_DIR");
    return fs::path(build ? build : ".") / rel;
}

}  // namespace

TEST(DiscoveryNetns, ListsTheServersAndLeavesItsOwnHostOut) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: network namespaces need root";
    const fs::path server = build_file("host/vantry-server"), probe = build_file("desktop/tests/desktop-discover-probe");
    if (!fs::exists(server) || !fs::exists(probe)) GTEST_SKIP() << "SKIPPED: " << server << " or " << probe << " is not built";
    // Declared before the child processes, so it is destroyed after them: they are stopped and
    // waited for before their namespaces are deleted.
    Namespaces ns;
    if (!ns.ok) GTEST_SKIP() << "SKIPPED: cannot make network namespaces here (ip netns add failed)";
    TempDir tmp;
    fs::create_directories(tmp / "web");
    // Port 0 lets the system choose free ports, so the real numbers are known only from the JSON
    // in the ready line.
    auto serve = [&](const std::string& netns, const std::string& office) {
        return std::make_unique<Child>(std::vector<std::string>{
            "ip", "netns", "exec", netns, server.string(), "serve", "--office", (tmp / office).string(), "--create",
            "--http-port", "0", "--ws-port", "0", "--print-ready", "--web-root", (tmp / "web").string()});
    };
    // Both are started before either is waited for, so their start-up times overlap.
    auto far = serve(ns.a, "far");
    auto near = serve(ns.b, "near");
    auto far_ready = far->line_starting("VANTRY_HOST_SERVICES_READY ", std::chrono::seconds(20));
    auto near_ready = near->line_starting("VANTRY_HOST_SERVICES_READY ", std::chrono::seconds(20));
    ASSERT_TRUE(far_ready && near_ready) << "a server did not start";
    const json far_j = json::parse(*far_ready), near_j = json::parse(*near_ready);

    // Shares a namespace with the near server, so one host must be found locally and the other
    // across the link.
    Child app({"ip", "netns", "exec", ns.b, probe.string(), (tmp / "app").string(), (tmp / "web").string()});
    auto own = app.line_starting("OWN ", std::chrono::seconds(20));
    ASSERT_TRUE(own) << "the app's host did not start";
    // An empty name would make the later comparison pass without proving that the app leaves
    // itself out.
    ASSERT_FALSE(own->empty()) << "the app's host announced nothing";
    auto hosts_line = app.line_starting("HOSTS ", std::chrono::seconds(20));
    ASSERT_TRUE(hosts_line);
    const json hosts = json::parse(*hosts_line);
    ASSERT_TRUE(hosts.is_array()) << *hosts_line;

    std::map<int, json> by_port;
    for (const auto& h : hosts) {
        EXPECT_NE(h["fullName"], *own) << "the app listed its own host: " << h.dump();
        std::vector<std::string> keys;
        for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
        // The six are fullName, port, ips, wsPort, version and name, all read in this test; an
        // added key fails here.
        EXPECT_EQ(keys.size(), 6u) << h.dump();
        by_port[h["port"].get<int>()] = h;
    }
    // Checked before the lookups below, because operator[] on a map would quietly insert a null
    // entry for a port that was not listed.
    ASSERT_TRUE(by_port.count(far_j["httpPort"].get<int>())) << *hosts_line;
    ASSERT_TRUE(by_port.count(near_j["httpPort"].get<int>())) << *hosts_line;
    for (const auto& [ready, ip] : {std::pair{far_j, "10.214.9.1"}, std::pair{near_j, "10.214.9.2"}}) {
        const json& h = by_port[ready["httpPort"].get<int>()];
        // Exactly one address, the one given to the server's end of the link; loopback must not
        // appear beside it.
        EXPECT_EQ(h["ips"], json::array({ip})) << h.dump();
        EXPECT_EQ(h["wsPort"], ready["wsPort"]) << h.dump();
        EXPECT_EQ(h["version"], "1.7.1");
        EXPECT_FALSE(h["name"].get<std::string>().empty());
        const std::string full = h["fullName"];
        EXPECT_TRUE(full.ends_with("._vantry._tcp.local.")) << full;
    }
    EXPECT_NE(by_port[far_j["httpPort"].get<int>()]["fullName"], by_port[near_j["httpPort"].get<int>()]["fullName"]);
}

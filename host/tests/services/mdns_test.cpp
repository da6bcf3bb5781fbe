// The mDNS record, and the announcement seen by python-zeroconf across a
// veth pair between two network namespaces made for the test.
#include "services/host.hpp"
#include "log_capture.hpp"
#include "mdns/mdns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

// Handed to posix_spawnp so that children get this process's environment, PATH included.
extern char** environ;

using namespace vantry_host;
namespace fs = std::filesystem;

TEST(MdnsRecord, InterfaceFilterAndList) {
    using mdns::InterfaceEntry;
    auto a = [](const char* s) { return boost::asio::ip::make_address(s); };
    std::vector<InterfaceEntry> entries = {
        {"lo", a("127.0.0.1"), false, true},
        {"eth0", a("192.168.1.20"), false, false},
        {"tun0", a("10.8.0.2"), true, false},
        {"eth0", a("fe80::1"), false, false},
        {"eth1", a("192.168.1.100"), false, false},
        {"br0", a("192.168.1.100"), false, false},
        {"dummy", a("127.8.0.1"), false, false},
    };
    EXPECT_EQ(mdns::lan_ipv4_of(entries), (std::vector<std::string>{"192.168.1.100", "192.168.1.20"}));
}

TEST(MdnsRecord, TxtHostName) {
    struct Case { std::string_view in, out; };
    // Surrounding blanks go first, then ".local" is taken off the end as often as it occurs, so
    // box.local.local gives box. The match is case-sensitive and looks at the end alone, which
    // leaves Box.LOCAL and box.local.lan as they are. An empty result becomes "Vantry host".
    for (auto c : {Case{"box.local", "box"}, Case{"  box.local  ", "box"}, Case{"box.local.local", "box"},
                   Case{".local", "Vantry host"}, Case{"", "Vantry host"}, Case{"box.local.lan", "box.local.lan"},
                   Case{"Box.LOCAL", "Box.LOCAL"}}) {
        EXPECT_EQ(mdns::txt_host_name(c.in), c.out) << c.in;
    }
}

TEST(MdnsRecord, ServiceInfoAndTxtRules) {
    auto info = mdns::build_service_info(3883, {{"ver", "1.7.1"}, {"ws", "8080"}, {"host", "box"}},
                                         {boost::asio::ip::make_address("192.168.1.20")}, "abc");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->service_type, "_vantry._tcp.local.");
    EXPECT_EQ(info->full_name, "vantry-abc._vantry._tcp.local.");
    EXPECT_EQ(info->host_name, "vantry-abc.local.");
    EXPECT_EQ(info->port, 3883);
    EXPECT_EQ(info->addresses.size(), 1u);
    EXPECT_EQ(info->host_ttl, 120u);
    EXPECT_EQ(info->other_ttl, 4500u);

    // The limit covers key, equals sign and value together, since a TXT string carries its length
    // in one byte. "host=" takes 5 bytes, so 251 more make 256 and fail, while 250 make exactly
    // 255 and pass. The passing call also shows that an empty address list is accepted.
    auto long_host = mdns::build_service_info(1, {{"host", std::string(251, 'x')}}, {}, "abc");
    ASSERT_FALSE(long_host);
    EXPECT_EQ(long_host.error(),
              "Failed to build mDNS ServiceInfo: TXT property 'host' has length 256 bytes, exceeding the 255-byte limit");
    EXPECT_TRUE(mdns::build_service_info(1, {{"host", std::string(250, 'x')}}, {}, "abc"));
    // The first equals sign ends the key, so a key that contains one could not be read back. The
    // next case refuses a key with bytes outside ASCII.
    EXPECT_FALSE(mdns::build_service_info(1, {{"a=b", "c"}}, {}, "abc"));
    EXPECT_FALSE(mdns::build_service_info(1, {{"k\xc3\xa9", "c"}}, {}, "abc"));
    EXPECT_EQ(mdns::describe_register_error("boom"), "Failed to register mDNS service: boom");
}

TEST(MdnsRecord, LabelsDifferByPortAndStayStable) {
    // The label must not change between calls, and two hosts on one machine must not claim the
    // same name, so the port has a part in it.
    EXPECT_EQ(mdns::unique_label(3883), mdns::unique_label(3883));
    EXPECT_NE(mdns::unique_label(3883), mdns::unique_label(3884));
}

TEST(MdnsSlotTest, FixedListWithoutAddressesSkips) {
    // Inside a namespace with only loopback, the fixed-list mode has nothing to announce.
    if (!mdns::list_lan_ipv4().empty()) GTEST_SKIP() << "this machine has LAN addresses";
    // Installed before the responder starts, because the skip message is logged during that call.
    vantry_test::ScopedCapture cap;
    host::MdnsSlot slot(host::MdnsAddressMode::FixedList);
    host::start_mdns_responder(slot, 3883, 8080);
    EXPECT_FALSE(slot.registration);
    auto lines = cap->messages_of("vantry_host::mdns");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "mDNS: no non-loopback IPs available, skipping registration");
}

// ------------------------------------------------------------------ namespaces

namespace {

// Returns 0 when the command succeeded; a missing tool or a refusal gives another value. Output is
// thrown away, so the result is all a caller learns.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A child process with its standard input and output on pipes, driven line by line. Its error
// output still goes to the test's own. The destructor ends the process and waits for it, so a
// Child must go out of scope before the namespace it runs in is deleted.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of this child and any later one. A second
        // child that inherited the write end would keep the first from seeing end of input. The
        // copies made by dup2 on 0 and 1 do not carry the flag, so they survive the exec.
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // Searches PATH, which is how plain "ip" is found. A failure comes back as the return
        // value and is recorded as pid -1, which started() reports.
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The child's ends must be closed here. While this process held the write end of the
        // output pipe, line() could never see end of output.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        if (to_ >= 0) close(to_);
        // The guard matters: kill with pid -1 would signal every process this user may signal, and
        // the test runs as root.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the child, so no zombie is left and nothing of it still runs when the
            // destructor returns.
            waitpid(pid_, nullptr, 0);
        }
        close(from_);
    }
    void send(std::string_view s) { (void)!write(to_, s.data(), s.size()); }
    // The next line, or none at the deadline or end of output.
    std::optional<std::string> line(std::chrono::milliseconds within) {
        // Fixed once, so output that trickles in without a newline cannot extend the wait.
        auto deadline = std::chrono::steady_clock::now() + within;
        while (true) {
            // The buffer is searched before reading, because one read may bring several lines; the
            // rest stays for the next call.
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            // A timeout and an interrupted poll both go round again, and the deadline check above
            // decides whether to give up.
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char b[4096];
            ssize_t n = read(from_, b, sizeof b);
            // At end of output an unfinished last line stays in buf_ and is not returned.
            if (n <= 0) return std::nullopt;
            buf_.append(b, std::size_t(n));
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

struct NamespacePair {
    NamespacePair() {
        std::random_device rd;
        tag = fmt::format("{:x}", rd() & 0xffffff);
        a = "vtA" + tag;
        b = "vtB" + tag;
        // The order counts: the cable is made first, its ends are moved, and addresses follow,
        // because an interface loses its addresses when it changes namespace. The chain stops at
        // the first failure.
        ok = sh("ip netns add " + a) == 0 && sh("ip netns add " + b) == 0 &&
             sh("ip link add va" + tag + " type veth peer name vb" + tag) == 0 &&
             sh("ip link set va" + tag + " netns " + a) == 0 && sh("ip link set vb" + tag + " netns " + b) == 0 &&
             sh("ip -n " + a + " addr add 10.213.7.1/24 dev va" + tag) == 0 &&
             sh("ip -n " + b + " addr add 10.213.7.2/24 dev vb" + tag) == 0 &&
             sh("ip -n " + a + " link set va" + tag + " up") == 0 &&
             sh("ip -n " + b + " link set vb" + tag + " up") == 0 && sh("ip -n " + a + " link set lo up") == 0 &&
             sh("ip -n " + b + " link set lo up") == 0;
    }
    // Deleting a namespace also destroys the cable end inside it. After a partial setup the
    // deletion of a missing namespace fails quietly.
    ~NamespacePair() {
        sh("ip netns del " + a);
        sh("ip netns del " + b);
    }
    std::string tag, a, b;
    bool ok = false;
};

fs::path tool_path() {
    const char* build = std::getenv("VANTRY_BUILD_DIR");
    return fs::path(build ? build : ".") / "host" / "mdns_announce";
}

fs::path browse_script() {
    const char* src = std::getenv("VANTRY_SOURCE_DIR");
    const fs::path dir = src ? fs::path(src) / "host" / "tests" / "services" : fs::path(__FILE__).parent_path();
    return dir / "mdns_browse.py";
}

// Must return void, because the skip and assert macros leave with a plain return. That ends this
// function and not the calling test, so the callers do nothing after it.
void browse_and_check(const char* mode) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: network namespaces need root";
    if (!fs::exists(tool_path())) GTEST_SKIP() << "SKIPPED: " << tool_path() << " is not built";
    if (sh("/usr/bin/python3 -c 'import zeroconf'") != 0) GTEST_SKIP() << "SKIPPED: python3-zeroconf missing";
    // Declared before the children, so they are destroyed first and no process is left inside when
    // the namespaces are deleted.
    NamespacePair ns;
    if (!ns.ok) GTEST_SKIP() << "SKIPPED: cannot make network namespaces here (ip netns add failed)";

    Child browser({"ip", "netns", "exec", ns.b, "/usr/bin/python3", browse_script().string(), "25"});
    ASSERT_TRUE(browser.started());
    // The browser has to be listening before the host announces itself, so its first line is
    // awaited before the host starts.
    auto first = browser.line(std::chrono::seconds(10));
    ASSERT_TRUE(first) << "the browser did not start";
    EXPECT_NE(first->find("browsing"), std::string::npos);

    Child host({"ip", "netns", "exec", ns.a, tool_path().string(), "3883", "8080", mode});
    auto ready = host.line(std::chrono::seconds(10));
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->rfind("READY ", 0), 0u) << *ready;
    // The line reads "READY", the full service name, then the host name. The name starts at index
    // 6, just after "READY ", and runs to the next space.
    const auto space = ready->find(' ', 6);
    ASSERT_NE(space, std::string::npos) << *ready;
    std::string full_name = ready->substr(6, space - 6);
    // The name the session reply gives: the announced host without its final dot.
    EXPECT_EQ(ready->substr(space + 1), full_name.substr(0, full_name.find('.')) + ".local") << *ready;

    auto added = browser.line(std::chrono::seconds(15));
    ASSERT_TRUE(added) << "the browser never saw the service";
    auto j = nlohmann::json::parse(*added);
    EXPECT_EQ(j["event"], "added");
    EXPECT_EQ(j["name"], full_name);
    EXPECT_EQ(j["port"], 3883);
    EXPECT_EQ(j["txt"]["ver"], "1.7.1");
    EXPECT_EQ(j["txt"]["ws"], "8080");
    EXPECT_FALSE(j["txt"]["host"].get<std::string>().empty());
    // The whole array is compared, so an extra loopback or IPv6 address would fail here.
    EXPECT_EQ(j["addresses"], nlohmann::json::array({"10.213.7.1"}));

    auto t0 = std::chrono::steady_clock::now();
    host.send("stop\n");
    // Waits longer than the 1.5 s allowed below, so a slow stop is reported as slow and not as a
    // missing line.
    auto stopped = host.line(std::chrono::seconds(5));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "STOPPED");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    // With the lifetimes build_service_info sets, 120 s and 4500 s, the record could not expire
    // this soon. The browser must have been told that the service left.
    auto removed = browser.line(std::chrono::seconds(10));
    ASSERT_TRUE(removed) << "the browser never saw the service leave";
    EXPECT_EQ(nlohmann::json::parse(*removed)["event"], "removed");
}

}  // namespace

// A namespace with loopback only: the fixed list has nothing to announce,
// while following the machine registers all the same.
TEST(MdnsNamespace, WithoutLanAddressesFixedListSkipsAndFollowRegisters) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: network namespaces need root";
    if (!fs::exists(tool_path())) GTEST_SKIP() << "SKIPPED: " << tool_path() << " is not built";
    std::random_device rd;
    std::string ns = fmt::format("vtL{:x}", rd() & 0xffffff);
    if (sh("ip netns add " + ns) != 0) GTEST_SKIP() << "SKIPPED: cannot make network namespaces here";
    sh("ip -n " + ns + " link set lo up");
    {
        // The inner block ends both children before the namespace is deleted below.
        Child fixed({"ip", "netns", "exec", ns, tool_path().string(), "3883", "8080", "fixed"});
        EXPECT_EQ(fixed.line(std::chrono::seconds(10)), std::optional<std::string>("FAILED"));
        Child follow({"ip", "netns", "exec", ns, tool_path().string(), "3883", "8080", "follow"});
        auto ready = follow.line(std::chrono::seconds(10));
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->rfind("READY vantry-", 0), 0u) << *ready;
        follow.send("stop\n");
        EXPECT_EQ(follow.line(std::chrono::seconds(5)), std::optional<std::string>("STOPPED"));
    }
    sh("ip netns del " + ns);
}

TEST(MdnsNamespace, FollowMachineIsSeenAndLeaves) { browse_and_check("follow"); }
TEST(MdnsNamespace, FixedListIsSeenAndLeaves) { browse_and_check("fixed"); }

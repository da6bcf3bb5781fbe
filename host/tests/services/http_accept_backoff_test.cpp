// Running out of file descriptors: the accept loop logs "accept error: {}"
// at most once a second and serves again once descriptors are free.
// Its own test program, because it lowers the process's descriptor limit.
#include "http_client.hpp"
#include "http/server.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <dirent.h>

using namespace vantry_host;
using namespace vantry_host::http_server;

namespace {

int open_fd_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

class SignallingLogger : public vantry_test::CaptureLogger {
public:
    void log(const vantry_host::log::Record& r) override {
        CaptureLogger::log(r);
        std::lock_guard lock(m);
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
};

}  // namespace

TEST(HttpAcceptBackoff, TooManyOpenFilesIsLoggedOncePerSecondAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open pipes; with every descriptor taken they
    // report healthy objects as broken.
    GTEST_SKIP() << "needs free file descriptors that the sanitizers would take";
#endif
    auto logger = std::make_shared<SignallingLogger>();
    vantry_host::log::set_logger(logger);
    Runtime rt(2, 1);
    tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t port = acc.local_endpoint().port();
    Router router;
    router.route(http::verb::get, "/x", [](Request&) -> Task<Response> {
        co_return text_response(http::status::ok, "ok");
    });
    CancellationToken token;
    Event done;
    spawn_task(rt.executor(), [](HttpServerConfig cfg, tcp::acceptor a, Router r, CancellationToken t,
                                 Event* d) -> Task<void> {
        co_await http_server_task(std::move(cfg), std::move(a), std::move(r), t);
        d->set();
    }(HttpServerConfig{rt.executor(), {}}, std::move(acc), router, token, &done));

    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = rlim_t(open_fd_count() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    // Fill every descriptor with client connections; the server's accepts
    // then fail with "Too many open files".
    std::vector<int> clients;
    while (clients.size() < 64) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            break;
        }
        clients.push_back(fd);
    }
    auto errors = [&] {
        int n = 0;
        for (auto& m : logger->messages_of("vantry_host::http_server")) n += m.rfind("accept error: ", 0) == 0;
        return n;
    };
    {
        std::unique_lock lock(logger->m);
        ASSERT_TRUE(logger->cv.wait_for(lock, std::chrono::seconds(10), [&] { return errors() > 0; }));
    }
    auto first = std::chrono::steady_clock::now();
    {
        // Count the lines over a window of 2.5 s: one per second at most.
        std::unique_lock lock(logger->m);
        logger->cv.wait_until(lock, first + std::chrono::milliseconds(2500), [] { return false; });
    }
    int seen = errors();
    EXPECT_GE(seen, 2);
    EXPECT_LE(seen, 4);
    EXPECT_NE(logger->messages_of("vantry_host::http_server")[0].find("Too many open files"), std::string::npos);

    for (int fd : clients) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    // Served again after the pause.
    auto r = vantry_test::http_request(port, "GET", "/x");
    EXPECT_EQ(r.status, 200u);
    token.cancel();
    done.wait_blocking();
    vantry_host::log::set_logger(nullptr);
}

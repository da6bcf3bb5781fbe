// Host start and stop: order, ports (strict and fall-back), refusals, the
// office layout, and serving the next office with the same state.
#include "host_fixture.hpp"
#include "log_capture.hpp"

#include <nlohmann/json.hpp>

#include <thread>

using namespace vantry_test;
using namespace vantry_host;
using host::HostStartError;

namespace {

// Starts and stops hosts step by step and checks what a start leaves behind when it succeeds, is
// refused or fails halfway. The fixture gives each test its own runtime, temporary directory and
// web root; the test itself makes the host state and the offices. These are locals, so they are
// gone before the fixture's runtime is, and a test that leaves a host running stops it before its
// office closes.
class HostStart : public ::testing::Test {
protected:
    HostStart() : rt(4, 4), base(temp_dir("start")), web_root(make_web_root(base)) {}
    ~HostStart() override {
        // The error code keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    std::unique_ptr<host::HostState> new_state() {
        return host::new_host_state(rt.executor(), rt.blocking_executor());
    }
    Runtime rt;
    fs::path base;
    fs::path web_root;
};

// Tries to connect and takes an exception from the connection as a refusal. The connection is
// closed again on return.
bool port_refuses(std::uint16_t port) {
    try {
        HttpConnection c(port);
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

// Binds to port 0, so the system picks a free port, and listens on it. The port stays taken for as
// long as the returned acceptor lives.
boost::asio::ip::tcp::acceptor take_port(boost::asio::io_context& io) {
    using boost::asio::ip::tcp;
    return tcp::acceptor(io, tcp::endpoint(tcp::v4(), 0));
}

}  // namespace

TEST_F(HostStart, StartsBoardThenHttpAndStopsInReverse) {
    // The capture comes before the state and the start, because the order of the two servers is
    // read from their log lines.
    ScopedCapture cap;
    auto state = new_state();
    EXPECT_FALSE(state->served.current());
    Office office(base / "o1");
    // Strict mode with port 0 has no fixed number to insist on, so free ports are still chosen.
    auto served = host::start_host_blocking(web_root, *state, office.handle, 0, 0, true);
    ASSERT_TRUE(served) << served.error().text();
    EXPECT_NE(served->http_port, 0);
    EXPECT_NE(served->board_port, 0);
    ASSERT_TRUE(state->served.current());
    EXPECT_EQ(state->served.current()->http_port, served->http_port);

    std::vector<std::string> order;
    for (auto& l : cap->lines()) {
        if (l.message.find("listening on") != std::string::npos) order.push_back(l.message);
    }
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], fmt::format("Yjs WS server listening on ws://0.0.0.0:{}", served->board_port));
    EXPECT_EQ(order[1], fmt::format("HTTP server listening on http://0.0.0.0:{} (web root: {})", served->http_port,
                                    web_root.string()));
    // No mDNS slot: nothing said about mDNS.
    EXPECT_TRUE(cap->messages_of("vantry_host::mdns").empty());

    auto health = nlohmann::json::parse(http_request(served->http_port, "GET", "/api/health").body);
    EXPECT_EQ(health["wsPort"], served->board_port);

    // The layout and the default case file.
    for (auto sub : {"boards/default/yjs", "boards/default/media", "index/yjs", "index/media/images"}) {
        EXPECT_TRUE(fs::is_directory(served->office_dir / sub)) << sub;
    }
    // A new office gets its folder list with a single entry, the default case file.
    auto folders = nlohmann::json::parse(read_text(served->office_dir / "folders.json"));
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0]["id"], "default");
    EXPECT_EQ(folders[0]["name"], "Default");
    EXPECT_EQ(folders[0]["color"], "#f5d76e");

    ASSERT_TRUE(host::stop_host_blocking(*state));
    // The ports must be closed by the time the stop returns, not some time later.
    EXPECT_TRUE(port_refuses(served->http_port));
    EXPECT_TRUE(port_refuses(served->board_port));
    {
        // The slot may only be looked at while its lock is held, so the guard lives as long as the
        // check.
        auto g = state->http_server.lock().read_blocking();
        EXPECT_FALSE(state->http_server.get());
    }
    {
        auto g = state->hub->board_server.lock().read_blocking();
        EXPECT_FALSE(state->hub->board_server.get());
    }
}

TEST_F(HostStart, SameStateServesTheNextOfficeAndKeepsTheDegradedFlag) {
    auto state = new_state();
    // Held in an optional so that the first office can be closed in the middle of the test, before
    // the second one opens.
    std::optional<Office> first(std::in_place, base / "o1", "First");
    auto a = host::start_host_blocking(web_root, *state, first->handle, 0, 0, false);
    ASSERT_TRUE(a);
    // Set by hand while the first host runs, to see whether the flag outlives the stop and the
    // next start.
    state->hub->degraded->store(true);
    // The host works on the first office, so it is stopped before that office is closed.
    ASSERT_TRUE(host::stop_host_blocking(*state));
    first.reset();

    Office second(base / "o2", "Second");
    auto b = host::start_host_blocking(web_root, *state, second.handle, 0, 0, false);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(state->served.current()->office_id, second.handle.id());
    auto session = nlohmann::json::parse(http_request(b->http_port, "GET", "/api/session").body);
    EXPECT_EQ(session["officeId"], second.handle.id());
    EXPECT_EQ(session["officeName"], "Second");
    // The flag belongs to the state and not to the office, so the second session reports it too.
    EXPECT_EQ(session["persistenceDegraded"], true);
    {
        auto g = state->hub->board_office.lock().read_blocking();
        ASSERT_TRUE(state->hub->board_office.get());
        EXPECT_EQ(state->hub->board_office.get()->id, second.handle.id());
    }
    host::stop_host_blocking(*state);
}

TEST_F(HostStart, SecondStartIsRefusedAndLeavesTheRunningHost) {
    auto state = new_state();
    Office office(base / "o1");
    auto a = host::start_host_blocking(web_root, *state, office.handle, 0, 0, false);
    ASSERT_TRUE(a);
    // Port 0 rules out a port conflict: what refuses this start is the board server already
    // present in the state.
    auto b = host::start_host_blocking(web_root, *state, office.handle, 0, 0, false);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, HostStartError::Kind::BoardServer);
    EXPECT_EQ(b.error().text(), "Cannot start the board server: Server is already running");
    // Strict on the running ports: the ports are taken.
    auto c = host::start_host_blocking(web_root, *state, office.handle, a->http_port, a->board_port, true);
    ASSERT_FALSE(c);
    // With fixed ports the same state gives a different error, because binding fails before the
    // running server is noticed. The board port is the one reported, as it is tried first.
    EXPECT_EQ(c.error().kind, HostStartError::Kind::PortInUse);
    EXPECT_TRUE(c.error().board);
    // Two refused starts must not have touched the servers of the first.
    EXPECT_EQ(http_request(a->http_port, "GET", "/api/health").status, 200u);
    host::stop_host_blocking(*state);
}

TEST_F(HostStart, TakenPortsStrictAndFallback) {
    boost::asio::io_context io;
    // Both acceptors live to the end of the test, so the ports stay taken through all three
    // starts.
    auto taken_a = take_port(io), taken_b = take_port(io);
    std::uint16_t pa = taken_a.local_endpoint().port(), pb = taken_b.local_endpoint().port();
    auto state = new_state();
    Office office(base / "o1");

    // Strict, both taken: the board port fails first.
    auto r = host::start_host_blocking(web_root, *state, office.handle, pa, pb, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HostStartError::Kind::PortInUse);
    EXPECT_EQ(r.error().port, pb);
    EXPECT_TRUE(r.error().board);
    EXPECT_EQ(r.error().text().rfind(fmt::format("Port {} is in use (", pb), 0), 0u) << r.error().text();

    // Strict, only HTTP taken: HTTP fails, nothing is left running.
    r = host::start_host_blocking(web_root, *state, office.handle, pa, 0, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().port, pa);
    EXPECT_FALSE(r.error().board);
    EXPECT_FALSE(state->served.current());
    {
        auto g = state->hub->board_server.lock().read_blocking();
        EXPECT_FALSE(state->hub->board_server.get());
    }

    // Not strict: free ports instead.
    auto ok = host::start_host_blocking(web_root, *state, office.handle, pa, pb, false);
    ASSERT_TRUE(ok) << ok.error().text();
    // The taken numbers were only a wish here, so both servers end up elsewhere, and the health
    // reply must name the new ports.
    EXPECT_NE(ok->http_port, pa);
    EXPECT_NE(ok->board_port, pb);
    auto health = nlohmann::json::parse(http_request(ok->http_port, "GET", "/api/health").body);
    EXPECT_EQ(health["httpPort"], ok->http_port);
    EXPECT_EQ(health["wsPort"], ok->board_port);
    host::stop_host_blocking(*state);
}

TEST_F(HostStart, HttpSlotTakenStopsTheBoardServerAgain) {
    auto state = new_state();
    Office office(base / "o1");
    {
        auto g = state->http_server.lock().write_blocking();
        // An empty handle is enough to make the slot look taken, without any HTTP server behind
        // it. The board server starts first, so the refusal comes when it is already up.
        state->http_server.get() = ServerHandle{};
    }
    auto r = host::start_host_blocking(web_root, *state, office.handle, 0, 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Cannot start the host: HTTP server is already running");
    auto g = state->hub->board_server.lock().read_blocking();
    EXPECT_FALSE(state->hub->board_server.get());
}

TEST_F(HostStart, FoldersFileLeftAloneWhenPresent) {
    struct Case { std::string name; std::function<void(const fs::path&)> make; };
    // An empty file, one that is not JSON and a directory in its place: preparing the layout must
    // succeed and leave each as it is, not replace it with a default list.
    const Case cases[] = {
        {"empty", [](const fs::path& f) { write_file(f, ""); }},
        {"garbage", [](const fs::path& f) { write_file(f, "not json"); }},
        {"directory", [](const fs::path& f) { fs::create_directories(f); }},
    };
    for (const auto& c : cases) {
        fs::path dir = base / ("office-" + c.name);
        Office office(dir);
        c.make(dir / "folders.json");
        // A directory has no text to compare, so a marker stands for it.
        auto before = fs::is_directory(dir / "folders.json") ? std::string("<dir>") : read_text(dir / "folders.json");
        auto r = host::prepare_office_layout(dir);
        EXPECT_TRUE(r) << c.name;
        auto after = fs::is_directory(dir / "folders.json") ? std::string("<dir>") : read_text(dir / "folders.json");
        EXPECT_EQ(before, after) << c.name;
    }
}

TEST_F(HostStart, PrepareFailureNamesTheOfficeDirectory) {
    // A plain file stands where a directory is needed, so nothing can be created below it,
    // whatever rights the user has.
    write_file(base / "file", "x");
    auto r = host::prepare_office_layout(base / "file" / "office");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HostStartError::Kind::Prepare);
    EXPECT_EQ(r.error().text().rfind("Cannot prepare " + (base / "file" / "office").string() + ": ", 0), 0u);
}

TEST_F(HostStart, ServedWatchWakesWaiters) {
    auto state = new_state();
    // Read before the task is spawned and the host started, so it names the state in which no
    // office is served.
    auto seen = state->served.version();
    auto woke = std::make_shared<Event>();
    // The values are passed as parameters, not captured: the coroutine keeps its parameters, while
    // the lambda object is gone after this statement. The shared pointer keeps the event alive for
    // both sides.
    spawn_task(rt.executor(), [](host::HostState* s, std::uint64_t v, std::shared_ptr<Event> e) -> Task<void> {
        co_await s->served.changed(v);
        e->set();
    }(state.get(), seen, woke));
    Office office(base / "o1");
    ASSERT_TRUE(host::start_host_blocking(web_root, *state, office.handle, 0, 0, false));
    woke->wait_blocking();
    EXPECT_TRUE(state->served.current());
    // Replacing the value returns the old one, which must be the office announced by the start.
    auto previous = state->served.replace(std::nullopt);
    EXPECT_TRUE(previous);
    host::stop_host_blocking(*state);
}

// Once a host state exists, a task that throws goes to the log: target, what
// it threw and where it was spawned.
TEST_F(HostStart, TaskThatThrowsIsLogged) {
    ScopedCapture cap;
    auto state = new_state();
    // The log names the line of this call, and the expected text computes it as __LINE__ minus 4.
    // A line added or removed between here and there breaks the test. The task awaits once before
    // it throws, so the exception comes out of a running coroutine.
    spawn_task(rt.executor(), []() -> Task<void> {
        co_await sleep_for(std::chrono::milliseconds(0));
        throw std::runtime_error("card index out of range");
    }());
    const std::string where = fmt::format("host_start_test.cpp:{} ", __LINE__ - 4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> lines;
    // The task runs on other threads, so its line may come late. Polling ends with the first line
    // or after 20 seconds, and then the count below fails.
    while ((lines = cap->messages_of("vantry_host::task")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(where), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("ended with an exception: card index out of range")) << lines[0];
}

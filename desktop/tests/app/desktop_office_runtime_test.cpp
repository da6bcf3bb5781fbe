// The served office with the real host: the start-up runtime and its
// candidates, switching (ports, fallback, reopen), an office another process
// holds with the health probe, a person's choice against the runtime, the
// guard between export and switch, the commands, the session and the exit.
#include "app/commands.hpp"
#include "app/office_runtime.hpp"
#include "app/office_switch_commands.hpp"
#include "app/register.hpp"
#include "app/shutdown.hpp"
#include "app_test_support.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace office = vantry_host::office;
using nlohmann::json;
using app_test::TempDir;

// Stands in for the window side of the app by keeping what the runtime sends it. The mutex is
// there because a switch may run on a std::async thread while the test thread holds the same
// object; tests that read titles directly do so once no switch is running.
class RecordingApp final : public app_lib::AppHandle {
public:
    void emit(const std::string& event, const std::string& payload) override {
        std::lock_guard lock(m);
        events.emplace_back(event, payload);
    }
    void set_main_title(const std::string& title) override {
        std::lock_guard lock(m);
        titles.push_back(title);
    }
    void present_main() override {
        std::lock_guard lock(m);
        ++presents;
    }
    // Hands over the recorded events and leaves the list empty. Tests call it once after a setup
    // step and drop the result, so a later check sees just what the step under test emitted.
    std::vector<std::pair<std::string, std::string>> take_events() {
        std::lock_guard lock(m);
        return std::exchange(events, {});
    }
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> titles;
    int presents = 0;
};

// Writes a fresh manifest into dir, creating the directory first, and returns dir so a test can
// make and name an office in one line. The check is an EXPECT because a gtest ASSERT cannot be
// used in a function that returns a value.
fs::path make_office(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    auto m = office::new_office_manifest(name);
    EXPECT_TRUE(office::write_office_manifest(dir, m));
    return dir;
}

// Dereferences the manifest without a check, so dir must already hold a readable office.json.
std::string office_id(const fs::path& dir) { return office::read_office_manifest(dir)->id; }

// Reads what the holder wrote into office.lock. The file outlives the lock, so a record found here
// does not show that the office is still held; lock_free answers that question.
std::optional<office::LockHolder> lock_record(const fs::path& dir) {
    return office::parse_lock_holder(app_test::read_file(dir / "office.lock"));
}

// Asks the lock itself and ignores whether office.lock exists, since a released office keeps its
// file.
bool lock_free(const fs::path& dir) { return !office::probe_office_lock(dir).held; }

// A port nothing listens on right now.
std::uint16_t free_port() {
    // The address stays zeroed, so the bind asks for port 0 and the kernel picks a port.
    // getsockname then reads the choice back, and closing the socket gives the port up for the
    // caller to use.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Holds a port on every interface for its life.
struct PortHolder {
    // The zeroed address means every interface, so a later bind to the same port fails whichever
    // local address it names. ok stays false when the port could not be bound or listened on, and
    // the test has to check it before relying on the port being taken.
    explicit PortHolder(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    }
    ~PortHolder() { ::close(fd); }
    int fd = -1;
    bool ok = false;
};

// A one-connection-at-a-time HTTP stand-in on 127.0.0.1: answers with a
// status, or takes the request and never answers.
class HealthServer {
public:
    // Binds loopback on a port the kernel picks and reads it back before the thread starts, so
    // port() is right as soon as the constructor returns. A status of 0 selects the mode that
    // never answers. extra_headers is pasted into the reply as it stands, so each header in it
    // must end with its own CRLF.
    explicit HealthServer(int status, std::string extra_headers = {}) : status_(status), extra_(std::move(extra_headers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. done_ is set under the mutex so that a serve() waiting in the hanging
    // mode cannot miss the wake-up, and the shutdown makes a blocked accept fail so the loop
    // returns. The descriptor is closed after the join, because the thread uses it until then.
    ~HealthServer() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Counted at accept, before a byte is read, so a count of 0 proves that nobody even
            // connected.
            ++connections_;
            std::string req;
            char buf[1024];
            // A request may arrive in several pieces, so reading goes on until the blank line that
            // ends the headers. A peer that closes early or a receive error ends the loop too.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            // The hanging mode keeps the connection open with the request read and no reply sent,
            // until the destructor sets done_. The client therefore has to give up by its own time
            // limit.
            if (status_ == 0) {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return done_; });
            } else {
                // Content-Length is 2 for the body "ok", and Connection: close matches the single
                // reply per connection. MSG_NOSIGNAL keeps a client that has already gone from
                // ending the test process with SIGPIPE.
                std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\n" + extra_ +
                                    "Content-Length: 2\r\nConnection: close\r\n\r\nok";
                (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }
    int status_;
    std::string extra_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// The app's state with its paths under a temporary directory; hosts ask for
// port 0 unless a test says otherwise.
struct Office : ::testing::Test {
    // Port 0 lets the kernel choose, so tests do not collide over fixed ports. The data directory
    // is not created here, only the web one, which lets the first-start test begin with no office
    // and no register.
    Office() {
        f.with_paths(tmp / "data", tmp / "web");
        f.state.http_port = 0;
        f.state.board_port = 0;
        fs::create_directories(tmp / "web");
    }
    ~Office() override {
        // The host stops before the runtime does.
        (void)vantry_host::host::stop_host_blocking(*f.state.host);
        // The served office is dropped under the write lock, the same lock served_dir reads under.
        // The guard is a local, so it is released before the fixture's members, among them the
        // state that owns the lock, are destroyed.
        auto w = f.state.served.lock().write_blocking();
        f.state.served.get().reset();
    }
    app_lib::ServerState& state() { return f.state; }
    // Copies the directory out as a string while the read lock is held, so the result stays valid
    // after the office is switched or closed. Empty when no office is served.
    std::optional<std::string> served_dir() {
        auto r = f.state.served.lock().read_blocking();
        if (auto& h = f.state.served.get()) return h->dir().string();
        return std::nullopt;
    }
    app_lib::OfficeRegister reg() { return app_lib::load_office_register(tmp / "data" / "offices.json"); }
    // Appends to the register on disk, keeping what is already there. A directory without
    // office.json gets an id made from the current entry count: for gone, gone, b, c the ids are
    // m0, m1 and then the two manifest ids. One missing path can thus be listed twice under
    // different ids.
    void register_offices(const std::vector<fs::path>& dirs, std::optional<std::string> last = std::nullopt) {
        ASSERT_TRUE(app_lib::update_office_register(f.state, [&](app_lib::OfficeRegister& r) {
            for (const auto& d : dirs) {
                std::error_code ec;
                std::string id = fs::exists(d / "office.json", ec) ? office_id(d) : "m" + std::to_string(r.offices.size());
                r.offices.push_back(app_lib::OfficeEntry{id, d, 1});
            }
            r.last_opened_id = last;
        }));
    }
    // Takes the captured log and keeps the messages sent to the runtime's target, in order. Taking
    // empties the capture, so a call whose result is dropped clears the lines left by earlier
    // steps.
    std::vector<std::string> runtime_log() {
        std::vector<std::string> out;
        for (const auto& l : log.capture->take()) {
            if (l.target == app_lib::kRuntimeTarget) out.push_back(l.message);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the state, whose paths lie under this directory,
    // goes before the directory does.
    TempDir tmp;
    app_test::ScopedLogCapture log;
    app_test::StateFixture f;
    RecordingApp app;
};

// ---------------------------------------------------------------------------
// Start-up.

TEST_F(Office, FirstStartCreatesTheDataDirectoryOffice) {
    // With no --office argument, no register and no office on disk, the runtime is left with the
    // data directory and makes an office there.
    auto r = app_lib::run_office_runtime(state(), app, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "Office");
    EXPECT_EQ(r->path, (tmp / "data").string());
    auto got = reg();
    ASSERT_EQ(got.offices.size(), 1u);
    EXPECT_EQ(got.last_opened_id, r->id);
    EXPECT_EQ(served_dir(), (tmp / "data").string());
    auto events = app.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "vantry://office-opened");
    EXPECT_EQ(events[0].second, app_lib::to_json(*r));
    // With a single office in the register the title is the bare app name; the office's name is
    // added once there are two.
    EXPECT_EQ(app.titles, std::vector<std::string>{"Vantry"});
    auto holder = lock_record(tmp / "data");
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->kind, office::HolderKind::Desktop);
    // Port 0 was asked for, so a non-zero value shows that the record carries the port the host
    // really got.
    ASSERT_TRUE(holder->http_port);
    EXPECT_NE(*holder->http_port, 0);
}

// The missing directory is registered twice on purpose. Trying each path once means one log line
// for it in the first case. In the second case the last opened office succeeds at once, so the
// missing one is never reached and nothing is logged.
TEST_F(Office, CandidatesInOrderEachTriedOnce) {
    const fs::path gone = tmp / "gone";
    const fs::path b = make_office(tmp / "b", "Bee");
    const fs::path c = make_office(tmp / "c", "Sea");
    struct Case {
        std::optional<std::string> last;
        fs::path want;
        std::vector<std::string> logged;
    };
    std::vector<Case> cases = {
        // An id no entry has: file order, the missing one logged once.
        {"nosuchid", b, {"Cannot open office at " + gone.string() + ": " + gone.string() + " is not an office."}},
        // The last opened first.
        {office_id(c), c, {}},
    };
    for (const auto& cs : cases) {
        // register_offices appends, and opening an office updates the register as well, so the
        // file has to go or the second case would start from the first one's entries.
        fs::remove(tmp / "data" / "offices.json");
        register_offices({gone, gone, b, c}, cs.last);
        (void)runtime_log();
        auto r = app_lib::run_office_runtime(state(), app, std::nullopt);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->path, cs.want.string());
        std::vector<std::string> logged;
        for (const auto& line : runtime_log()) {
            // Lines that begin with "Office " are set aside so that the comparison covers the
            // failures to open a candidate.
            if (!line.starts_with("Office ")) logged.push_back(line);
        }
        EXPECT_EQ(logged, cs.logged);
        // Closed again for the next case.
        (void)vantry_host::host::stop_host_blocking(*state().host);
        // Both records of the served office are cleared, the host's and the state's. If the state
        // still held an office, the runtime would return that one and try no candidate.
        state().host->served.replace(std::nullopt);
        auto w = state().served.lock().write_blocking();
        state().served.get().reset();
    }
}

TEST_F(Office, EveryCandidateFailingEndsWithTheLastError) {
    // The data directory holds files but its office.json does not read.
    app_test::write_file(tmp / "data" / "office.json", "{not json");
    const fs::path gone = tmp / "gone";
    // The candidates are the registered missing directory and then the data directory, so two log
    // lines are expected. The returned error has to be the end of the second line, which shows
    // that the last failure is the one reported. The unreadable manifest is not replaced by a new
    // office.
    register_offices({gone});
    auto r = app_lib::run_office_runtime(state(), app, std::nullopt);
    ASSERT_FALSE(r);
    auto logged = runtime_log();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "Cannot open office at " + gone.string() + ": " + gone.string() + " is not an office.");
    EXPECT_TRUE(logged[1].starts_with("Cannot open office at " + (tmp / "data").string() + ": Cannot read "));
    EXPECT_TRUE(logged[1].ends_with(r.error()));
    EXPECT_FALSE(served_dir());
}

// a/inner lies inside the registered office a, so the argument is refused with a log line and no
// candidate is made of it. The runtime then goes on to the register and opens a itself.
TEST_F(Office, OfficeArgumentOverlappingARegisteredOfficeIsRefusedThenTheRegisterIsTried) {
    const fs::path a = make_office(tmp / "a", "Aye");
    register_offices({a});
    fs::create_directories(a / "inner");
    auto r = app_lib::run_office_runtime(state(), app, a / "inner");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, a.string());
    auto logged = runtime_log();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], "--office " + (a / "inner").string() + " refused: That location overlaps the office at " +
                             a.string() + ". An office cannot hold another one.");
}

TEST_F(Office, TheRuntimeNeverReplacesAnOfficeAPersonOpened) {
    const fs::path mine = make_office(tmp / "mine", "Mine");
    const fs::path last = make_office(tmp / "last", "Last");
    register_offices({last}, office_id(last));
    auto chosen = app_lib::open_office_at(state(), app, mine.string());
    ASSERT_TRUE(chosen) << chosen.error();
    // Drops the event from the person's own opening, so the empty list checked below shows that
    // the runtime announced nothing.
    app.take_events();
    auto r = app_lib::run_office_runtime(state(), app, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, mine.string());
    EXPECT_EQ(served_dir(), mine.string());
    EXPECT_TRUE(app.take_events().empty());
    // A free lock on the last opened office shows that the runtime did not open it and leave it
    // held on the way to returning the chosen one.
    EXPECT_TRUE(lock_free(last));
}

// ---------------------------------------------------------------------------
// Switching.

TEST_F(Office, SwitchingKeepsThePortsAndReleasesThePreviousOffice) {
    const fs::path a = make_office(tmp / "a", "Aye");
    const fs::path b = make_office(tmp / "b", "Bee");
    // Fixed ports are needed here. With port 0 each host start could get a different port, and
    // keeping the same one across the switch could not be checked.
    state().http_port = free_port();
    state().board_port = free_port();
    ASSERT_TRUE(app_lib::switch_to_office(state(), app, a, std::nullopt));
    EXPECT_EQ(lock_record(a)->http_port, state().http_port);
    auto rb = app_lib::switch_to_office(state(), app, b, std::nullopt);
    ASSERT_TRUE(rb) << rb.error().to_string();
    EXPECT_EQ(lock_record(b)->http_port, state().http_port);
    auto served = state().host->served.current();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->http_port, state().http_port);
    EXPECT_EQ(served->board_port, state().board_port);
    EXPECT_EQ(served->office_dir, b);
    // Release is judged by the lock, not by the file: office.lock stays on disk after the office
    // is let go.
    EXPECT_TRUE(lock_free(a));
    EXPECT_TRUE(fs::exists(a / "office.lock"));
    // Two offices in the register: the title names the office.
    EXPECT_EQ(app.titles, (std::vector<std::string>{"Vantry", "Vantry: Bee"}));
    auto got = reg();
    EXPECT_EQ(got.offices.size(), 2u);
    EXPECT_EQ(got.last_opened_id, office_id(b));
}

TEST_F(Office, ATakenPortFallsBackToAFreeOne) {
    const fs::path a = make_office(tmp / "a", "Aye");
    const std::uint16_t wanted = free_port();
    // Must live until the switch is done, since its destructor closes the socket and frees the
    // port.
    PortHolder taken(wanted);
    ASSERT_TRUE(taken.ok);
    state().http_port = wanted;
    ASSERT_TRUE(app_lib::switch_to_office(state(), app, a, std::nullopt));
    auto served = state().host->served.current();
    ASSERT_TRUE(served);
    EXPECT_NE(served->http_port, wanted);
    // The record has to name the fallback port and not the wanted one, because another process
    // that finds the office held reads the port from here.
    EXPECT_EQ(lock_record(a)->http_port, served->http_port);
}

TEST_F(Office, TheServedOfficeWrittenAnotherWayChangesNothing) {
    const fs::path a = make_office(tmp / "a", "Aye");
    fs::create_symlink(a, tmp / "link");
    auto first = app_lib::switch_to_office(state(), app, a, std::nullopt);
    ASSERT_TRUE(first);
    app.take_events();
    auto before = app_test::read_file(tmp / "data" / "offices.json");
    // A trailing slash, a symbolic link and a "." component all lead to the served directory. Each
    // call must return the first summary unchanged, which also means the name "Ignored" is not
    // applied.
    for (const fs::path& again : {fs::path(a.string() + "/"), tmp / "link", tmp / "." / "a"}) {
        auto r = app_lib::switch_to_office(state(), app, again, "Ignored");
        ASSERT_TRUE(r) << again;
        EXPECT_EQ(*r, *first);
    }
    EXPECT_TRUE(app.take_events().empty());
    EXPECT_EQ(app.titles.size(), 1u);
    // Comparing the file's whole text shows that not even a last-opened entry changed.
    EXPECT_EQ(app_test::read_file(tmp / "data" / "offices.json"), before);
}

// The directory exists but holds no office.json, so the switch is refused. Afterwards both records
// must still name a running office: the state's and the host's.
TEST_F(Office, OpeningFailuresLeaveTheServedOfficeRunning) {
    const fs::path a = make_office(tmp / "a", "Aye");
    ASSERT_TRUE(app_lib::switch_to_office(state(), app, a, std::nullopt));
    fs::create_directories(tmp / "plain");
    auto r = app_lib::switch_to_office(state(), app, tmp / "plain", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), (tmp / "plain").string() + " is not an office.");
    EXPECT_EQ(served_dir(), a.string());
    EXPECT_TRUE(state().host->served.current());
    EXPECT_TRUE(lock_free(tmp / "plain"));
}

TEST_F(Office, AFailedStartBringsThePreviousOfficeBack) {
    const fs::path a = make_office(tmp / "a", "Aye");
    const fs::path b = make_office(tmp / "b", "Bee");
    // A file where the host wants its boards directory.
    app_test::write_file(office::boards_path(b), "x");
    auto ra = app_lib::switch_to_office(state(), app, a, std::nullopt);
    ASSERT_TRUE(ra);
    app.take_events();
    auto before = app_test::read_file(tmp / "data" / "offices.json");
    auto r = app_lib::switch_to_office(state(), app, b, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("Cannot prepare " + b.string() + ": ")) << r.error().to_string();
    EXPECT_EQ(served_dir(), a.string());
    EXPECT_TRUE(lock_free(b));
    // The one event carries the same summary as the first opening of a, so the window is told
    // about the office that came back and hears nothing of b.
    auto events = app.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, app_lib::to_json(*ra));
    // An unchanged register means the failed office was neither added nor marked as the last
    // opened.
    EXPECT_EQ(app_test::read_file(tmp / "data" / "offices.json"), before);
    auto logged = runtime_log();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Reopening " + a.string() + " after a failed switch"),
              logged.end());
}

// The register is written after the new office is up. An error from this step therefore does not
// mean that the switch was undone: a caller gets a failure while the new office is being served.
TEST_F(Office, ARegisterThatCannotBeWrittenLeavesTheNewOfficeServed) {
    const fs::path a = make_office(tmp / "a", "Aye");
    // Where the register's temporary file would go, a directory.
    fs::create_directories(tmp / "data" / "offices.json.tmp");
    auto r = app_lib::switch_to_office(state(), app, a, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("Cannot write the office register: ")) << r.error().to_string();
    EXPECT_EQ(served_dir(), a.string());
    EXPECT_TRUE(state().host->served.current());
    // No title, no event: the command reports the error instead.
    EXPECT_TRUE(app.titles.empty());
    EXPECT_TRUE(app.take_events().empty());
}

// ---------------------------------------------------------------------------
// Held by another process on this machine.

struct HeldCase {
    // Names the row in failure messages.
    const char* what;
    std::optional<office::HolderKind> kind;
    int server;  // 0: hangs; -1: no server at all
    bool with_port;
    // Whether the report should carry an address to open. In the table that takes a holder of kind
    // Server and a health answer of 200; a 503, a hang, a refused connection or a desktop holder
    // gives null.
    bool url;
};

class Held : public Office, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(Held, TheRecordTheEventAndTheStatus) {
    const HeldCase& cs = GetParam();
    const fs::path a = make_office(tmp / "a", "Aye");
    std::optional<HealthServer> health;
    if (cs.server >= 0) health.emplace(cs.server);
    // The test process holds the lock itself, which is enough for the runtime's own attempt to
    // fail. This is why the expected process number below is getpid().
    auto lock = office::acquire_office_lock(a);
    ASSERT_TRUE(lock);
    office::LockHolder holder = lock->holder();
    holder.kind = cs.kind;
    // Without a server the record names a port that nothing listens on, which stands for a server
    // that has gone.
    if (cs.with_port) holder.http_port = health ? health->port() : free_port();
    ASSERT_TRUE(office::write_lock_holder(*lock, holder));

    // The office comes in as the --office argument. A holder on this machine ends the start-up
    // with an error and no other candidate is tried, unlike a holder on another machine.
    auto r = app_lib::run_office_runtime(state(), app, a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "This office is open in another Vantry (process " + std::to_string(::getpid()) + " on " +
                             office::machine_node_name() + ").");
    EXPECT_FALSE(served_dir());
    // Nothing else was tried: the data directory holds no office.
    EXPECT_FALSE(fs::exists(tmp / "data" / "office.json"));
    json want = {{"path", a.string()},
                 {"officeName", "Aye"},
                 {"holderKind", cs.kind ? json(std::string(office::holder_kind_name(*cs.kind))) : json(nullptr)},
                 {"pid", ::getpid()},
                 {"holderVersion", "1.7.1"},
                 {"appVersion", "1.7.1"},
                 {"httpPort", cs.with_port ? json(*holder.http_port) : json(nullptr)},
                 {"url", cs.url ? json("http://127.0.0.1:" + std::to_string(*holder.http_port)) : json(nullptr)}};
    auto events = app.take_events();
    ASSERT_EQ(events.size(), 1u) << cs.what;
    EXPECT_EQ(events[0].first, "vantry://office-served-here");
    EXPECT_EQ(json::parse(events[0].second), want) << events[0].second;
    auto status = app_lib::office_status_json(state());
    // The parsed comparison below does not see the order of keys, so the start of the text is
    // checked separately. The status is the event's payload with state put in front.
    EXPECT_TRUE(status.starts_with(R"({"state":"servedHere","path":)")) << status;
    want["state"] = "servedHere";
    EXPECT_EQ(json::parse(status), want);
    // Only a holder of kind Server is asked for its health. The desktop row has a server that
    // would answer 200, so a count of 0 shows that the kind was looked at first.
    if (health && cs.kind != office::HolderKind::Server) {
        EXPECT_EQ(health->connections(), 0) << cs.what;
    }
    auto logged = runtime_log();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), a.string() + " is open in another Vantry on this machine (process " +
                                 std::to_string(::getpid()) + "); opening nothing.");

    // A later switch by the person clears the report.
    lock->release();
    const fs::path b = make_office(tmp / "b", "Bee");
    // A switch to an unknown id is refused before the real one, so the status checked next comes
    // from the successful opening of b.
    ASSERT_TRUE(app_lib::switch_office(state(), app, "nosuch").error() == "That office is not in the register.");
    ASSERT_TRUE(app_lib::open_office_at(state(), app, b.string()));
    EXPECT_TRUE(app_lib::office_status_json(state()).starts_with(R"({"state":"open")"));
    std::lock_guard l(state().elsewhere_mutex);
    EXPECT_FALSE(state().elsewhere);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, Held,
    ::testing::Values(HeldCase{"server answering 200", office::HolderKind::Server, 200, true, true},
                      HeldCase{"server answering 503", office::HolderKind::Server, 503, true, false},
                      HeldCase{"server that hangs", office::HolderKind::Server, 0, true, false},
                      HeldCase{"server that is gone", office::HolderKind::Server, -1, true, false},
                      HeldCase{"another desktop app", office::HolderKind::Desktop, 200, true, false},
                      HeldCase{"a holder before its host runs", std::nullopt, 200, false, false}));

TEST(HealthProbe, LoopbackOnlyNoProxyNoRedirect) {
    // A proxy in the environment is never asked.
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    {
        // The proxy variables point at port 1. A probe that honoured them would go there and not
        // reach this server, so a true result shows a direct connection.
        HealthServer ok(200);
        EXPECT_TRUE(app_lib::probe_holder_health(ok.port()));
    }
    {
        HealthServer target(200);
        // The target would answer 200, so following the redirect would turn the result to true.
        // The probe has to treat 302 as a failure, and the target's count of 0 shows that it never
        // went there.
        HealthServer redirect(302, "Location: http://127.0.0.1:" + std::to_string(target.port()) + "/api/health\r\n");
        EXPECT_FALSE(app_lib::probe_holder_health(redirect.port()));
        EXPECT_EQ(target.connections(), 0);
    }
    {
        HealthServer hang(0);
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(app_lib::probe_holder_health(hang.port()));
        // Bounded by the probe's own limit, not by the server.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
}

TEST_F(Office, AHolderOnAnotherMachineIsAnOrdinaryFailure) {
    const fs::path a = make_office(tmp / "a", "Aye");
    auto lock = office::acquire_office_lock(a);
    ASSERT_TRUE(lock);
    // Names that merely contain this machine's name, longer at the end or at the start, must not
    // count as this machine. The record left by the last round, with the leading X, is the one the
    // runtime meets below.
    for (std::string other : {office::machine_node_name() + ".local", "X" + office::machine_node_name()}) {
        office::LockHolder holder = lock->holder();
        holder.host = other;
        ASSERT_TRUE(office::write_lock_holder(*lock, holder));
        EXPECT_FALSE(app_lib::holder_on_this_machine(app_lib::SwitchError::held(holder), office::machine_node_name()));
    }
    auto r = app_lib::run_office_runtime(state(), app, a);
    ASSERT_TRUE(r) << r.error();
    // The data directory's office opened instead; nothing was reported.
    EXPECT_EQ(r->path, (tmp / "data").string());
    std::lock_guard l(state().elsewhere_mutex);
    EXPECT_FALSE(state().elsewhere);
}

// ---------------------------------------------------------------------------
// The guard between export and switch.

TEST_F(Office, ASwitchWaitsForARunningExport) {
    const fs::path a = make_office(tmp / "a", "Aye");
    const fs::path b = make_office(tmp / "b", "Bee");
    ASSERT_TRUE(app_lib::switch_to_office(state(), app, a, std::nullopt));
    // Held through a pointer so that the test can end the export at a chosen moment by resetting
    // it.
    auto exporting = std::make_unique<app_lib::ExportGuard>(app_lib::guard_export(state().office_guard, tmp / "out"));
    auto switched = std::async(std::launch::async, [&] { return app_lib::switch_to_office(state(), app, b, std::nullopt); });
    // The switch gets as far as taking the new office's lock (its record is
    // written then; probing the lock here would race the switch's own take).
    auto locked = [&] {
        std::error_code ec;
        // file_size returns the largest possible value when it fails, which would pass the > 0
        // test for a file that does not exist yet. The error code is therefore checked as well,
        // after the call has set it.
        return fs::file_size(b / "office.lock", ec) > 0 && !ec;
    };
    // The loop also ends when the switch returns early, so a switch that fails before taking the
    // lock makes the next check fail and does not spin forever.
    while (!locked() && switched.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(locked());
    // While the export runs, the new office's lock is already taken but the old office is still
    // served in both records. The switch waits between those two steps.
    EXPECT_EQ(served_dir(), a.string());
    EXPECT_EQ(state().host->served.current()->office_dir, a);
    EXPECT_EQ(switched.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    exporting.reset();
    auto r = switched.get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(served_dir(), b.string());
}

// ---------------------------------------------------------------------------
// The commands.

TEST_F(Office, CreateOpenAndSwitchByCommand) {
    const fs::path parent = tmp / "Documents";
    // The parent directory does not exist beforehand, so the command creates it. The spaces around
    // the name are trimmed before it becomes both the directory name and the manifest name.
    auto created = app_lib::run_command(state(), app, "create_office",
                                        json{{"parentDir", parent.string()}, {"name", "  Tenants Union "}}.dump());
    ASSERT_TRUE(created) << created.error();
    json c = json::parse(*created);
    EXPECT_EQ(c["name"], "Tenants Union");
    EXPECT_EQ(c["path"], (parent / "Tenants Union").string());
    EXPECT_EQ(office::read_office_manifest(parent / "Tenants Union")->name, "Tenants Union");
    EXPECT_EQ(reg().last_opened_id, c["id"].get<std::string>());

    struct Case {
        const char* command;
        json args;
        std::string want;
    };
    // A single hidden file is enough for the directory to count as holding files.
    app_test::write_file(tmp / "full" / ".hidden", "x");
    make_office(tmp / "unregistered", "Loose");
    // The data directory is refused as a parent even though this test opened no office there. The
    // directory named "unregistered" is recognised by its manifest, not by the register. The last
    // row fails while the arguments are read, because parentDir is a number.
    std::vector<Case> refused = {
        {"create_office", {{"parentDir", (tmp / "data").string()}, {"name", "Inner"}},
         "That location overlaps the office at " + (tmp / "data").string() + ". An office cannot hold another one."},
        {"create_office", {{"parentDir", (parent / "Tenants Union").string()}, {"name", "x"}},
         "That location overlaps the office at " + (parent / "Tenants Union").string() +
             ". An office cannot hold another one."},
        {"create_office", {{"parentDir", tmp.path().string()}, {"name", "full"}},
         (tmp / "full").string() + " already holds files. Pick a name nothing else uses."},
        {"create_office", {{"parentDir", tmp.path().string()}, {"name", "unregistered"}},
         (tmp / "unregistered").string() + " is already an office."},
        {"switch_office", {{"id", "nosuch"}}, "That office is not in the register."},
        {"open_office_at", {{"path", (parent / "Tenants Union" / "boards").string()}},
         "That location overlaps the office at " + (parent / "Tenants Union").string() +
             ". An office cannot hold another one."},
        {"create_office", {{"parentDir", 5}, {"name", "x"}},
         "invalid args `parentDir` for command `create_office`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& cs : refused) {
        auto r = app_lib::run_command(state(), app, cs.command, cs.args.dump());
        ASSERT_FALSE(r) << cs.command;
        EXPECT_EQ(r.error(), cs.want);
    }
    // None of the refusals may have disturbed the office opened at the start.
    EXPECT_EQ(served_dir(), (parent / "Tenants Union").string());

    // An empty name makes "Office"; then back to the first by its id.
    auto empty = app_lib::create_office(state(), app, (tmp / "p2").string(), "   ");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->name, "Office");
    EXPECT_EQ(empty->path, (tmp / "p2" / "Office").string());
    auto back = app_lib::run_command(state(), app, "switch_office", json{{"id", c["id"]}}.dump());
    ASSERT_TRUE(back) << back.error();
    // Switching back by id returns the same summary as the creation did, so id, name and path all
    // survive the round trip.
    EXPECT_EQ(json::parse(*back), c);
    EXPECT_TRUE(lock_free(tmp / "p2" / "Office"));

    // A registered office whose drive is gone.
    fs::rename(tmp / "p2", tmp / "p2-away");
    auto away = app_lib::switch_office(state(), app, empty->id);
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error(), (tmp / "p2" / "Office").string() +
                                " is not there. Reconnect the drive it lives on, or locate it again.");
}

TEST_F(Office, StatusAndSession) {
    EXPECT_EQ(app_lib::office_status_json(state()), R"({"state":"none"})");
    auto none = app_lib::get_host_session(state());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "The host has not started yet.");

    const fs::path a = make_office(tmp / "a", "Aye");
    auto opened = app_lib::switch_to_office(state(), app, a, std::nullopt);
    ASSERT_TRUE(opened);
    // Compared as text, so the order of the keys is checked along with their values.
    EXPECT_EQ(app_lib::office_status_json(state()),
              R"({"state":"open","id":")" + opened->id + R"(","name":"Aye","path":")" + a.string() + R"("})");
    auto s = app_lib::get_host_session(state());
    ASSERT_TRUE(s) << s.error();
    json j = json::parse(*s);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    auto served = state().host->served.current();
    // The ports come from the host's own record of what it serves, since the state asked for port
    // 0 and does not say which ports were bound.
    EXPECT_EQ(j["wsUrl"], "ws://127.0.0.1:" + std::to_string(served->board_port));
    EXPECT_EQ(j["wsPort"], served->board_port);
    EXPECT_EQ(j["httpPort"], served->http_port);
    EXPECT_EQ(j["officeId"], opened->id);
    EXPECT_EQ(j["officeName"], "Aye");
    EXPECT_TRUE(j["officeShade"].is_null());
    EXPECT_EQ(j["officePath"], a.string());
    // Parsing loses the written order, so the text itself is checked: officePath comes last and
    // wsUrl first.
    EXPECT_TRUE(s->ends_with(R"(,"officePath":")" + a.string() + R"("})")) << *s;
    EXPECT_TRUE(s->starts_with(R"({"wsUrl":)")) << *s;
}

TEST_F(Office, TheSessionWaitsForAHostThatStartsMeanwhile) {
    const fs::path a = make_office(tmp / "a", "Aye");
    // The wait the session makes, with room for a slow machine's host start.
    auto waiting = std::async(std::launch::async,
                              [&] { return app_lib::wait_for_served_office(*state().host, std::chrono::seconds(60)); });
    // The wait may begin before or after the host is up. Either way it has to return the served
    // office, so the test does not depend on which thread runs first.
    ASSERT_TRUE(app_lib::switch_to_office(state(), app, a, std::nullopt));
    auto served = waiting.get();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->office_dir, a);
}

// ---------------------------------------------------------------------------
// Exit.

TEST_F(Office, ExitStopsTheHostAndFreesTheOffice) {
    const fs::path a = make_office(tmp / "a", "Aye");
    ASSERT_TRUE(app_lib::switch_to_office(state(), app, a, std::nullopt));
    // The callback holds its own share of the promise, so the promise stays alive for as long as
    // the callback does, even if the test has already left.
    auto ended = std::make_shared<std::promise<void>>();
    auto stopped = app_lib::shutdown_on_exit(state(), [ended] { ended->set_value(); });
    ended->get_future().get();
    // The end callback and the finished stop are separate signals. The lock is checked only after
    // the second, because the callback may run before the office is released.
    stopped.wait();
    EXPECT_TRUE(lock_free(a));
    EXPECT_TRUE(fs::exists(a / "office.lock"));
    EXPECT_FALSE(served_dir());
    EXPECT_FALSE(state().host->served.current());
}

TEST_F(Office, ExitEndsWithinItsLimitWhileACommandHoldsTheOffice) {
    const fs::path a = make_office(tmp / "a", "Aye");
    ASSERT_TRUE(app_lib::switch_to_office(state(), app, a, std::nullopt));
    // Plays the part of a command still using the office. Dropping the served office needs the
    // write lock, which cannot be had while this read guard lives.
    auto reading = std::make_unique<vantry_host::AsyncRwLock::ReadGuard>(state().served.lock().read_blocking());
    auto ended = std::make_shared<std::promise<void>>();
    auto stopped = app_lib::shutdown_on_exit(state(), [ended] { ended->set_value(); }, std::chrono::milliseconds(200));
    ended->get_future().get();
    // The end came first; the office goes once the command lets go.
    EXPECT_FALSE(lock_free(a));
    // A zero wait only asks whether the stop has finished. It must still be pending, since the
    // read guard is held.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Letting go of the read guard allows the pending stop to finish, after which the office's
    // lock is free.
    reading.reset();
    stopped.wait();
    EXPECT_TRUE(lock_free(a));
}

}  // namespace

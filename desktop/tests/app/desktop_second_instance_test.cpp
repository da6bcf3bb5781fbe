// A second launch: the hand-over over the per-user socket (its directory,
// the message bound, a socket left by an app that ended) and what the first
// app does with it.
#include "app/second_instance.hpp"
#include "app_test_support.hpp"
#include "shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using vantry_desktop::shell::claim_single_instance;
using vantry_desktop::shell::Launch;

// Stands in for the app and keeps what the code under test asks of it: events in order with their
// payload text, and how often the window was raised. Title changes are dropped.
class RecordingApp final : public app_lib::AppHandle {
public:
    void emit(const std::string& event, const std::string& payload) override { events.emplace_back(event, payload); }
    void set_main_title(const std::string&) override {}
    void present_main() override { ++presents; }
    std::vector<std::pair<std::string, std::string>> events;
    int presents = 0;
};

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type and keeps the permission bits, which lets callers compare with plain octal values.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(SecondInstance, MessagesReadBackExactlyAndNothingElseReads) {
    // The lone byte 0xe9 is not valid UTF-8 and the last argument is empty. Both must survive, so
    // arguments travel as raw bytes and an empty one is not skipped.
    Launch l{{"/opt/Vantry", "--office", std::string("caf\xe9", 4), ""}, "/home/x"};
    std::string m = vantry_desktop::shell::encode_launch(l);
    // The first four bytes are the length header; decoding takes only the body behind it.
    auto back = vantry_desktop::shell::decode_launch(std::string_view(m).substr(4));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, l.args);
    EXPECT_EQ(back->cwd, l.cwd);
    std::string body = m.substr(4);
    // One byte missing, one byte too many, four bytes with nothing behind them, and no body at
    // all: a body has to be used up exactly to be accepted.
    for (std::string bad : {body.substr(0, body.size() - 1), body + "x", std::string("\xff\xff\xff\x7f", 4), std::string()}) {
        EXPECT_FALSE(vantry_desktop::shell::decode_launch(bad));
    }
}

TEST(SecondInstance, TheSecondLaunchHandsOverToTheFirst) {
    app_test::TempDir tmp;
    const fs::path dir = tmp / "run";
    auto first = claim_single_instance(dir, "a", Launch{{"Vantry"}, "/"});
    ASSERT_TRUE(first.listener) << first.error;
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(first.listener->socket_path()), 0600u);
    std::mutex m;
    std::vector<Launch> heard;
    // Must be running before the second claim, which needs an answer from it. The callback shares
    // heard with the test, hence the mutex.
    first.listener->start([&](Launch l) {
        std::lock_guard lock(m);
        heard.push_back(std::move(l));
    });

    auto second = claim_single_instance(dir, "a", Launch{{"Vantry", "--office=/x"}, "/tmp"});
    EXPECT_TRUE(second.handed_over) << second.error;
    EXPECT_FALSE(second.listener);
    {
        // Held for this block only, because the callback takes the same mutex for the later
        // launch. There is no wait before the check: a claim that reports a hand-over is expected
        // to return after the callback has run.
        std::lock_guard lock(m);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].args, (std::vector<std::string>{"Vantry", "--office=/x"}));
        EXPECT_EQ(heard[0].cwd, "/tmp");
    }
    // Another data directory is another app.
    auto other = claim_single_instance(dir, "b", Launch{{"Vantry"}, "/"});
    EXPECT_TRUE(other.listener) << other.error;

    // A message past the bound is refused unread and unanswered; the next
    // launch is heard as usual.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first.listener->socket_path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::uint32_t huge = vantry_desktop::shell::kMaxLaunchMessage + 1;
    char head[4];
    // The header is little-endian, lowest byte first: a length of 0x0102 would go out as 02 01 00
    // 00. No body follows, so the refusal has to come from the length alone.
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((huge >> (8 * i)) & 0xff);
    ASSERT_EQ(::send(fd, head, 4, MSG_NOSIGNAL), 4);
    char answer = 0;
    EXPECT_EQ(::recv(fd, &answer, 1, 0), 0);  // closed without a word
    ::close(fd);
    EXPECT_TRUE(claim_single_instance(dir, "a", Launch{{"Vantry"}, "/"}).handed_over);
    std::lock_guard lock(m);
    // The first hand-over and the one just made. The oversized message never reached the callback.
    EXPECT_EQ(heard.size(), 2u);
}

TEST(SecondInstance, ASocketLeftByAnAppThatEndedIsTakenOver) {
    app_test::TempDir tmp;
    const fs::path dir = tmp / "run";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0755));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "a.sock").c_str());
    // Binding creates the socket file and closing does not remove it. Nobody listens on it, so a
    // connect is refused, just as after an app that ended without tidying up.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    auto claim = claim_single_instance(dir, "a", Launch{{"Vantry"}, "/"});
    EXPECT_TRUE(claim.listener) << claim.error;
    // An open directory is closed to others first.
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(SecondInstance, ADirectoryThatIsNotThisUsersOwnIsRefused) {
    app_test::TempDir tmp;
    fs::create_directory(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    // The link leads to a proper directory of this user and is still refused, so the check looks
    // at the link itself and does not follow it.
    auto linked = claim_single_instance(tmp / "link", "a", Launch{{"Vantry"}, "/"});
    EXPECT_FALSE(linked.listener);
    EXPECT_FALSE(linked.handed_over);
    EXPECT_EQ(linked.error, (tmp / "link").string() + " is not a directory");
    // Giving a directory to another user takes root, so this half runs only then; otherwise the
    // test ends with the link check.
    if (::geteuid() == 0) {
        fs::create_directory(tmp / "theirs");
        ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
        auto theirs = claim_single_instance(tmp / "theirs", "a", Launch{{"Vantry"}, "/"});
        EXPECT_FALSE(theirs.listener);
        EXPECT_EQ(theirs.error, (tmp / "theirs").string() + " belongs to another user");
    }
}

TEST(SecondInstance, TheFirstAppRaisesItsWindowAndPassesTheOfficeOn) {
    app_test::TempDir tmp;
    fs::create_directory(tmp / "office");
    app_test::write_file(tmp / "file", "x");
    const std::string office = (tmp / "office").string();
    struct Case {
        std::vector<std::string> args;
        // No value means that no event may be sent, which differs from the payload "" of an empty
        // --office=.
        std::optional<std::string> payload;
    };
    // The value of --office is passed on unchecked, even if it is missing on disk, empty or starts
    // with a dash. A bare argument counts only if it is an existing directory, and the first
    // argument is the program's own name, so an office there is ignored. Payloads are JSON text,
    // hence the quotes.
    std::vector<Case> cases = {
        {{"Vantry"}, std::nullopt},
        {{"Vantry", "--office=/not/there"}, R"("/not/there")"},
        {{"Vantry", "--office="}, R"("")"},
        {{"Vantry", "--office"}, std::nullopt},
        {{"Vantry", "--office", "-x"}, R"("-x")"},
        {{"Vantry", "--later", office}, "\"" + office + "\""},
        {{"Vantry", (tmp / "file").string(), (tmp / "missing").string()}, std::nullopt},
        {{office}, std::nullopt},
        // Bytes that are no UTF-8 reach the page as U+FFFD.
        {{"Vantry", "--office", std::string("/caf\xe9", 5)}, "\"/caf\xef\xbf\xbd\""},
    };
    for (const auto& cs : cases) {
        RecordingApp app;
        app_lib::on_second_instance(app, cs.args, "/");
        EXPECT_EQ(app.presents, 1);
        if (!cs.payload) {
            EXPECT_TRUE(app.events.empty()) << cs.args.back();
            continue;
        }
        ASSERT_EQ(app.events.size(), 1u) << cs.args.back();
        EXPECT_EQ(app.events[0].first, "vantry://office-requested");
        EXPECT_EQ(app.events[0].second, *cs.payload);
    }
}

}  // namespace

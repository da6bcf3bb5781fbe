/*
 * Checks the parts of the serve command that can be called without starting a server process: its
 * intervals, the search for the web root, the texts it prints and the watch on the program file.
 * Most cases are plain calls whose results are compared exactly, since other programs read the
 * texts and the paths. The timing test changes an environment variable of the whole process and
 * clears it when done. The watch test is the one that needs a runtime, because the watch is a
 * coroutine that polls until the file changes.
 */
#include "server/serve.hpp"
#include "server/serve_host.hpp"

#include "server_test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <future>

using namespace vantry_server;
using vantry_server::test::fresh_dir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The variable is accepted as whole milliseconds with at most one leading plus sign. Anything else
// leaves the defaults in place: an empty value, a space, a unit, a minus sign, a fraction or a
// number too large to hold.
TEST(ServerServe, TestTickReplacesAllThreeIntervals) {
    struct Case {
        std::optional<std::string> value;
        // Zero is a valid tick and differs from no tick: "0" sets all three intervals to 0 ms.
        std::optional<std::chrono::milliseconds> tick;  // none: the defaults
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {"250", 250ms},  {"+250", 250ms}, {"0", 0ms},
        {"", std::nullopt},           {" 250", std::nullopt}, {"250ms", std::nullopt},
        {"-1", std::nullopt},         {"1.5", std::nullopt},  {"99999999999999999999", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case sets or clears the variable itself, so nothing carries over from the case
        // before.
        if (c.value) ::setenv(kTestTickVariable, c.value->c_str(), 1);
        else ::unsetenv(kTestTickVariable);
        auto t = read_serve_timings();
        std::string label = c.value ? *c.value : "(unset)";
        if (c.tick) {
            EXPECT_EQ(t.lock_retry, *c.tick) << label;
            EXPECT_EQ(t.extend_every, *c.tick) << label;
            EXPECT_EQ(t.exe_check, *c.tick) << label;
        } else {
            EXPECT_EQ(t.lock_retry, 2s) << label;
            EXPECT_EQ(t.extend_every, 30s) << label;
            EXPECT_EQ(t.exe_check, 60s) << label;
        }
    }
    ::unsetenv(kTestTickVariable);
}

// The candidates are created from the least to the most preferred. Each new one must win although
// the earlier ones still exist: first lib/Vantry/vantry-web, then Resources/vantry-web, then
// share/vantry-server/web.
TEST(ServerServe, FindWebRoot) {
    auto root = fresh_dir("webroot");
    fs::create_directories(root / "prefix" / "bin");
    // The candidates lie in the parent of the program's bin directory, so an empty file in the
    // right place is enough to stand for the program.
    auto program = root / "prefix" / "bin" / "vantry-server";
    std::ofstream(program) << "";

    // Nothing beside the program.
    auto none = find_web_root(std::nullopt, program);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "No web root found. Pass --web-root.");
    EXPECT_EQ(none.error().status, 78);
    // If the program's own path is unknown there is nowhere to look, which is an error as well.
    EXPECT_FALSE(find_web_root(std::nullopt, std::nullopt).has_value());

    // The first candidate wins, in its canonical form.
    fs::create_directories(root / "prefix" / "lib" / "Vantry" / "vantry-web");
    auto lib = find_web_root(std::nullopt, program);
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ(*lib, fs::canonical(root / "prefix" / "lib" / "Vantry" / "vantry-web"));
    fs::create_directories(root / "prefix" / "Resources" / "vantry-web");
    EXPECT_EQ(*find_web_root(std::nullopt, program), fs::canonical(root / "prefix" / "Resources" / "vantry-web"));
    fs::create_directories(root / "prefix" / "share" / "vantry-server" / "web");
    EXPECT_EQ(*find_web_root(std::nullopt, program),
              fs::canonical(root / "prefix" / "share" / "vantry-server" / "web"));

    // --web-root: a directory or a link to one, used as given; anything else refused.
    auto given = find_web_root(root / "prefix" / "." / "Resources" / "vantry-web", program);
    ASSERT_TRUE(given.has_value());
    // Paths compare element by element, so the "." must still be there. A result in canonical form
    // would not be equal.
    EXPECT_EQ(*given, root / "prefix" / "." / "Resources" / "vantry-web");
    fs::create_directory_symlink(root / "prefix" / "Resources" / "vantry-web", root / "link");
    // The link itself comes back, not the directory it leads to.
    EXPECT_EQ(*find_web_root(root / "link", program), root / "link");
    // One path is a regular file, the other does not exist; both get the same message and status.
    for (auto bad : {program, root / "missing"}) {
        auto r = find_web_root(bad, program);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "--web-root " + bad.string() + " is not a directory.");
        EXPECT_EQ(r.error().status, 78);
    }
    fs::remove_all(root);
}

// With no holder known the text stays general. A holder whose kind was not set reads the same as a
// desktop one; the server kind alone changes the wording.
TEST(ServerServe, WaitingText) {
    EXPECT_EQ(waiting_text(std::nullopt), "Waiting for this office: another Vantry has it open.");
    vantry_host::office::LockHolder h;
    h.pid = 7;
    h.host = "box";
    EXPECT_EQ(waiting_text(h), "Waiting for this office: open in Vantry (process 7 on box).");
    h.kind = vantry_host::office::HolderKind::Desktop;
    EXPECT_EQ(waiting_text(h), "Waiting for this office: open in Vantry (process 7 on box).");
    h.kind = vantry_host::office::HolderKind::Server;
    EXPECT_EQ(waiting_text(h), "Waiting for this office: served by Vantry Server (process 7 on box).");
}

// Comparing the whole string pins the order of the keys, which is not alphabetical. The byte 0xff
// is not valid UTF-8 and becomes the replacement character, while the valid é is kept and the
// quotes are escaped.
TEST(ServerServe, ReadyJsonKeysInOrderAndLossyText) {
    auto j = ready_json(3883, 8080, fs::path("/srv/\xff" "office"), "abc123", "Caf\xc3\xa9 \"Nord\"");
    EXPECT_EQ(j, "{\"httpPort\":3883,\"wsPort\":8080,\"wsUrl\":\"ws://127.0.0.1:8080\",\"dataDir\":\"/srv/\xef\xbf\xbd"
                 "office\",\"officeId\":\"abc123\",\"officeName\":\"Caf\xc3\xa9 \\\"Nord\\\"\"}");
}

TEST(ServerServe, ProgramFileWatch) {
    auto root = fresh_dir("watch");
    auto file = root / "prog";
    std::ofstream(file) << "v1";
    auto id = read_program_identity(file);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size, 2u);
    // Reading an untouched file twice must give equal identities, or the watch would report a
    // change that never happened.
    EXPECT_EQ(read_program_identity(file), id);
    EXPECT_FALSE(read_program_identity(root / "missing").has_value());
    EXPECT_TRUE(running_program_path().has_value());

    vantry_host::Runtime rt(2, 1);
    std::promise<void> changed;
    // The identity and the promise are passed as parameters and not captured: parameters live in
    // the coroutine's frame, while captures would go with the lambda at the end of this statement.
    // The promise is a reference, so it must outlive the task.
    vantry_host::spawn_task(rt.executor(), [](ProgramIdentity i, std::promise<void>& p) -> vantry_host::Task<void> {
        co_await watch_program_file(i, 10ms);
        p.set_value();
    }(*id, changed));
    auto fut = changed.get_future();
    // A deleted file is not a change; a new file in its place is.
    fs::remove(file);
    // 100 ms is about ten polls at 10 ms, enough for a deleted file to be noticed if it counted as
    // a change.
    EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
    // The new content is 12 bytes against 2, so the size differs even where file times are coarse.
    std::ofstream(file) << "v2 is longer";
    EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
    rt.shutdown();
    fs::remove_all(root);
}

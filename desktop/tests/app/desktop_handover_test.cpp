// `Vantry serve ...` with a stand-in for vantry-server beside a copy of
// Vantry: what the server receives, and the 78 and 1 ends.
#include "app/handover.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program args...` and collects its output and exit status.
Outcome run(const fs::path& program, const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and run() has to
    // return an Outcome.
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // No window may open from here, and nothing is written to a real home.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("HOME", program.parent_path().c_str(), 1);
        // execv takes mutable pointers ended by a null one. The strings behind them are owned by p
        // and copies, which are complete before a pointer is taken and live until the call.
        std::vector<char*> argv;
        std::string p = program.string();
        argv.push_back(p.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(p.c_str(), argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stream buffers
        // inherited from the test process, which would otherwise run or be flushed a second time
        // here.
        _exit(127);
    }
    // While the parent holds a write end, read never reports the end of the data and drain would
    // hang.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome o;
    auto drain = [](int fd, std::string& into) {
        std::array<char, 4096> buf;
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) into.append(buf.data(), std::size_t(n));
        close(fd);
    };
    // Reading comes before waitpid, since a child blocked on a full pipe would not exit.
    drain(out_pipe[0], o.out);
    drain(err_pipe[0], o.err);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal gets 128 plus the signal number, such as 139 for signal 11, so a
    // crash cannot pass for 1, 42 or 78.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
}

class Handover : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs apart; a leftover directory of the
        // same name is cleared first.
        dir_ = fs::path(VANTRY_TEST_TMP) / ("handover-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        exe_ = dir_ / "Vantry";
        // A hard link keeps this directory as the executable's own; a copy where it cannot.
        std::error_code ec;
        fs::create_hard_link(VANTRY_EXE, exe_, ec);
        if (ec) fs::copy_file(VANTRY_EXE, exe_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path exe_;
};

}  // namespace

// The second element of argv alone decides, compared byte for byte: case, a trailing space or
// leading dashes make it something else, and a later "serve" does not count. The server path is
// the executable's path with its file name replaced, so an empty path leaves the bare name.
TEST(HandoverChoice, OnlyAFirstArgumentOfExactlyServe) {
    auto is = [](std::vector<const char*> argv) { return app_lib::is_serve_handover(int(argv.size()), argv.data()); };
    EXPECT_TRUE(is({"Vantry", "serve"}));
    EXPECT_TRUE(is({"Vantry", "serve", "--office", "/x"}));
    EXPECT_FALSE(is({"Vantry"}));
    EXPECT_FALSE(is({"Vantry", "Serve"}));
    EXPECT_FALSE(is({"Vantry", "--serve"}));
    EXPECT_FALSE(is({"Vantry", "serve "}));
    EXPECT_FALSE(is({"Vantry", "--office", "/x", "serve"}));
    EXPECT_EQ(app_lib::server_path_beside("/opt/v/Vantry"), fs::path("/opt/v/vantry-server"));
    EXPECT_EQ(app_lib::server_path_beside(""), fs::path("vantry-server"));
}

TEST_F(Handover, PassesEveryArgumentOnUnchanged) {
    fs::copy_file(VANTRY_PRINT_ARGS, dir_ / "vantry-server");
    const fs::path server = dir_ / "vantry-server";
    Outcome alone = run(exe_, {"serve"});
    EXPECT_EQ(alone.status, 42) << alone.err;
    EXPECT_EQ(alone.out, std::to_string(server.string().size()) + ":" + server.string() + "\n");

    Outcome some = run(exe_, {"serve", "--office", "/tmp/an office", "", "--wait", "serve"});
    EXPECT_EQ(some.status, 42) << some.err;
    std::string want = std::to_string(server.string().size()) + ":" + server.string() + "\n" +
                       "8:--office\n14:/tmp/an office\n0:\n6:--wait\n5:serve\n";
    EXPECT_EQ(some.out, want);
}

TEST_F(Handover, FollowsASymbolicLinkToAFile) {
    fs::copy_file(VANTRY_PRINT_ARGS, dir_ / "real-server");
    fs::create_symlink(dir_ / "real-server", dir_ / "vantry-server");
    Outcome o = run(exe_, {"serve", "x"});
    EXPECT_EQ(o.status, 42) << o.err;
    EXPECT_NE(o.out.find("1:x\n"), std::string::npos);
}

TEST_F(Handover, NoServerBesideIs78) {
    const std::string message = "No vantry-server beside " + exe_.string() +
                                ". Vantry.app carries one; in a source tree, build it with: "
                                "cmake --build build --target vantry-server\n";
    Outcome missing = run(exe_, {"serve"});
    EXPECT_EQ(missing.status, 78);
    EXPECT_EQ(missing.err, message);
    EXPECT_EQ(missing.out, "");

    // Something of that name is there now, but a directory counts as no server, with the same
    // message.
    fs::create_directory(dir_ / "vantry-server");
    Outcome directory = run(exe_, {"serve"});
    EXPECT_EQ(directory.status, 78);
    EXPECT_EQ(directory.err, message);
    fs::remove(dir_ / "vantry-server");

    fs::create_directory(dir_ / "elsewhere");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "vantry-server");
    Outcome to_dir = run(exe_, {"serve"});
    EXPECT_EQ(to_dir.status, 78);
    // Removing a symbolic link removes the link and not its target, which frees the name for the
    // next case.
    fs::remove(dir_ / "vantry-server");

    fs::create_symlink(dir_ / "gone", dir_ / "vantry-server");
    Outcome broken = run(exe_, {"serve"});
    EXPECT_EQ(broken.status, 78);
    EXPECT_EQ(broken.err, message);
}

TEST_F(Handover, AServerThatCannotStartIs1) {
    const fs::path server = dir_ / "vantry-server";
    fs::copy_file(VANTRY_PRINT_ARGS, server);
    // A regular file is found, so the 78 end does not apply; without an execute bit the start
    // itself fails.
    fs::permissions(server, fs::perms::owner_read | fs::perms::group_read);
    Outcome o = run(exe_, {"serve"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Cannot start " + server.string() + ": Permission denied\n");

    fs::remove(server);
    // The temporary stream closes at the end of the statement, so the text is written out and no
    // writer holds the file when it is executed.
    std::ofstream(server) << "not a program\n";
    fs::permissions(server, fs::perms::owner_all);
    Outcome garbage = run(exe_, {"serve"});
    EXPECT_EQ(garbage.status, 1);
    EXPECT_EQ(garbage.err, "Cannot start " + server.string() + ": Exec format error\n");
}

TEST_F(Handover, OtherArgumentsRunTheApp) {
    // Without a display the app cannot open its window, which shows that it
    // took the app's road and not the hand-over.
    fs::copy_file(VANTRY_PRINT_ARGS, dir_ / "vantry-server");
    Outcome o = run(exe_, {"--office", "/x", "serve"});
    EXPECT_NE(o.status, 42);
    EXPECT_EQ(o.out.find("vantry-server"), std::string::npos);
}

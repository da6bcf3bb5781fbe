// The built vantry-server's command line, run as a process.
#include "server_process_util.hpp"

#include <gtest/gtest.h>

using namespace vantry_server::test;

// Runs the server binary with one argument list at a time and checks its exit status and output
// streams. Help or version text that was asked for goes to stdout; a rejected command line ends
// with status 2, leaves stdout empty and explains itself on stderr.
TEST(ServerProcessCli, HelpAndVersionOnStdout) {
    auto v = run_server({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "vantry-server 1.7.1\n");
    EXPECT_EQ(v.err, "");
    auto v2 = run_server({"-V"});
    EXPECT_EQ(v2.out, "vantry-server 1.7.1\n");

    // The first list spells out its type so that the element type of the range can be deduced; the
    // bare lists after it then convert to that type.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"serve", "--help"},
                                          {"office", "rename", "--help"}, {"service", "install", "-h"}}) {
        auto h = run_server(args);
        EXPECT_EQ(h.status, 0) << args[0];
        EXPECT_NE(h.out.find("Usage:"), std::string::npos) << h.out;
        EXPECT_EQ(h.err, "");
    }
    auto h = run_server({"--help"});
    EXPECT_NE(h.out.find("Serve one Vantry office to the local network, with no window."), std::string::npos);
    EXPECT_NE(h.out.find("--backup-keep N"), std::string::npos);
}

TEST(ServerProcessCli, UsageErrorsExitTwoWithTheMessageOnStderr) {
    struct Case {
        std::vector<std::string> args;
        std::string in_stderr;
    };
    // A port of 65536 is one past the largest 16-bit value, 65535. A command group given alone,
    // such as office, counts as a usage error too: its help text goes to stderr with status 2.
    const std::vector<Case> cases = {
        {{"help"}, "help"},
        {{"--office", "/x", "serve"}, "serve"},
        {{"office", "--version"}, "--version"},
        {{"--http-port", "65536"}, "--http-port"},
        {{"--ws-port", "-1"}, "--ws-port"},
        {{"--backup-keep", "0"}, "--backup-keep"},
        {{"--create", "--create"}, "--create"},
        {{"office", "rename"}, "NAME"},
        {{"--backup-every", "90"}, "90 needs a unit: s, m, h or d."},
        {{"--backup-every", "0h"}, "A backup interval is longer than zero."},
        {{"--backup-every", "+1h"}, "+1h is not a whole number and a unit."},
        {{"--backup-every", "2H"}, "2H: the unit is s, m, h or d."},
        {{"serve", "--backup-format", "MD"}, "unknown export format: MD"},
        {{"--no-such-option"}, "--no-such-option"},
        {{"office"}, "Give an office a new name"},
        {{"service"}, "Stop the service and start it again"},
    };
    for (const auto& c : cases) {
        auto r = run_server(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

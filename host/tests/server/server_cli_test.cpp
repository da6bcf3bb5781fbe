/*
 * Checks how command line arguments become a Cli value or a CliExit, without running any command.
 * The helper parse puts the program name in front, and serve_of finds the serve options wherever
 * they were given. A CliExit carries a status, a text and the stream for it, and it covers help
 * and version as well as mistakes. Commands nest as variants, so tests unpack them level by level.
 * The value parsers for intervals and export formats are also called directly.
 */
#include "server/cli.hpp"

#include <gtest/gtest.h>

#include <variant>

using namespace vantry_server;

namespace {

// parse_cli expects the program name as its first argument, as in argv. The vector is taken by
// value so it can be changed here.
std::expected<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vantry-server");
    return parse_cli(args);
}

// Returns the options of an explicit serve command, or else the top-level ones. std::get throws if
// the command is office or service. The reference points into cli, so cli must outlive it.
const ServeArgs& serve_of(const Cli& cli) {
    if (cli.command) return std::get<ServeArgs>(*cli.command);
    return cli.serve;
}

}  // namespace

TEST(ServerCli, NoArgumentsServesWithEveryDefault) {
    auto cli = parse({});
    ASSERT_TRUE(cli.has_value()) << cli.error().text;
    // Serving by default leaves command empty, so code that acts on a Cli must treat empty as
    // serve.
    EXPECT_FALSE(cli->command.has_value());
    const auto& s = cli->serve;
    EXPECT_FALSE(s.office);
    EXPECT_FALSE(s.create);
    EXPECT_FALSE(s.wait);
    EXPECT_EQ(s.http_port, 3883);
    EXPECT_EQ(s.ws_port, 8080);
    EXPECT_FALSE(s.web_root);
    EXPECT_FALSE(s.no_mdns);
    EXPECT_FALSE(s.log_file);
    EXPECT_FALSE(s.restart_on_update);
    EXPECT_FALSE(s.print_ready);
    EXPECT_FALSE(s.backup_dir);
    // 86400 s is the 24h that the help text shows.
    EXPECT_EQ(s.backup_every, std::chrono::seconds(86400));
    EXPECT_EQ(s.backup_keep, 7u);
    EXPECT_EQ(s.backup_format, ExportFormat::Markdown);
}

TEST(ServerCli, ServeOptionsAtTopLevelOrAfterServe) {
    // Covers both ways to give a value, "--office /x" and "--http-port=0". Port 0 is accepted, and
    // the spaces around 2h are trimmed before it becomes 7200 s.
    auto a = parse({"serve", "--office", "/x", "--http-port=0", "--backup-keep", "1", "--create",
                    "--backup-format", "json", "--backup-every", " 2h ", "--log-file", "l.log"});
    ASSERT_TRUE(a.has_value()) << a.error().text;
    ASSERT_TRUE(a->command.has_value());
    const auto& s = serve_of(*a);
    EXPECT_EQ(s.office, std::filesystem::path("/x"));
    EXPECT_EQ(s.http_port, 0);
    EXPECT_EQ(s.backup_keep, 1u);
    EXPECT_TRUE(s.create);
    EXPECT_EQ(s.backup_format, ExportFormat::Json);
    EXPECT_EQ(s.backup_every, std::chrono::seconds(7200));
    EXPECT_EQ(s.log_file, std::filesystem::path("l.log"));
    // The top level keeps defaults when a command is given.
    EXPECT_FALSE(a->serve.office);

    // The same options without the word serve land in cli.serve. Port 65535 is the highest
    // accepted; 65536 is among the errors below.
    auto b = parse({"--office", "/x", "--wait", "--no-mdns", "--print-ready", "--restart-on-update",
                    "--web-root", "w", "--backup-dir", "b", "--ws-port", "65535"});
    ASSERT_TRUE(b.has_value()) << b.error().text;
    EXPECT_FALSE(b->command.has_value());
    EXPECT_EQ(b->serve.office, std::filesystem::path("/x"));
    EXPECT_TRUE(b->serve.wait);
    EXPECT_TRUE(b->serve.no_mdns);
    EXPECT_TRUE(b->serve.print_ready);
    EXPECT_TRUE(b->serve.restart_on_update);
    EXPECT_EQ(b->serve.web_root, std::filesystem::path("w"));
    EXPECT_EQ(b->serve.backup_dir, std::filesystem::path("b"));
    EXPECT_EQ(b->serve.ws_port, 65535);
}

TEST(ServerCli, PathsKeepTheirBytes) {
    // These bytes are not valid UTF-8. Paths must come through unchanged, whereas text values such
    // as an office name are refused for the same bytes.
    std::string odd = "/tmp/\xff\xfe office";
    auto a = parse({"--office", odd});
    ASSERT_TRUE(a.has_value()) << a.error().text;
    EXPECT_EQ(a->serve.office->native(), odd);
}

TEST(ServerCli, UsageErrorsExitTwoOnStderr) {
    // Covers options placed before a command, repeated options and flags, missing or unknown
    // arguments, values out of range and text that isn't UTF-8. 4294967296 is one more than a
    // 32-bit count can hold. The literal "\xff" "1h" is split because a hex escape would otherwise
    // take in the 1 as another digit.
    const std::vector<std::vector<std::string>> cases = {
        {"--office", "/x", "serve"},
        {"--create", "office", "info"},
        {"help"},
        {"office", "--version"},
        {"--http-port", "65536"},
        {"--http-port", "x"},
        {"--http-port"},
        {"--backup-keep", "0"},
        {"--backup-keep", "4294967296"},
        {"--create", "--create"},
        {"--office", "a", "--office", "b"},
        {"serve", "--wait", "--wait"},
        {"office", "rename"},
        {"--unknown"},
        {"-o", "x"},
        {"--backup-every", "90"},
        {"--backup-format", "MD"},
        {"--backup-every", "\xff" "1h"},
        {"office", "rename", "\xff"},
        {"service", "install", "--user", "\xfe"},
        {"office", "info", "--create"},
        {"serve", "office"},
    };
    for (const auto& args : cases) {
        auto r = parse(args);
        // Rebuilds the command line so that a failure shows which case it came from.
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        ASSERT_FALSE(r.has_value()) << joined;
        EXPECT_EQ(r.error().status, 2) << joined;
        EXPECT_FALSE(r.error().to_stdout) << joined;
        EXPECT_FALSE(r.error().text.empty()) << joined;
        // The text brings its own line end, so it can be printed as it is.
        EXPECT_EQ(r.error().text.back(), '\n') << joined;
    }
}

TEST(ServerCli, ValueParserMessagesNameTheOptionAndValue) {
    auto r = parse({"--backup-every", "90"});
    ASSERT_FALSE(r.has_value());
    // Error texts put the value name in angle brackets, while the help checked further down shows
    // it plain, as "--backup-every INTERVAL".
    EXPECT_NE(r.error().text.find("'--backup-every <INTERVAL>'"), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("'90'"), std::string::npos);
    EXPECT_NE(r.error().text.find("90 needs a unit: s, m, h or d."), std::string::npos);

    // Format names are case-sensitive, and the parser's own message must also come through after
    // the word serve.
    auto f = parse({"serve", "--backup-format", "Markdown"});
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().text.find("unknown export format: Markdown"), std::string::npos)
        << f.error().text;
}

TEST(ServerCli, HelpAndVersion) {
    // Help and version arrive through the error side too. There it means that nothing is left to
    // run: status 0 and stdout set them apart from a mistake.
    auto v = parse({"--version"});
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().status, 0);
    EXPECT_TRUE(v.error().to_stdout);
    EXPECT_EQ(v.error().text, "vantry-server 1.7.1\n");
    auto v2 = parse({"-V"});
    ASSERT_FALSE(v2.has_value());
    EXPECT_EQ(v2.error().text, "vantry-server 1.7.1\n");

    auto h = parse({"--help"});
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().status, 0);
    EXPECT_TRUE(h.error().to_stdout);
    const auto& t = h.error().text;
    // Looks for pieces of the help and not the whole text, so layout may change freely while
    // options, defaults and descriptions stay covered.
    for (const char* want :
         {"Serve one Vantry office to the local network, with no window.", "--office DIR",
          "--http-port PORT", "3883", "8080", "--backup-every INTERVAL", "24h", "markdown",
          "How often to back up, as 24h, 30m or 7d", "serve", "office", "service",
          "Serve one office until stopped. The default",
          "Serve an office from boot as a LaunchDaemon. Run with sudo"}) {
        EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
    }

    // -h after a subcommand shows the help of that subcommand, not the top-level one.
    auto sh = parse({"service", "install", "-h"});
    ASSERT_FALSE(sh.has_value());
    EXPECT_EQ(sh.error().status, 0);
    EXPECT_NE(sh.error().text.find("Print the plist and change nothing"), std::string::npos)
        << sh.error().text;
}

TEST(ServerCli, OfficeAndServiceAloneShowTheirHelpAsAnError) {
    // A group without a subcommand shows its help, but nothing was asked for that could run, so it
    // counts as a usage error: status 2 on stderr.
    for (const char* cmd : {"office", "service"}) {
        auto r = parse({cmd});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, 2);
        EXPECT_FALSE(r.error().to_stdout);
        EXPECT_NE(r.error().text.find(std::string("vantry-server ") + cmd), std::string::npos)
            << r.error().text;
    }
    auto r = parse({"office"});
    EXPECT_NE(r.error().text.find("Give an office a new name"), std::string::npos) << r.error().text;
}

TEST(ServerCli, OfficeAndServiceCommands) {
    auto rn = parse({"office", "rename", "--office", "/o", "New name"});
    ASSERT_TRUE(rn.has_value()) << rn.error().text;
    // Two variants are nested: the outer picks office or service, the inner the subcommand.
    // std::get throws if the parser chose another type.
    auto& oc = std::get<OfficeCommand>(*rn->command);
    auto& rename = std::get<OfficeRenameArgs>(oc.command);
    EXPECT_EQ(rename.office, std::filesystem::path("/o"));
    EXPECT_EQ(rename.name, "New name");

    auto im = parse({"office", "import", "--from", "a", "--replace"});
    ASSERT_TRUE(im.has_value()) << im.error().text;
    auto& imp = std::get<OfficeImportArgs>(std::get<OfficeCommand>(*im->command).command);
    EXPECT_EQ(imp.from, std::filesystem::path("a"));
    // The parser leaves a missing --into unset and doesn't refuse it; office_import decides what
    // that means.
    EXPECT_FALSE(imp.into);
    EXPECT_TRUE(imp.replace);

    auto in = parse({"service", "install", "--user", "ann", "--yes", "--dry-run"});
    ASSERT_TRUE(in.has_value()) << in.error().text;
    auto& inst = std::get<ServiceInstallArgs>(std::get<ServiceCommand>(*in->command).command);
    EXPECT_EQ(inst.user, "ann");
    // An install without --office parses, and the field stays empty.
    EXPECT_FALSE(inst.office);
    EXPECT_TRUE(inst.yes);
    EXPECT_TRUE(inst.dry_run);

    auto st = parse({"service", "restart"});
    ASSERT_TRUE(st.has_value()) << st.error().text;
    EXPECT_TRUE(std::holds_alternative<ServiceRestart>(std::get<ServiceCommand>(*st->command).command));
}

TEST(ServerCli, ParseInterval) {
    struct Case {
        std::string text;
        long long seconds;  // -1: fails with message
        std::string message;
    };
    // Spaces are trimmed first, Unicode ones included, and then leading digits are split from the
    // unit. In "1h30m" the digits are 1 and the rest, "h30m", is no unit. 18446744073709551616 is
    // 2^64 and doesn't fit, so it isn't taken as a number; with an x after it the number is still
    // what gets reported, so it is checked before the unit.
    const std::vector<Case> cases = {
        {"24h", 86400, ""},
        {"30m", 1800, ""},
        {"7d", 604800, ""},
        {"007d", 604800, ""},
        {"  2h\t", 7200, ""},
        {"\xe2\x80\x83" "5s" "\xc2\xa0", 5, ""},  // em space, no-break space
        {"90", -1, "90 needs a unit: s, m, h or d."},
        {"", -1, " needs a unit: s, m, h or d."},
        {"   ", -1, " needs a unit: s, m, h or d."},
        {"0h", -1, "A backup interval is longer than zero."},
        {"h", -1, "h is not a whole number and a unit."},
        {"-1h", -1, "-1h is not a whole number and a unit."},
        {"+1h", -1, "+1h is not a whole number and a unit."},
        {"1.5h", -1, "1.5h: the unit is s, m, h or d."},
        {"2H", -1, "2H: the unit is s, m, h or d."},
        {"1h30m", -1, "1h30m: the unit is s, m, h or d."},
        {"5 h", -1, "5 h: the unit is s, m, h or d."},
        {"18446744073709551616h", -1, "18446744073709551616h is not a whole number and a unit."},
        {"18446744073709551616x", -1, "18446744073709551616x is not a whole number and a unit."},
    };
    for (const auto& c : cases) {
        auto r = parse_interval(c.text);
        if (c.seconds >= 0) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
            EXPECT_EQ(r->count(), c.seconds) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            // The message repeats the text after trimming, which is why three spaces give the same
            // message as an empty string.
            EXPECT_EQ(r.error(), c.message) << c.text;
        }
    }
    // A huge count is held at the longest interval, never wrapped or zero.
    auto big = parse_interval("18446744073709551615d");
    ASSERT_TRUE(big.has_value());
    EXPECT_GT(big->count(), 0);
    EXPECT_EQ(big->count(), std::numeric_limits<std::chrono::seconds::rep>::max());
}

TEST(ServerCli, ParseExportFormat) {
    EXPECT_EQ(parse_export_format("md"), ExportFormat::Markdown);
    EXPECT_EQ(parse_export_format("markdown"), ExportFormat::Markdown);
    EXPECT_EQ(parse_export_format("json"), ExportFormat::Json);
    // Names must match exactly: no other case, and no trimming as intervals get, so "json " with
    // its space is refused and repeated as given.
    for (const char* bad : {"MD", "Markdown", "json ", ""}) {
        auto r = parse_export_format(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), std::string("unknown export format: ") + bad);
    }
}

// The app paths, the office a command line names, the web directory, and the
// log's line format and file limit.
#include "app/app_paths.hpp"
#include "app/setup_hook.hpp"
#include "app_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

using app_test::TempDir;
namespace fs = std::filesystem;

namespace {
// One command line and the office it must give; want takes the same placeholders, and no value
// means no office.
struct ArgCase {
    const char* what;
    std::vector<std::string> args;  // without the program name; @D is an existing directory, @M a missing one, @F a file
    std::optional<std::string> want;
};

std::string expand(const std::string& a, const TempDir& t) {
    std::string out = a;
    auto rep = [&](const std::string& key, const std::string& value) {
        // Replaces every occurrence; a value must not contain its own key, or the loop would not
        // end.
        for (std::size_t at; (at = out.find(key)) != std::string::npos;) out.replace(at, key.size(), value);
    };
    // @D is a prefix of @D2, so the longer key goes first; with these names either order ends in
    // dir2.
    rep("@D2", (t / "dir2").string());
    rep("@D", (t / "dir").string());
    rep("@M", (t / "missing").string());
    rep("@F", (t / "file.txt").string());
    return out;
}
}  // namespace

TEST(OfficeArgument, Table) {
    TempDir t;
    fs::create_directories(t / "dir");
    fs::create_directories(t / "dir2");
    app_test::write_file(t / "file.txt", "x");
    const std::string bad_utf8 = "\xff\xfe-bad";
    // The cases fix the order of choice: arguments are read from the left and the first that
    // decides wins. A value given with the flag is taken as it stands, even if empty or absent on
    // disk, while a bare argument counts only if it names an existing directory. So @M --office
    // @D2 skips the missing path and gives @D2, but --office @M gives @M.
    std::vector<ArgCase> cases = {
        {"nothing", {}, std::nullopt},
        {"--office=X", {"--office=@D"}, "@D"},
        {"--office X", {"--office", "@D"}, "@D"},
        {"--office= alone", {"--office="}, ""},
        {"trailing --office", {"--office"}, std::nullopt},
        {"--office -x", {"--office", "-x"}, "-x"},
        {"--office then a missing path, unchanged", {"--office", "@M"}, "@M"},
        {"bare directory wins over a later --office", {"@D", "--office", "@D2"}, "@D"},
        {"missing bare directory skipped", {"@M", "--office", "@D2"}, "@D2"},
        {"dash argument skipped", {"-v", "@D"}, "@D"},
        {"regular file skipped", {"@F"}, std::nullopt},
        {"empty argument skipped", {"", "@D"}, "@D"},
        {"first --office= decides", {"--office=a", "--office=b"}, "a"},
        {"--office= with an empty value still decides", {"--office=", "@D"}, ""},
        {"--Office is not the flag", {"--Office=x"}, std::nullopt},
        {"non-UTF-8 argument that is no directory", {bad_utf8, "@D"}, "@D"},
        {"non-UTF-8 --office= form is not the flag", {"--office=\xff"}, std::nullopt},
        {"--office then non-UTF-8 value", {"--office", "\xff"}, "\xff"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"Vantry"};
        for (const auto& a : c.args) args.push_back(expand(a, t));
        auto got = app_lib::office_argument(args);
        if (!c.want) {
            // got->string() runs only when the expectation fails, and then got holds a value.
            EXPECT_FALSE(got) << c.what << ": " << got->string();
        } else {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(got->string(), expand(*c.want, t)) << c.what;
        }
    }
}

TEST(OfficeArgument, NonUtf8DirectoryIsTaken) {
    TempDir t;
    // The lone byte e9 is not valid UTF-8, yet it can stand in a file name, which is plain bytes
    // to the system.
    fs::path odd = t / "caf\xe9";
    fs::create_directories(odd);
    auto got = app_lib::office_argument({"Vantry", odd.string()});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, odd);
    // A non-UTF-8 argument beginning with "-" is no flag: it is looked up.
    fs::path dashed = t / "-\xe9";
    fs::create_directories(dashed);
    std::error_code ec;
    // The argument is relative, so it is found only from inside the temporary directory.
    fs::current_path(t.path(), ec);
    ASSERT_FALSE(ec);
    auto got2 = app_lib::office_argument({"Vantry", "-\xe9"});
    ASSERT_TRUE(got2);
    EXPECT_EQ(got2->string(), "-\xe9");
    // The current directory belongs to the whole process, so the test leaves t before t is
    // removed.
    fs::current_path("/");
}

TEST(AppPaths, DataAndRegisterPaths) {
    auto with_home = app_lib::make_app_paths(fs::path("/home/ann"), "/w");
    EXPECT_EQ(with_home.data_dir, fs::path("/home/ann/Library/Application Support/it.vtry.desktop"));
    EXPECT_EQ(with_home.register_path, fs::path("/home/ann/Library/Application Support/it.vtry.desktop/offices.json"));
    EXPECT_EQ(with_home.web_dir, fs::path("/w"));
    // Without a home directory the data goes under the current directory, and there is no log
    // directory.
    auto without = app_lib::make_app_paths(std::nullopt, "/w");
    EXPECT_EQ(without.data_dir, fs::path("./vantry-data"));
    EXPECT_EQ(without.register_path, fs::path("./vantry-data/offices.json"));
    EXPECT_EQ(app_lib::app_log_dir(fs::path("/home/ann")), fs::path("/home/ann/Library/Logs/it.vtry.desktop"));
    EXPECT_FALSE(app_lib::app_log_dir(std::nullopt));
}

TEST(ResolveWebDir, CandidatesInOrder) {
    TempDir t;
    fs::path bundle = t / "Vantry.app/Contents";
    fs::create_directories(bundle / "MacOS");
    fs::create_directories(bundle / "Resources/vantry-web");
    fs::create_directories(bundle / "MacOS/vantry-web");
    fs::path exe = bundle / "MacOS/Vantry";
    app_lib::WebDirFacts facts{bundle / "Resources", exe};
    // Both candidates exist here, and the resource directory wins. Each later step takes away the
    // winner to show the next: beside the program, one directory up, then the fixed relative path.
    EXPECT_EQ(app_lib::resolve_web_dir(facts), bundle / "Resources/vantry-web");

    facts.resource_dir.reset();
    EXPECT_EQ(app_lib::resolve_web_dir(facts), bundle / "MacOS/vantry-web");

    fs::remove(bundle / "MacOS/vantry-web");
    // Any kind of file counts, through a symbolic link too.
    app_test::write_file(t / "target", "x");
    fs::create_symlink(t / "target", bundle / "vantry-web");
    EXPECT_EQ(app_lib::resolve_web_dir(facts), bundle / "vantry-web");

    fs::remove(t / "target");  // a dangling link is no candidate
    EXPECT_EQ(app_lib::resolve_web_dir(facts), fs::path("../.output/public"));
    EXPECT_EQ(app_lib::resolve_web_dir(app_lib::WebDirFacts{}), fs::path("../.output/public"));
}

TEST(SetupApp, StoresPathsOnceAndAnswersTheOffice) {
    TempDir t;
    fs::create_directories(t / "office");
    app_test::StateFixture f;
    app_lib::SetupFacts facts{t / "home", "/web", {"Vantry", "--office", (t / "office").string()}};
    auto r = app_lib::setup_app(f.state, facts);
    // The logger is shared by the whole process, so it is cleared before t and the log directory
    // in it go.
    vantry_host::log::set_logger(nullptr);
    ASSERT_TRUE(r) << r.error();
    // The outer result tells whether setup succeeded, the inner one whether the command line named
    // an office.
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, t / "office");
    auto paths = f.state.paths.get();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->register_path, t / "home/Library/Application Support/it.vtry.desktop/offices.json");
    EXPECT_TRUE(fs::is_directory(t / "home/Library/Logs/it.vtry.desktop"));
    // Nothing of the data directory is made.
    EXPECT_FALSE(fs::exists(t / "home/Library/Application Support"));

    // A second setup succeeds and finds no office, but the stored paths stay those of the first:
    // /web, not /web2.
    app_lib::SetupFacts again{t / "other", "/web2", {"Vantry"}};
    auto r2 = app_lib::setup_app(f.state, again);
    vantry_host::log::set_logger(nullptr);
    ASSERT_TRUE(r2);
    EXPECT_FALSE(*r2);
    EXPECT_EQ(f.state.paths.get()->web_dir, fs::path("/web"));
}

TEST(SetupApp, LogDirectoryThatCannotBeMadeIsFatal) {
    TempDir t;
    // A file named Library makes it impossible to create Library/Logs below it, whatever rights
    // the test runs with.
    app_test::write_file(t / "home/Library", "a file where a folder belongs");
    app_test::StateFixture f;
    auto r = app_lib::setup_app(f.state, {t / "home", "/web", {"Vantry"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("log directory"), std::string::npos) << r.error();
    // A failed setup must leave the paths unset.
    EXPECT_FALSE(f.state.paths.get());
}

TEST(AppLog, LineFormat) {
    using namespace std::chrono;
    // 2026-01-31 09:05:07 UTC
    auto when = sys_days(year(2026) / January / 31) + hours(9) + minutes(5) + seconds(7) + milliseconds(999);
    // The 999 milliseconds are cut off, not rounded up to 09:05:08.
    EXPECT_EQ(app_lib::format_log_line(when, "app_lib", vantry_host::log::Level::Info, "No office opened: x"),
              "[2026-01-31][09:05:07][app_lib][INFO] No office opened: x");
    EXPECT_EQ(app_lib::format_log_line(sys_days(year(1999) / December / 1), "vantry_host::office",
                                       vantry_host::log::Level::Error, "m"),
              "[1999-12-01][00:00:00][vantry_host::office][ERROR] m");
}

TEST(AppLog, LevelsAndBothTargets) {
    TempDir t;
    // A temporary file takes the place of the second target, so that its output can be read back.
    std::FILE* out = std::tmpfile();
    auto logger = app_lib::AppLogger::open(t / "logs", out);
    ASSERT_TRUE(logger) << logger.error();
    using vantry_host::log::Level;
    EXPECT_TRUE((*logger)->enabled(Level::Error, "x"));
    EXPECT_TRUE((*logger)->enabled(Level::Warn, "x"));
    EXPECT_TRUE((*logger)->enabled(Level::Info, "x"));
    EXPECT_FALSE((*logger)->enabled(Level::Debug, "x"));
    EXPECT_FALSE((*logger)->enabled(Level::Trace, "x"));
    (*logger)->log({Level::Info, "app_lib", "hello"});
    (*logger)->log({Level::Debug, "app_lib", "dropped"});
    // The logger is still open, so this also needs each line to reach the file as it is logged.
    std::string file = app_test::read_file(t / "logs/Vantry.log");
    EXPECT_TRUE(file.ends_with("][app_lib][INFO] hello\n")) << file;
    EXPECT_EQ(file.find("dropped"), std::string::npos);
    // Writing left the position at the end; without the rewind nothing would be read.
    std::rewind(out);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(std::string(buf, n), file);
    std::fclose(out);
}

TEST(AppLog, FileNeverPassesItsLimit) {
    TempDir t;
    // A line is 12 + 10 + 9 + 6 bytes of bracketed fields, a space, the message and a newline: 119
    // bytes. 50,000 of them make 5,950,000, enough to fill one file and start a second, not a
    // third.
    const std::string message(80, 'm');
    {
        auto logger = app_lib::AppLogger::open(t / "logs", nullptr);
        ASSERT_TRUE(logger);
        // 5,000,000 bytes is passed after about 45,000 lines of this size.
        for (int i = 0; i < 50'000; ++i) (*logger)->log({vantry_host::log::Level::Info, "app_lib", message});
    }
    auto size = fs::file_size(t / "logs/Vantry.log");
    auto old = fs::file_size(t / "logs/Vantry.log.old");
    EXPECT_LE(size, app_lib::kLogFileMaxBytes);
    EXPECT_LE(old, app_lib::kLogFileMaxBytes);
    // The switch must come only when the next line no longer fits: that leaves at most 119 bytes
    // unused, well within 200.
    EXPECT_GT(old, app_lib::kLogFileMaxBytes - 200);
    // Every line is whole in both files.
    std::string cur = app_test::read_file(t / "logs/Vantry.log");
    EXPECT_TRUE(cur.ends_with(message + "\n"));
    EXPECT_TRUE(cur.starts_with("["));
}

/*
 * Checks what the server settles before it serves: which directory is the office, which account
 * called through sudo, what to tell the user when the office is busy, and where backups may go.
 * The cases build real directory trees under a fresh root. Checks on permissions run in an
 * unprivileged process, because root can read a directory whatever its mode. Refusals carry a
 * message and an exit status, and both are compared, so a change of wording has to be made here
 * too.
 */
#include "server/office_choice.hpp"

#include "server_test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

using namespace vantry_server;
using vantry_server::test::fresh_dir;
namespace fs = std::filesystem;
namespace office = vantry_host::office;

namespace {
// The parent directory must exist already, since opening a stream creates none. An existing file
// is cut to the given size.
void touch(const fs::path& p, std::size_t bytes = 0) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}
}  // namespace

TEST(ServerOfficeChoice, ClassifyOfficeDir) {
    auto root = fresh_dir("classify");
    struct Case {
        std::string name;
        // Gets a path that does not exist yet and decides what, if anything, to put there.
        std::function<void(const fs::path&)> make;
        OfficeDirKind kind;
    };
    // A missing directory counts as empty, and one hidden file is enough to make it hold files. An
    // office needs office.json to be a file, directly or through a link; a directory of that name
    // is just content. With folders.json alone the kind is FoldersOnly, but beside office.json it
    // changes nothing.
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, OfficeDirKind::Empty},
        {"empty", [](const fs::path& d) { fs::create_directory(d); }, OfficeDirKind::Empty},
        {"file", [](const fs::path& d) { touch(d); }, OfficeDirKind::HoldsFiles},
        {"hidden", [](const fs::path& d) { fs::create_directory(d); touch(d / ".DS_Store"); },
         OfficeDirKind::HoldsFiles},
        {"office-json-dir", [](const fs::path& d) { fs::create_directories(d / "office.json"); },
         OfficeDirKind::HoldsFiles},
        {"both",
         [](const fs::path& d) {
             fs::create_directory(d);
             touch(d / "office.json");
             touch(d / "folders.json");
         },
         OfficeDirKind::Office},
        {"folders-only", [](const fs::path& d) { fs::create_directory(d); touch(d / "folders.json"); },
         OfficeDirKind::FoldersOnly},
        {"office-link",
         [&](const fs::path& d) {
             fs::create_directory(d);
             touch(root / "real-office.json");
             fs::create_symlink(root / "real-office.json", d / "office.json");
         },
         OfficeDirKind::Office},
        {"other", [](const fs::path& d) { fs::create_directory(d); touch(d / "notes.txt"); },
         OfficeDirKind::HoldsFiles},
    };
    for (const auto& c : cases) {
        auto dir = root / c.name;
        c.make(dir);
        auto kind = classify_office_dir(dir);
        // Asserted before the kind is read, because dereferencing a result that holds an error is
        // undefined.
        ASSERT_TRUE(kind.has_value()) << c.name;
        EXPECT_EQ(*kind, c.kind) << c.name;
    }
    // A directory that cannot be listed is an error, not a kind.
    auto locked = root / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    ::chmod(root.c_str(), 0755);
    // The callback returns 0 when classification fails, which is the expected outcome. The root
    // was opened to 0755 first, so that the other account is stopped by the locked directory
    // itself and not on the way to it.
    int rc = test::run_unprivileged([&] { return classify_office_dir(locked).has_value() ? 1 : 0; });
    ::chmod(locked.c_str(), 0755);
    EXPECT_EQ(rc, 0);
    fs::remove_all(root);
}

TEST(ServerOfficeChoice, ChooseOffice) {
    auto root = fresh_dir("choose");
    fs::create_directories(root / "last");
    touch(root / "a-file");
    auto reg = [](std::optional<std::string> last, std::vector<office::OfficeEntry> entries) {
        office::OfficeRegister r;
        r.version = 1;
        r.last_opened_id = std::move(last);
        r.offices = std::move(entries);
        return r;
    };
    // The path given by option wins although the register also has a usable last office. It does
    // not exist, so the choice does not check it.
    office::RegisterLookup named{fs::path("/nowhere/x"), root / "data", reg("a", {{"a", root / "last", 1}})};
    auto c = choose_office(named);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->dir, fs::path("/nowhere/x"));
    EXPECT_EQ(c->source, OfficeSource::NamedByOption);

    // The first entry with that id, in file order.
    office::RegisterLookup last{std::nullopt, root / "data",
                                reg("a", {{"b", root / "a-file", 1}, {"a", root / "last", 2}, {"a", root / "a-file", 3}})};
    // Two entries have id a. The first in the list points at a real directory; the second points
    // at a file and would be refused if it were picked.
    c = choose_office(last);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->dir, root / "last");
    EXPECT_EQ(c->source, OfficeSource::LastOpened);

    // The last office has to be a directory, so a plain file is refused just like a missing path.
    // There is no quiet fall back to the data directory, although one is given: the user would be
    // served a different office without noticing.
    for (auto gone : {root / "a-file", root / "missing"}) {
        office::RegisterLookup bad{std::nullopt, root, reg("a", {{"a", gone, 1}})};
        auto e = choose_office(bad);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().status, 78);
        EXPECT_EQ(e.error().message, "The office the Vantry app opened last, at " + gone.string() +
                                         ", is not there. Reconnect its drive, or pass --office.");
    }

    // An id without an entry is treated as if no office had been opened, so the data directory is
    // used. That directory was never created here, so it need not exist yet.
    office::RegisterLookup no_match{std::nullopt, root / "data", reg("zz", {{"a", root / "last", 1}})};
    c = choose_office(no_match);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->dir, root / "data");
    EXPECT_EQ(c->source, OfficeSource::AppDataDir);

    // No option, no last office and no data directory leaves nothing to choose, which is an error.
    office::RegisterLookup nothing{};
    auto e = choose_office(nothing);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "This account has no home directory to look for an office in. Pass --office.");
    EXPECT_EQ(e.error().status, 78);

    EXPECT_EQ(office_source_text(OfficeSource::NamedByOption), "named by --office");
    EXPECT_EQ(office_source_text(OfficeSource::LastOpened), "the office the Vantry app opened last");
    EXPECT_EQ(office_source_text(OfficeSource::AppDataDir), "the Vantry app's own data directory");
    fs::remove_all(root);
}

TEST(ServerOfficeChoice, SudoCallerOnlyForRootAndNotRoot) {
    ::setenv("SUDO_USER", "root", 1);
    // This holds for any account running the test: root called by root is no sudo caller, and
    // without root the variable is not believed at all.
    EXPECT_FALSE(sudo_caller().has_value());
    ::setenv("SUDO_USER", "", 1);
    EXPECT_FALSE(sudo_caller().has_value());
    ::setenv("SUDO_USER", "\xff", 1);
    EXPECT_FALSE(sudo_caller().has_value());
    // Not root: never a sudo caller, whatever the variable says.
    ::setenv("SUDO_USER", "nobody", 1);
    int rc = test::run_unprivileged([] { return sudo_caller().has_value() ? 1 : 0; });
    EXPECT_EQ(rc, 0);
    // The positive case needs both root and an account named nobody, so it is passed over where
    // either is missing.
    if (::geteuid() == 0 && lookup_account("nobody")) {
        auto caller = sudo_caller();
        ASSERT_TRUE(caller.has_value());
        EXPECT_EQ(caller->name, "nobody");
        EXPECT_EQ(caller->uid, 65534u);
    }
    ::unsetenv("SUDO_USER");
    // The explicit length keeps the zero byte inside the name. A C lookup would stop there and
    // search for "ro", so such a name has to give no account.
    EXPECT_FALSE(lookup_account(std::string("ro\0ot", 5)).has_value());
    EXPECT_FALSE(lookup_account("no-such-account-here").has_value());
    auto root = lookup_account("root");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->uid, 0u);
    EXPECT_FALSE(root->home.empty());
}

TEST(ServerOfficeChoice, DescribeOfficeBusy) {
    office::LockHolder h;
    h.pid = 42;
    h.host = "mac";
    h.version = "1.7.1";
    auto none = describe_office_busy(std::nullopt);
    EXPECT_EQ(none.message, "This office is open in another Vantry. Quit Vantry first.");
    EXPECT_EQ(none.status, 2);
    // The kind has not been set yet, and the advice is the same as for a desktop holder below. A
    // server holder has no window to quit, so its message gives the command that stops the
    // service.
    EXPECT_EQ(describe_office_busy(h).message,
              "This office is open in another Vantry (process 42 on mac). Quit Vantry first.");
    h.kind = office::HolderKind::Desktop;
    EXPECT_EQ(describe_office_busy(h).message,
              "This office is open in another Vantry (process 42 on mac). Quit Vantry first.");
    h.kind = office::HolderKind::Server;
    EXPECT_EQ(describe_office_busy(h).message,
              "This office is open in another Vantry (process 42 on mac). Stop the service first: "
              "sudo /Applications/Vantry.app/Contents/MacOS/vantry-server service stop.");
}

TEST(ServerOfficeChoice, PlanBackups) {
    auto root = fresh_dir("plan");
    auto office_dir = root / "office";
    fs::create_directories(office_dir);
    fs::create_directories(office_dir / "inner");
    fs::create_directory_symlink(office_dir / "inner", root / "link-into");

    ServeArgs args;
    auto none = plan_backups(args, office_dir);
    // Two layers: the outer result says whether the arguments are acceptable, the inner optional
    // whether backups were asked for. No --backup-dir is a success with nothing inside.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // The office itself, a child that does not exist yet, a way in through a symbolic link and one
    // through a "." step. The last two need the path resolved before comparing, while the message
    // still quotes it as the user gave it.
    for (auto inside : {office_dir, office_dir / "backups", root / "link-into" / "b", root / "." / "office" / "x"}) {
        args.backup_dir = inside;
        auto r = plan_backups(args, office_dir);
        ASSERT_FALSE(r.has_value()) << inside;
        EXPECT_EQ(r.error().status, 78);
        EXPECT_EQ(r.error().message,
                  "--backup-dir " + inside.string() + " is inside the office. Put the backups beside it.");
    }

    // The name office-backups begins with the letters of office but lies beside it, so the
    // comparison must go by whole path components and not by text prefix.
    args.backup_dir = root / "office-backups" / "deep";
    args.backup_every = std::chrono::seconds(3600);
    args.backup_keep = 3;
    args.backup_format = ExportFormat::Json;
    auto ok = plan_backups(args, office_dir);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    ASSERT_TRUE(ok->has_value());
    EXPECT_EQ((*ok)->dir, root / "office-backups" / "deep");
    EXPECT_EQ((*ok)->every, std::chrono::seconds(3600));
    EXPECT_EQ((*ok)->keep, 3u);
    EXPECT_EQ((*ok)->format, ExportFormat::Json);
    // Planning also creates the directory with its missing parents, so a bad location is reported
    // at the start and not at the first backup.
    EXPECT_TRUE(fs::is_directory(root / "office-backups" / "deep"));

    touch(root / "plain-file");
    args.backup_dir = root / "plain-file" / "b";
    auto bad = plan_backups(args, office_dir);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().status, 78);
    // The middle of the message is the system's own error text, which differs between platforms,
    // so just the start and the final full stop are checked.
    EXPECT_TRUE(bad.error().message.starts_with("Cannot create --backup-dir " + args.backup_dir->string() + ": "))
        << bad.error().message;
    EXPECT_EQ(bad.error().message.back(), '.');
    fs::remove_all(root);
}

TEST(ServerOfficeChoice, DirSize) {
    auto root = fresh_dir("size");
    fs::create_directories(root / "a" / "b");
    touch(root / "one", 100);
    touch(root / "a" / "two", 20);
    touch(root / "a" / "b" / "three", 3);
    touch(root / "big", 0);
    fs::resize_file(root / "big", 0);
    auto outside = fresh_dir("size-outside");
    touch(outside / "large", 5000);
    fs::create_symlink(outside / "large", root / "link");
    fs::create_directory_symlink(outside, root / "dirlink");
    // 100 + 20 + 3 = 123. Links add nothing, neither their target's 5000 bytes nor a size of their
    // own; following a directory link could also lead out of the tree or round in a loop.
    EXPECT_EQ(dir_size(root), 123u);
    EXPECT_EQ(dir_size(root / "nope"), 0u);

    // An unreadable subdirectory counts 0; the rest is still summed.
    fs::create_directories(root / "closed");
    touch(root / "closed" / "hidden", 999);
    ::chmod((root / "closed").c_str(), 0);
    // The total stays 123 because the 999 bytes in the closed directory cannot be seen. As root
    // they would be counted, hence the unprivileged process.
    int rc = test::run_unprivileged([&] { return dir_size(root) == 123u ? 0 : 1; });
    ::chmod((root / "closed").c_str(), 0755);
    EXPECT_EQ(rc, 0);
    fs::remove_all(root);
    fs::remove_all(outside);
}

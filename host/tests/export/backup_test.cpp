/*
 * Exercises the naming, listing, removal and finishing of backup directories on real temporary
 * trees. A directory's name carries its state: the prefix and a UTC stamp alone mean finished,
 * while ".partial" and ".incomplete" mark the other two states. The listing tests pin down which
 * names and file types count, and the removal and finishing tests pin down what stays on disk and
 * what is reported. The rotation test then chains these operations in the order they depend on.
 * Where the log is checked, the capture starts after the tree is built.
 */
#include <gtest/gtest.h>

#include "export/backup.hpp"
#include "test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

using namespace vantry_host::backup;
using namespace export_test;

namespace {

// Drops the directory part, so expected lists can be bare names although the temporary path
// differs per run.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

// Drains a listing through the given step until that step returns no value. The file system
// decides the order of directory entries, so the paths are sorted before they are compared.
template <typename Next>
std::vector<std::string> collect(const fs::path& dir, Next next) {
    BackupListing listing(dir);
    std::vector<fs::path> paths;
    while (auto p = next(listing)) paths.push_back(*p);
    sort_backup_paths(paths);
    return names(paths);
}

std::vector<std::string> finished(const fs::path& dir) {
    return collect(dir, [](BackupListing& l) { return l.next_finished_backup(); });
}
// An entry is a finished or an ".incomplete" backup; ".partial" directories are passed over.
std::vector<std::string> entries(const fs::path& dir) {
    return collect(dir, [](BackupListing& l) { return l.next_backup_entry(); });
}

}  // namespace

TEST(BackupStamp, Form) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The form counts, not the calendar: eight digits, "T", six digits, "Z". Month 99 passes,
    // while seven date digits, a lower-case "t" or "z" and a digit position filled with non-ASCII
    // bytes fail.
    const Case cases[] = {
        {"20240305T070809Z", true},   {"00000000T000000Z", true},  {"99999999T999999Z", true},
        {"2024035T070809Z", false},   {"20240305T0708090Z", false}, {"20240305t070809Z", false},
        {"20240305T070809z", false},  {"2024a305T070809Z", false},  {"20240305T07080\xD9\xA0Z", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_backup_stamp(c.text), c.valid) << c.text;
    // 2024-03-05 07:08:09.999 UTC: the fraction is dropped, not rounded.
    EXPECT_EQ(backup_stamp_at(1709622489999), "20240305T070809Z");
    // Zero milliseconds is the Unix epoch. Each field keeps its leading zeros, so stamps have one
    // length and sort by time as plain text.
    EXPECT_EQ(backup_stamp_at(0), "19700101T000000Z");
    // The current time is not known in advance, so only the form is checked.
    EXPECT_TRUE(is_backup_stamp(backup_stamp()));
}

// A match needs the exact prefix, a well-formed stamp and exactly the suffix asked for. The near
// misses are a capital "V", seven date digits, a trailing space and extra text after ".partial".
TEST(BackupListing, MatchesNamesStatesAndTypes) {
    TempDir dir;
    for (const char* d : {"vantry-backup-20240305T070809Z", "vantry-backup-20240305T070809Z.partial",
                          "vantry-backup-20240305T070809Z.incomplete", "vantry-backup-20240306T000000Z",
                          "vantry-backup-20240305T070809Z.partial.old", "Vantry-backup-20240305T070809Z",
                          "vantry-backup-2024035T070809Z", "vantry-backup-20240305T070809Z ", "other"}) {
        fs::create_directory(dir / d);
    }
    // These three have good names but are not real directories. A link to a directory does not
    // count either, so the type must come from the entry itself and not from its target.
    write_file(dir / "vantry-backup-20240307T000000Z", "a file");
    fs::create_directory_symlink(dir / "other", dir / "vantry-backup-20240308T000000Z");
    fs::create_directory_symlink(dir / "other", dir / "vantry-backup-20240308T000000Z.partial");

    // The empty suffix selects finished backups. The result is compared without sorting it first,
    // so the order list_backups returns is part of the check.
    EXPECT_EQ(names(list_backups(dir.path(), "")),
              (std::vector<std::string>{"vantry-backup-20240305T070809Z", "vantry-backup-20240306T000000Z"}));
    EXPECT_EQ(names(list_backups(dir.path(), ".partial")),
              (std::vector<std::string>{"vantry-backup-20240305T070809Z.partial"}));
    EXPECT_EQ(names(list_backups(dir.path(), ".incomplete")),
              (std::vector<std::string>{"vantry-backup-20240305T070809Z.incomplete"}));
    EXPECT_EQ(finished(dir.path()),
              (std::vector<std::string>{"vantry-backup-20240305T070809Z", "vantry-backup-20240306T000000Z"}));
    EXPECT_EQ(entries(dir.path()),
              (std::vector<std::string>{"vantry-backup-20240305T070809Z", "vantry-backup-20240305T070809Z.incomplete",
                                        "vantry-backup-20240306T000000Z"}));
    // The paths join the directory as the caller gave it.
    EXPECT_EQ(list_backups(dir.path(), "").front(), dir.path() / "vantry-backup-20240305T070809Z");
}

// A missing directory and a path that is a plain file both give an empty result without a log
// line, so listing needs no check beforehand.
TEST(BackupListing, UnreadableDirectoriesHoldNoBackups) {
    TempDir dir;
    write_file(dir / "plain", "x");
    ScopedCapture log;
    EXPECT_TRUE(list_backups(dir / "missing", "").empty());
    EXPECT_TRUE(list_backups(dir / "plain", ".partial").empty());
    EXPECT_TRUE(finished(dir / "missing").empty());
    EXPECT_TRUE(entries(dir / "plain").empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(BackupPaths, SortByteWiseComponentByComponent) {
    std::vector<fs::path> paths = {"/b/vantry-backup-20240306T000000Z", "/b/vantry-backup-20240305T070809Z.incomplete",
                                   "/b/vantry-backup-20240305T070809Z", "/a/z", "/b\xC3\xA9/a", "/b/a"};
    // A component comes before a longer one that begins with it: "b" before "b" plus two more
    // bytes, and the bare stamp before the same stamp with ".incomplete".
    sort_backup_paths(paths);
    EXPECT_EQ(paths, (std::vector<fs::path>{"/a/z", "/b/a", "/b/vantry-backup-20240305T070809Z",
                                            "/b/vantry-backup-20240305T070809Z.incomplete",
                                            "/b/vantry-backup-20240306T000000Z", "/b\xC3\xA9/a"}));
}

TEST(RemoveBackup, RemovesTreesAndLinksOnlyAndLogs) {
    TempDir dir;
    const fs::path target = dir / "kept";
    write_file(target / "inner.txt", "keep me");
    const fs::path backup = dir / "vantry-backup-20240305T070809Z";
    write_file(backup / "office" / "index.md", "x");
    write_file(backup / "office" / "media" / "a.jpg", "y");
    const fs::path link = dir / "vantry-backup-20240306T000000Z";
    // The target holds a file, so a removal that followed the link would show up as a lost
    // inner.txt.
    fs::create_directory_symlink(target, link);

    ScopedCapture log;
    remove_backup(backup);
    remove_backup(link);
    remove_backup(dir / "vantry-backup-20240101T000000Z");  // already gone: silent
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target / "inner.txt"), "keep me");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Removed the backup " + backup.string());
    EXPECT_EQ(lines[0].target, "vantry_host::backup");
    EXPECT_EQ(lines[0].level, vantry_host::log::Level::Info);
    EXPECT_EQ(lines[1].message, "Removed the backup " + link.string());
}

TEST(RemoveBackup, WarnsWhenItCannot) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes read-only trees";
    TempDir dir;
    const fs::path backup = dir / "vantry-backup-20240305T070809Z";
    write_file(backup / "sub" / "a.md", "x");
    // Deleting a.md needs write permission on the directory that holds it. Read and execute let
    // the walk enter "sub" but make the delete fail.
    fs::permissions(backup / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    ScopedCapture log;
    remove_backup(backup);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, vantry_host::log::Level::Warn);
    EXPECT_TRUE(lines[0].message.starts_with("Cannot remove the backup " + backup.string() + ": "));
}

// The cycle the server runs, on these operations: sweep leftovers, write into
// ".partial", flush and rename, prune the oldest finished backups and every
// older ".incomplete" one.
TEST(BackupRotation, KeepsTheNewestFinishedBackups) {
    TempDir dir;
    for (const char* d : {"vantry-backup-20240301T000000Z", "vantry-backup-20240302T000000Z",
                          "vantry-backup-20240303T000000Z", "vantry-backup-20240304T000000Z",
                          "vantry-backup-20240302T120000Z.incomplete", "vantry-backup-20240304T120000Z.partial"}) {
        write_file(dir / d / "Office" / "index.md", "old");
    }
    const std::size_t keep = 3;
    ScopedCapture log;
    // The sweep must run before the new working directory exists. Later it would match the new
    // ".partial" name and delete the backup being written.
    for (const auto& p : list_backups(dir.path(), kPartialSuffix)) remove_backup(p);

    const std::string stamp = "20240305T000000Z";
    const fs::path working = dir / (std::string(kBackupPrefix) + stamp + std::string(kPartialSuffix));
    write_file(working / "Office" / "index.md", "new");
    const fs::path final_dir = dir / (std::string(kBackupPrefix) + stamp);
    // The rename drops the suffix, so the new backup counts as finished in the listing below.
    // Success adds no log line in this run.
    ASSERT_TRUE(finish_backup(working, final_dir).has_value());

    std::vector<fs::path> done;
    BackupListing listing(dir.path());
    while (auto p = listing.next_finished_backup()) done.push_back(*p);
    // Pruning takes from the front, so the oldest must come first.
    sort_backup_paths(done);
    ASSERT_NE(std::find(done.begin(), done.end(), final_dir), done.end());
    // With five finished backups and keep at 3, i runs over 0 and 1, which removes March 1 and 2.
    // Adding keep to i, rather than subtracting it from the size, avoids unsigned wrap-around when
    // fewer than three exist.
    for (std::size_t i = 0; i + keep < done.size(); ++i) remove_backup(done[i]);
    for (const auto& p : list_backups(dir.path(), kIncompleteSuffix)) {
        // The guard spares the backup just made if its own name carries the suffix. Here it does
        // not, so the one incomplete backup goes.
        if (p != final_dir) remove_backup(p);
    }

    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"vantry-backup-20240303T000000Z", "vantry-backup-20240304T000000Z",
                                        "vantry-backup-20240305T000000Z"}));
    EXPECT_EQ(read_file(final_dir / "Office" / "index.md"), "new");
    EXPECT_EQ(log.lines().size(), 4u);  // the leftover, two old finished, one incomplete
}

TEST(FinishBackup, ReportsARenameThatFails) {
    TempDir dir;
    const fs::path working = dir / "vantry-backup-20240305T000000Z.partial";
    write_file(working / "a", "x");
    const fs::path final_dir = dir / "vantry-backup-20240305T000000Z";
    write_file(final_dir / "taken", "y");  // a non-empty directory cannot be replaced
    const auto r = finish_backup(working, final_dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Cannot finish the backup " + final_dir.string() + ": ")) << r.error();
    // A failed finish leaves the working tree in place, so the written data is not lost.
    EXPECT_TRUE(fs::exists(working / "a"));
    EXPECT_FALSE(finish_backup(dir / "missing.partial", dir / "missing").has_value());
}

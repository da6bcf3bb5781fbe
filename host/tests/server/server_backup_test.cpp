#include "server/backup_schedule.hpp"

#include "server_test_util.hpp"

#include "export/backup.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <future>
#include <mutex>

using namespace vantry_server;
using vantry_server::test::fresh_dir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a task on a runtime of its own and blocks until its value arrives through the promise. T
// can't be void, because the awaited value is handed to set_value.
template <typename T>
T run(vantry_host::Task<T> task) {
    vantry_host::Runtime rt(2, 1);
    std::promise<T> result;
    // The lambda captures nothing on purpose. Coroutine parameters are kept in the coroutine's
    // frame, while captures would sit in a temporary lambda that is gone after this statement.
    vantry_host::spawn_task(rt.executor(), [](vantry_host::Task<T> t, std::promise<T>& p) -> vantry_host::Task<void> {
        p.set_value(co_await std::move(t));
    }(std::move(task), result));
    return result.get_future().get();
}

// An export that writes one small file, complete or with a case file missing.
BackupExport fake_export(bool complete, std::vector<fs::path>* seen = nullptr) {
    // The body reads its captures from the closure, so the BackupExport must outlive the task it
    // returns. The vector behind seen belongs to the caller and must last as long.
    return [complete, seen](fs::path working, ExportFormat) -> vantry_host::Task<std::expected<BackupReport, std::string>> {
        if (seen) seen->push_back(working);
        fs::create_directories(working / "Office");
        std::ofstream(working / "Office" / "index.md") << "# Office\n";
        BackupReport r;
        // These paths lie inside the working directory, so the cycle has to correct target_dir
        // after its rename. The a.md listed below is never written; just index.md is.
        r.target_dir = (working / "Office").string();
        r.exported.push_back({(working / "Office" / "a.md").string(), "a", "A"});
        r.index_path = (working / "Office" / "index.md").string();
        // One skipped case file is what makes the report incomplete.
        if (!complete) r.skipped.push_back("Budget (b)");
        co_return r;
    };
}

BackupExport failing_export() {
    return [](fs::path working, ExportFormat) -> vantry_host::Task<std::expected<BackupReport, std::string>> {
        // The folder is made before the failure, so the cycle is left with a partial entry that
        // has something in it.
        fs::create_directories(working / "Office");
        co_return std::unexpected(std::string("Cannot read the list of case files: boom"));
    };
}

// Builds an entry's path, so stamp 20250101T000000Z with ".partial" gives
// vantry-backup-20250101T000000Z.partial. The stamps have a fixed width, so sorting by name also
// sorts by time.
fs::path entry(const fs::path& dir, const std::string& stamp, const std::string& suffix = "") {
    return dir / ("vantry-backup-" + stamp + suffix);
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted before any comparison.
    std::sort(out.begin(), out.end());
    return out;
}

// Sets access and modification time alike, splitting microseconds into two fields: 1500000 becomes
// 1 s and 500000 us. Call it after filling a directory, since adding an entry inside updates the
// time again.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = us / 1000000;
    tv[0].tv_usec = tv[1].tv_usec = us % 1000000;
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

BackupPlan plan_for(const fs::path& dir, std::uint32_t keep) {
    return BackupPlan{dir, std::chrono::seconds(86400), keep, ExportFormat::Markdown};
}

}  // namespace

TEST(ServerBackupSchedule, FirstBackupDelay) {
    auto dir = fresh_dir("delay");
    const auto day = std::chrono::seconds(86400);
    // With no earlier backup, or no directory at all, the first one is due at once.
    EXPECT_EQ(first_backup_delay(dir, day), 0ns);
    EXPECT_EQ(first_backup_delay(dir / "missing", day), 0ns);

    const auto now = std::chrono::system_clock::now();
    // The newest entry by name decides, whatever the others' times.
    fs::create_directories(entry(dir, "20250101T000000Z"));
    fs::create_directories(entry(dir, "20250102T000000Z"));
    // The older name gets the newer time. Going by time would give about 24 h, while going by name
    // gives 24 h less the 2 h age, so 22 h.
    set_mtime(entry(dir, "20250101T000000Z"), now);
    set_mtime(entry(dir, "20250102T000000Z"), now - 2h);
    auto d = first_backup_delay(dir, day);
    // The clock moves on between taking now and the call, so the result falls a little short of 22
    // h. The 60 s leave room for a slow machine.
    EXPECT_GT(d, 22h - 60s);
    EXPECT_LE(d, 22h);

    // An overdue backup gives zero, not minus one hour.
    set_mtime(entry(dir, "20250102T000000Z"), now - 25h);
    EXPECT_EQ(first_backup_delay(dir, day), 0ns);
    // A time ahead of the clock can't be trusted for a delay; counting from it would wait 25 h, so
    // the backup is due now.
    set_mtime(entry(dir, "20250102T000000Z"), now + 1h);  // in the future
    EXPECT_EQ(first_backup_delay(dir, day), 0ns);

    // A ".partial" never counts; an ".incomplete" does.
    set_mtime(entry(dir, "20250102T000000Z"), now - 25h);
    // This entry was made just now, so counting it would give nearly 24 h instead of zero.
    fs::create_directories(entry(dir, "20250103T000000Z", ".partial"));
    EXPECT_EQ(first_backup_delay(dir, day), 0ns);
    fs::create_directories(entry(dir, "20250104T000000Z", ".incomplete"));
    set_mtime(entry(dir, "20250104T000000Z", ".incomplete"), now - 1h);
    d = first_backup_delay(dir, day);
    EXPECT_GT(d, 23h - 60s);
    EXPECT_LE(d, 23h);
    fs::remove_all(dir);
}

TEST(ServerBackupCycle, KeepsTheNewestAndSweepsLeftovers) {
    struct Case {
        std::uint32_t keep;
        std::vector<std::string> finished_after;
    };
    // keep includes the backup just made. Four old ones and the new one make five, so keep 3
    // removes the two oldest, keep 1 leaves only the new one, and keep 9 removes none.
    for (const auto& c : std::vector<Case>{
             {3, {"20250103T000000Z", "20250104T000000Z", "20250201T000000Z"}},
             {1, {"20250201T000000Z"}},
             {9, {"20250101T000000Z", "20250102T000000Z", "20250103T000000Z", "20250104T000000Z",
                  "20250201T000000Z"}}}) {
        auto root = fresh_dir("keep");
        auto dir = root / "backups";
        auto office_dir = root / "office";
        fs::create_directories(office_dir);
        for (auto s : {"20250101T000000Z", "20250102T000000Z", "20250103T000000Z", "20250104T000000Z"})
            fs::create_directories(entry(dir, s) / "Office");
        // Leftovers of both kinds must go whatever keep is, while "unrelated", which lacks the
        // backup prefix, must stay.
        fs::create_directories(entry(dir, "20250105T000000Z", ".incomplete"));
        fs::create_directories(entry(dir, "20250106T000000Z", ".partial") / "Office");
        fs::create_directories(dir / "unrelated");

        std::vector<fs::path> seen;
        auto report = run(run_backup_cycle(plan_for(dir, c.keep), office_dir, "20250201T000000Z",
                                           fake_export(true, &seen)));
        ASSERT_TRUE(report.has_value()) << report.error();
        ASSERT_EQ(seen.size(), 1u);
        // The export sees the ".partial" path, so an interrupted run can't pass for a finished
        // backup.
        EXPECT_EQ(seen[0], entry(dir, "20250201T000000Z", ".partial"));
        // The report must name the folder's place after the rename, or callers would be sent to a
        // path that is gone.
        EXPECT_EQ(report->target_dir, (entry(dir, "20250201T000000Z") / "Office").string());
        EXPECT_TRUE(fs::exists(entry(dir, "20250201T000000Z") / "Office" / "index.md"));

        std::vector<std::string> want;
        for (const auto& s : c.finished_after) want.push_back("vantry-backup-" + s);
        want.push_back("unrelated");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names(dir), want) << "keep " << c.keep;
        fs::remove_all(root);
    }
}

TEST(ServerBackupCycle, IncompleteBackupPrunesNoFinishedOne) {
    auto root = fresh_dir("incomplete");
    auto dir = root / "backups";
    auto office_dir = root / "office";
    fs::create_directories(office_dir);
    for (auto s : {"20250101T000000Z", "20250102T000000Z"}) fs::create_directories(entry(dir, s));
    fs::create_directories(entry(dir, "20250103T000000Z", ".incomplete"));

    // With keep 1, a complete backup would remove both finished ones. An incomplete one must not
    // push out good backups, but it does replace the older ".incomplete" entry.
    auto report = run(run_backup_cycle(plan_for(dir, 1), office_dir, "20250201T000000Z", fake_export(false)));
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(vantry_host::backup::is_complete(*report));
    EXPECT_EQ(report->target_dir, (entry(dir, "20250201T000000Z", ".incomplete") / "Office").string());
    EXPECT_EQ(names(dir), (std::vector<std::string>{"vantry-backup-20250101T000000Z",
                                                    "vantry-backup-20250102T000000Z",
                                                    "vantry-backup-20250201T000000Z.incomplete"}));
    fs::remove_all(root);
}

TEST(ServerBackupCycle, FailedExportLeavesItsPartialForTheNextCycle) {
    auto root = fresh_dir("failed");
    auto dir = root / "backups";
    auto office_dir = root / "office";
    fs::create_directories(office_dir);
    fs::create_directories(entry(dir, "20250101T000000Z"));

    // A failed export passes its error on unchanged and removes nothing, so the finished backup
    // survives even with keep 1.
    auto failed = run(run_backup_cycle(plan_for(dir, 1), office_dir, "20250201T000000Z", failing_export()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Cannot read the list of case files: boom");
    EXPECT_EQ(names(dir), (std::vector<std::string>{"vantry-backup-20250101T000000Z",
                                                    "vantry-backup-20250201T000000Z.partial"}));

    // The next good cycle sweeps the partial entry, and keep 1 then removes the January backup as
    // well.
    auto next = run(run_backup_cycle(plan_for(dir, 1), office_dir, "20250202T000000Z", fake_export(true)));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(names(dir), (std::vector<std::string>{"vantry-backup-20250202T000000Z"}));
    fs::remove_all(root);
}

namespace {
// Keeps log lines in memory and wakes a waiting test. The mutex guards lines, which runtime
// threads fill while the test reads.
class Lines final : public vantry_host::log::Logger {
public:
    bool enabled(vantry_host::log::Level, std::string_view) const override { return true; }
    void log(const vantry_host::log::Record& r) override {
        std::lock_guard g(m);
        // Copies level and message into an owned string, so the line doesn't depend on the record
        // after this call.
        lines.push_back(std::string(vantry_host::log::level_name(r.level)) + " " + std::string(r.message));
        // Only the line of a finished backup wakes the waiter; the start line is stored silently.
        if (std::string_view(r.message).starts_with("Backed up")) cycles.notify_all();
    }
    std::mutex m;
    std::condition_variable cycles;
    std::vector<std::string> lines;
};
}  // namespace

TEST(ServerBackupSchedule, LogsItsStartAndEachCycle) {
    auto root = fresh_dir("schedule");
    auto dir = root / "backups";
    auto office_dir = root / "office";
    fs::create_directories(office_dir);
    fs::create_directories(dir);
    auto lines = std::make_shared<Lines>();
    // Set before the schedule starts, so that its first line is caught too.
    vantry_host::log::set_logger(lines);
    {
        vantry_host::Runtime rt(2, 1);
        // The directory is empty, so the first backup is due at once, and with an hour between
        // backups the schedule is then in its pause.
        BackupPlan plan{dir, std::chrono::seconds(3600), 7, ExportFormat::Markdown};
        vantry_host::CancellationToken stop;
        std::promise<void> ended;
        vantry_host::spawn_task(rt.executor(), [](vantry_host::Task<void> t, std::promise<void>& p) -> vantry_host::Task<void> {
            co_await std::move(t);
            p.set_value();
        }(backup_schedule(plan, office_dir, fake_export(true), stop), ended));
        std::unique_lock g(lines->m);
        // Two lines mean the start and one finished cycle. The predicate is also checked before
        // waiting, so a cycle that finished early isn't missed.
        ASSERT_TRUE(lines->cycles.wait_for(g, 30s, [&] { return lines->lines.size() >= 2; }));
        // The logger takes the same mutex, so holding it any longer would block the schedule if it
        // logs.
        g.unlock();
        // The stop ends the schedule in its pause.
        stop.cancel();
        // The pause would last about an hour, so ending within 30 s shows that the cancel
        // interrupts it.
        EXPECT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
        rt.shutdown();
    }
    vantry_host::log::set_logger(nullptr);
    // The runtime is gone by now, so the lines are read without the lock.
    ASSERT_GE(lines->lines.size(), 2u);
    EXPECT_EQ(lines->lines[0], "INFO Backing up every 3600 s into " + dir.string() + ", keeping 7");
    EXPECT_TRUE(lines->lines[1].starts_with("INFO Backed up 1 case files and the index to " + dir.string() +
                                            "/vantry-backup-"))
        << lines->lines[1];
    fs::remove_all(root);
}

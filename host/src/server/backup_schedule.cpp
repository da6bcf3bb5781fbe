/*
 * Runs the backup schedule as one coroutine: it waits until the newest backup is an interval old,
 * runs a cycle, logs the outcome and waits again, until the stop token is cancelled. A cycle
 * writes under a partial name, gives the result its finished name and prunes last, so an early
 * failure returns before a finished backup is removed. Nothing is remembered between cycles: the
 * first delay, the sweep and the pruning are worked out from what the backup directory holds.
 */
#include "server/backup_schedule.hpp"

#include "export/backup.hpp"
#include "office/fsx.hpp"
#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace vantry_server {

namespace fs = std::filesystem;
namespace backup = vantry_host::backup;
using vantry_host::Task;

namespace {

constexpr std::string_view kTarget = "vantry_host::server::serve";
// 100 years are 3,153,600,000 s, about 3.15e18 ns, which fits the roughly 9.22e18 that a signed
// 64-bit nanosecond count can hold.
constexpr std::chrono::seconds kLongestPause{100LL * 365 * 86400};

fs::path entry_path(const fs::path& dir, const std::string& stamp, std::string_view suffix) {
    return dir / (std::string(backup::kBackupPrefix) + stamp + std::string(suffix));
}

// as_tuple turns a cancelled wait into a returned error code, so a pause that loses the race in
// backup_schedule ends without throwing.
Task<void> pause(std::chrono::nanoseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, clamp_pause(d));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

// The cap is applied in seconds, before the conversion: parse_interval can return the largest
// seconds value, and multiplying that by 1e9 would overflow.
std::chrono::nanoseconds clamp_pause(std::chrono::seconds d) {
    if (d <= std::chrono::seconds::zero()) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(d, kLongestPause));
}

std::chrono::nanoseconds clamp_pause(std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
    return std::min(d, std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestPause));
}

// With an interval of 24 h, a newest backup written 20 h ago gives 4 h and one written 30 h ago
// gives 0. A failed stat also gives 0, so a backup runs at once rather than being put off.
std::chrono::nanoseconds first_backup_delay(const fs::path& backup_dir, std::chrono::seconds every) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    std::vector<fs::path> entries;
    {
        backup::BackupListing listing(backup_dir);
        while (auto e = listing.next_backup_entry()) entries.push_back(std::move(*e));
    }
    if (entries.empty()) return nanoseconds::zero();
    backup::sort_backup_paths(entries);
    struct stat st {};
    if (::stat(entries.back().c_str(), &st) != 0) return nanoseconds::zero();
    const auto modified = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    // A time in the future, as after the clock was set back, would make the age negative and the
    // pause longer than the interval.
    if (modified > now) return nanoseconds::zero();
    const auto age = duration_cast<nanoseconds>(now - modified);
    const auto interval = clamp_pause(every);
    return age < interval ? interval - age : nanoseconds::zero();
}

Task<std::expected<BackupReport, std::string>> run_backup_cycle(const BackupPlan& plan,
                                                                const fs::path& office_dir,
                                                                const std::string& stamp,
                                                                const BackupExport& export_office) {
    // 1. Leftovers of cycles that never finished.
    for (const auto& leftover : backup::list_backups(plan.dir, backup::kPartialSuffix))
        backup::remove_backup(leftover);

    // 2. Room for one more copy of the office and the reserve.
    if (!vantry_host::office::has_free_space(plan.dir, dir_size(office_dir))) {
        co_return std::unexpected(fmt::format(
            "The disk that holds {} would have less than 2 GB free after another backup. Vantry "
            "took none and kept the older ones.",
            plan.dir.string()));
    }

    // 3. Export into the working directory.
    const fs::path working = entry_path(plan.dir, stamp, backup::kPartialSuffix);
    // On failure, whatever the export left under the partial suffix is swept by step 1 of the next
    // cycle.
    auto report = co_await export_office(working, plan.format);
    if (!report) co_return std::unexpected(report.error());

    // 4. Give it its finished name.
    const bool complete = vantry_host::backup::is_complete(*report);
    const fs::path final_dir = entry_path(plan.dir, stamp, complete ? "" : backup::kIncompleteSuffix);
    if (auto finished = backup::finish_backup(working, final_dir); !finished)
        co_return std::unexpected(finished.error());

    // 5. Prune: the oldest finished backups beyond `keep`, then every older
    // incomplete one. An incomplete new backup removes no finished one.
    std::vector<fs::path> finished;
    {
        backup::BackupListing listing(plan.dir);
        while (auto e = listing.next_finished_backup()) finished.push_back(std::move(*e));
    }
    backup::sort_backup_paths(finished);
    std::size_t remove = 0;
    // The count stays 0 unless the new backup is itself listed as finished. With keep at 7 and 8
    // finished backups, one goes: finished[0], since the sort puts the oldest first.
    if (std::find(finished.begin(), finished.end(), final_dir) != finished.end()) {
        const std::size_t keep = std::max<std::size_t>(plan.keep, 1);
        remove = finished.size() > keep ? finished.size() - keep : 0;
    }
    for (std::size_t i = 0; i < remove; ++i) backup::remove_backup(finished[i]);
    for (const auto& incomplete : backup::list_backups(plan.dir, backup::kIncompleteSuffix))
        if (incomplete != final_dir) backup::remove_backup(incomplete);

    // 6. Name the office's own directory inside the finished backup.
    report->target_dir = (final_dir / fs::path(report->target_dir).filename()).string();
    co_return *report;
}

// Plan, path and export are held by value in this coroutine's frame, so the references that
// run_backup_cycle takes stay valid while it is suspended.
Task<void> backup_schedule(std::optional<BackupPlan> plan, fs::path office_dir, BackupExport export_office,
                           vantry_host::CancellationToken stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!plan) {
        co_await stop.cancelled();
        co_return;
    }
    vantry_host::log::info(kTarget, "Backing up every {} s into {}, keeping {}", plan->every.count(),
                           plan->dir.string(), plan->keep);
    // Only the pauses race the stop; a timer wait is safe to abandon.
    auto paused = [&](std::chrono::nanoseconds d) -> Task<bool> {
        // The variant's index names the branch that finished first: 0 for the stop, 1 for the
        // pause.
        auto r = co_await (stop.cancelled() || pause(d));
        co_return r.index() == 1;
    };
    if (!co_await paused(first_backup_delay(plan->dir, plan->every))) co_return;
    while (!stop.is_cancelled()) {
        const std::string stamp = backup::backup_stamp();
        auto outcome = co_await run_backup_cycle(*plan, office_dir, stamp, export_office);
        if (!outcome) {
            vantry_host::log::error(kTarget, "The backup failed: {}", outcome.error());
        } else if (vantry_host::backup::is_complete(*outcome)) {
            vantry_host::log::info(kTarget, "{}", vantry_host::backup::describe_backup(*outcome));
        } else {
            vantry_host::log::warn(kTarget, "{}", vantry_host::backup::describe_backup(*outcome));
        }
        // The interval counts from the end of a cycle: at 24 h, a cycle of 10 minutes puts the
        // starts 24 h 10 min apart.
        if (!co_await paused(clamp_pause(plan->every))) co_return;
    }
}

}  // namespace vantry_server

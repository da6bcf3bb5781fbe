// Rolling backups of the served office: the schedule, one branch of the serve
// loop, and the cycle that writes one backup and prunes old ones.
#pragma once

#include "server/office_choice.hpp"

#include "export/export.hpp"
#include "async/task.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantry_server {

using vantry_host::backup::BackupReport;

// Writes the office's export into the working directory (which need not exist).
using BackupExport = std::function<vantry_host::Task<std::expected<BackupReport, std::string>>(
    std::filesystem::path working_dir, ExportFormat format)>;

// The pause before the first cycle: what is left of the interval since the
// newest finished backup was written; 0 when there is none or it is older.
std::chrono::nanoseconds first_backup_delay(const std::filesystem::path& backup_dir,
                                            std::chrono::seconds every);

// One backup: sweep ".partial" leftovers, check the space, export, finish the
// name, prune. The report's target names the office directory inside the backup.
vantry_host::Task<std::expected<BackupReport, std::string>> run_backup_cycle(
    const BackupPlan& plan, const std::filesystem::path& office_dir, const std::string& stamp,
    const BackupExport& export_office);

// Runs until `stop` is cancelled; without a plan it only waits. A cycle
// that runs when the stop comes is finished first: the export holds room
// locks whose waits must not be abandoned half-way.
vantry_host::Task<void> backup_schedule(std::optional<BackupPlan> plan, std::filesystem::path office_dir,
                                        BackupExport export_office, vantry_host::CancellationToken stop);

// A pause that a steady clock can hold: very long intervals are held at a century.
std::chrono::nanoseconds clamp_pause(std::chrono::nanoseconds d);
std::chrono::nanoseconds clamp_pause(std::chrono::seconds d);

}  // namespace vantry_server

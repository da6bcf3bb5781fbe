// The office export: the index and every case file of an office written into
// one directory, as Markdown for people or as JSON documents, with their
// media. Used by the server's scheduled backups and the desktop's export
// command; the host keeps serving while it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office/office.hpp"
#include "rooms/room_registry.hpp"

namespace vantry_host::backup {

enum class ExportFormat { Markdown, Json };

// "md" and "markdown" give Markdown, "json" gives Json (exact, case
// included); anything else "unknown export format: {}".
std::expected<ExportFormat, std::string> parse_export_format(std::string_view text);

struct ExportedFolder {
    std::string primary_path;  // the file written for the case file
    std::string folder_id;
    std::string folder_name;
};

struct BackupReport {
    std::string target_dir;  // the export root
    std::vector<ExportedFolder> exported;
    std::vector<std::string> skipped;  // labels "{name} ({id})" of case files not written
    std::vector<std::string> partial;  // labels of case files written from an incomplete snapshot
    std::optional<std::string> index_path;
    bool index_partial = false;
};

// Nothing skipped or partial, the index written from a whole snapshot.
bool is_complete(const BackupReport& report);
// "Backed up {} case files and the index to {}" or
// "The backup in {} is incomplete. It does not hold all of: {}".
std::string describe_backup(const BackupReport& report);
// The compact JSON the desktop hands to the front-end (keys in field order).
std::string backup_report_json(const BackupReport& report);

// The office an export reads: what the served-office record carries.
struct ExportOffice {
    std::filesystem::path dir;
    std::string id;
    office::SharedManifest manifest;
};

// Writes `office` into `target_dir` joined with the office's file stem.
// Errors that end the whole export: "Cannot read the list of case files: {}",
// "Cannot create {}: {}", and an office switch while the export reads
// ("The host switched to another office during the export of {}.").
Task<std::expected<BackupReport, std::string>> export_office(std::filesystem::path target_dir, RoomHubPtr hub,
                                                             ExportOffice office, ExportFormat format);

// Where an export takes its documents and its clock; export_office reads the
// rooms of the hub. A source error that is `office_switched` ends the export.
struct SnapshotError {
    std::string text;
    bool office_switched = false;
};
struct ExportSources {
    Executor blocking;
    std::function<Task<std::expected<RoomSnapshot, SnapshotError>>(std::string folder_id)> board;
    std::function<Task<std::expected<RoomSnapshot, SnapshotError>>()> index;
    std::function<std::uint64_t()> clock;
};
Task<std::expected<BackupReport, std::string>> export_office_from(std::filesystem::path target_dir,
                                                                  ExportOffice office, ExportFormat format,
                                                                  ExportSources sources);

}  // namespace vantry_host::backup

// Backup directories: "vantry-backup-" and a UTC stamp YYYYMMDDTHHMMSSZ,
// then ".partial" while written or ".incomplete" when parts are missing.
// Plain blocking calls; the backup cycle runs them one after another.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry_host::backup {

inline constexpr std::string_view kBackupPrefix = "vantry-backup-";
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr std::string_view kIncompleteSuffix = ".incomplete";

// The current UTC time as YYYYMMDDTHHMMSSZ; fractions of a second dropped.
std::string backup_stamp();
// The stamp of a time given in milliseconds since the epoch (for tests and callers
// that hold their own clock reading).
std::string backup_stamp_at(std::int64_t unix_millis);

bool is_backup_stamp(std::string_view text);

// Backup directories in `dir` named prefix + stamp + exactly `suffix`, sorted
// oldest first. An unreadable directory gives an empty list.
std::vector<std::filesystem::path> list_backups(const std::filesystem::path& dir, std::string_view suffix);

// One pass over an open listing of the backup directory. The order is the
// listing's; callers sort with `sort_backup_paths`.
class BackupListing {
public:
    explicit BackupListing(const std::filesystem::path& dir);
    // Finished, complete backups: prefix and stamp, nothing after.
    std::optional<std::filesystem::path> next_finished_backup();
    // Finished backups, complete or ".incomplete"; never ".partial".
    std::optional<std::filesystem::path> next_backup_entry();

private:
    enum class Match { Finished, Entry };
    std::optional<std::filesystem::path> next(Match match);
    std::filesystem::path dir_;
    std::filesystem::directory_iterator it_;
};

// Component by component, each as unsigned bytes.
void sort_backup_paths(std::vector<std::filesystem::path>& paths);

// Removes the tree (a symbolic link only as itself); logs the outcome.
void remove_backup(const std::filesystem::path& path);

// Flushes every file and directory under `path` to the disk, deepest first.
// The backup cycle calls it before a backup loses its ".partial" name and
// before older backups are pruned, so a crash cannot leave a finished name on
// data that never reached the disk.
std::expected<void, std::string> sync_tree(const std::filesystem::path& path);

// Flushes the working tree (one syncfs of its volume on Linux, sync_tree
// elsewhere), renames working -> final, then flushes the parent directory.
// The error text is "Cannot finish the backup {final}: {cause}".
std::expected<void, std::string> finish_backup(const std::filesystem::path& working,
                                               const std::filesystem::path& final_dir);

}  // namespace vantry_host::backup

// Which office a command works on, what kind of directory it is, who holds
// it, and the checked backup options of serve.
#pragma once

#include "server/cli.hpp"
#include "server/command_error.hpp"

#include "office/office.hpp"
#include "office/vantry_data_dir.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vantry_server {

struct Account {
    std::string name;
    std::filesystem::path home;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

enum class OfficeSource { NamedByOption, LastOpened, AppDataDir };

// The text serve shows in its opening line.
std::string_view office_source_text(OfficeSource source);

struct OfficeChoice {
    std::filesystem::path dir;
    OfficeSource source;
};

enum class OfficeDirKind { Office, FoldersOnly, Empty, HoldsFiles };

struct BackupPlan {
    std::filesystem::path dir;  // as written with --backup-dir
    std::chrono::seconds every{86400};
    std::uint32_t keep = 7;
    ExportFormat format = ExportFormat::Markdown;
};

// The account that ran sudo, when running as root through sudo.
std::optional<Account> sudo_caller();
std::optional<Account> lookup_account(std::string_view name);

// The sudo caller's register when there is one, else the running account's.
vantry_host::office::RegisterLookup read_register_for_caller(
    std::optional<std::filesystem::path> office);

std::expected<OfficeChoice, CommandError> choose_office(
    const vantry_host::office::RegisterLookup& lookup);

// read_register_for_caller, then choose_office; the directory only.
std::expected<std::filesystem::path, CommandError> resolve_command_office(
    std::optional<std::filesystem::path> office);

std::expected<OfficeDirKind, std::error_code> classify_office_dir(const std::filesystem::path& dir);

// The lock text and what to do about it, status 2.
CommandError describe_office_busy(const std::optional<vantry_host::office::LockHolder>& holder);

// No plan without --backup-dir; the directory is made when missing.
std::expected<std::optional<BackupPlan>, CommandError> plan_backups(
    const ServeArgs& args, const std::filesystem::path& office_dir);

// Bytes of the regular files under the directory; symbolic links count 0.
std::uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace vantry_server

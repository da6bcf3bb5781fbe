// The office commands: info, rename and import, run while nothing serves the office.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "office/office.hpp"
#include "server/cli.hpp"
#include "server/command_error.hpp"

namespace vantry_server {

struct OfficeLockState {
    enum class Kind { NotOpen, OpenUnknownHolder, OpenBy } kind = Kind::NotOpen;
    std::optional<vantry_host::office::LockHolder> holder;  // OpenBy
};

struct OfficeSummary {
    vantry_host::office::OfficeManifest manifest;
    std::filesystem::path path;
    std::uint64_t case_files = 0;
    std::uint64_t archived = 0;
    std::uint64_t size_on_disk = 0;
    OfficeLockState lock;
};

std::expected<OfficeSummary, CommandError> load_office_summary(const std::filesystem::path& dir);
std::string render_office_summary(const OfficeSummary& summary);

// "999 bytes", "1.0 KB" … "1000.0 TB".
std::string size_text(std::uint64_t bytes);
// The UTC date of a creation time, or "an unknown date".
std::string creation_date_text(std::uint64_t millis);

std::expected<void, CommandError> office_info(const OfficeInfoArgs& args);
std::expected<void, CommandError> office_rename(const OfficeRenameArgs& args);
std::expected<void, CommandError> office_import(const OfficeImportArgs& args);

// The pieces of an import, exposed for tests.
std::filesystem::path sibling_path(const std::filesystem::path& parent, const std::string& name,
                                   const std::string& suffix);
// Copies a file or directory tree without following symbolic links; other
// kinds of entry are skipped. Iterative, so deep trees cannot exhaust the stack.
std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);
std::error_code copy_office_into(const std::filesystem::path& source, const std::filesystem::path& staging);
// Gives the tree to uid:gid without following symbolic links.
std::error_code chown_tree(const std::filesystem::path& path, unsigned uid, unsigned gid);
std::error_code hand_to_directory_owner(const std::filesystem::path& staging, const std::filesystem::path& parent);
CommandError describe_lock_failure(const std::filesystem::path& path, const vantry_host::office::LockError& error);

}  // namespace vantry_server

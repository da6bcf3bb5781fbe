// Where an office may live: the known office locations, overlaps with them,
// cloud-sync folders, and what already lies at a place.
#pragma once

#include "register.hpp"
#include "server_state.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

struct LocationReport {
    std::string path;
    bool exists = false;
    bool is_office = false;
    bool not_empty = false;
    std::optional<std::string> nested_in;
    std::optional<std::string> sync_warning;
};

// Compact JSON in the report's key order.
std::string to_json(const LocationReport& report);

// <parent>/<stem of the cleaned name>, nothing resolved or made.
// A path's components that count: no empty ones (repeated or trailing
// separators) and no ".".
std::vector<std::string> path_components(const std::filesystem::path& p);

std::filesystem::path new_office_dir(const std::filesystem::path& parent_dir, std::string_view name);

// Every register entry's path in order, then the data directory unless an
// entry already names it.
std::vector<std::filesystem::path> known_office_locations(const OfficeRegister& office_register,
                                                          const std::filesystem::path& data_dir);

std::optional<std::filesystem::path> find_overlapping_office(const std::filesystem::path& path,
                                                             const std::vector<std::filesystem::path>& locations);

// "Dropbox", "OneDrive", "Google Drive" or "iCloud Drive".
std::optional<std::string> cloud_sync_provider(const std::filesystem::path& path);

bool dir_has_entries(const std::filesystem::path& path);

std::expected<LocationReport, std::string> inspect_office_location(ServerState& state, const std::string& parent_dir,
                                                                   const std::string& name);

}  // namespace app_lib

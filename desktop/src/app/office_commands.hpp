// The commands on registered offices: status, listing, editing a manifest,
// forgetting, and saving the manual.
#pragma once

#include "server_state.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

struct OfficeListEntry {
    std::string id;
    std::string name;
    std::string path;
    std::uint64_t last_opened_at = 0;
    bool open = false;
    bool missing = false;
    std::optional<std::string> problem;
    std::optional<std::string> sync_warning;
    std::optional<std::string> shade;
    std::optional<std::string> cabinet;
};

struct OfficeListing {
    std::vector<OfficeListEntry> offices;
    std::optional<std::string> open_id;
};

std::string to_json(const OfficeListing& listing);

// The last component when it is a plain name, else the whole path, as text.
std::string fallback_office_name(const std::filesystem::path& path);

// The id of the office this app serves, if any.
std::optional<std::string> served_office_id(ServerState& state);

// {"state":"none"} while nothing is served or held elsewhere.
std::expected<std::string, std::string> office_status(ServerState& state);

std::expected<OfficeListing, std::string> list_offices(ServerState& state);

std::expected<std::optional<std::string>, std::string> set_office_cabinet(ServerState& state, const std::string& id,
                                                                          std::optional<std::string> cabinet);
std::expected<std::optional<std::string>, std::string> set_office_shade(ServerState& state, const std::string& id,
                                                                        std::optional<std::string> shade);
std::expected<std::string, std::string> rename_office(ServerState& state, const std::string& id,
                                                      const std::string& name);

std::expected<void, std::string> forget_office(ServerState& state, const std::string& id);

// One path component of at least four bytes ending in ".pdf".
bool is_manual_file_name(const std::string& file_name);
// Copies <web dir>/manual/<file name> to the destination.
std::expected<void, std::string> save_manual_pdf(const std::filesystem::path& web_dir, const std::string& file_name,
                                                 const std::string& destination);

}  // namespace app_lib

namespace app_lib {

// The commands of this file by name, their arguments taken in order; none
// for a name that is not one of them.
std::optional<std::expected<std::string, std::string>> run_office_command(ServerState& state, std::string_view name,
                                                                          const std::string& args_json);

}  // namespace app_lib

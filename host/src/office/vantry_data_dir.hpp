// The reader of the desktop app's register `offices.json` in its data
// directory <home>/Library/Application Support/it.vtry.desktop. The reader
// never fails and never writes: whatever goes wrong, there is no register.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace vantry_host::office {

inline constexpr std::string_view kDesktopAppId = "it.vtry.desktop";
inline constexpr std::string_view kRegisterFile = "offices.json";

struct OfficeEntry {
    std::string id;
    std::filesystem::path path;
    std::uint64_t last_opened_at = 0;

    bool operator==(const OfficeEntry&) const = default;
};

struct OfficeRegister {
    std::uint32_t version = 0;
    std::optional<std::string> last_opened_id;
    std::vector<OfficeEntry> offices;

    bool operator==(const OfficeRegister&) const = default;
};

struct RegisterLookup {
    std::optional<std::filesystem::path> given_office;
    std::optional<std::filesystem::path> data_dir;
    std::optional<OfficeRegister> office_register;
};

// HOME when set and not empty, else the password database's entry for the
// real user id, when not empty.
std::optional<std::filesystem::path> home_dir();
// <home>/Library/Application Support/it.vtry.desktop
std::filesystem::path desktop_data_dir_of(const std::filesystem::path& home);
std::optional<std::filesystem::path> desktop_data_dir();

RegisterLookup read_desktop_register(std::optional<std::filesystem::path> given_office);
// Reads <data_dir>/offices.json only when no office was given.
RegisterLookup read_office_register(std::optional<std::filesystem::path> given_office,
                                    std::optional<std::filesystem::path> data_dir);

// The register from the bytes of offices.json.
json::JsonResult<OfficeRegister> parse_office_register(std::string_view bytes);
// Reads the `offices` array (entries as objects or arrays of three values).
json::JsonResult<std::vector<OfficeEntry>> read_office_entries(json::JsonReader& reader);
json::JsonResult<OfficeEntry> read_office_entry(json::JsonReader& reader);

}  // namespace vantry_host::office

// The update check: one GET of /version.json at the update origin over
// HTTPS, its version compared with the program's own. Nothing is downloaded
// or run, and the answer is data the page shows: the app opens nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib {

inline constexpr std::size_t kUpdateBodyLimit = 4096;

struct UpdateSettings {
    std::string origin;                 // "https://host[:port]", no path
    std::optional<std::string> ca_file;  // none: the system's certificates
    std::chrono::milliseconds limit{10000};
};

// The build's settings: VANTRY_UPDATE_ORIGIN and VANTRY_UPDATE_CA_FILE.
UpdateSettings default_update_settings();

using VersionTriple = std::array<std::uint32_t, 3>;

// Exactly three "."-separated parts of 1 to 6 ASCII digits each.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

// The host of the origin as written there (with its port, if any).
std::string update_host(std::string_view origin);

// {"current":..,"latest":..,"updateAvailable":..} or the failure text.
std::expected<std::string, std::string> check_for_update(const UpdateSettings& settings,
                                                         std::string_view own_version = "1.7.1");

}  // namespace app_lib

// The application context: everything the shell builds the app from,
// assembled once at start-up from compiled-in constants.
#pragma once

#include "app_config.hpp"
#include "asset_resolver.hpp"
#include "embedded_assets.hpp"

#include <string_view>
#include <vector>

namespace vantry_desktop::config {

struct AppContext {
    AppConfig config;
    PackageInfo package;
    EmbeddedAssets assets;
    ContentSecurityPolicy csp;
    std::vector<std::string_view> csp_exempt;
    PermissionTable permissions;

    const WindowConfig& main_window() const { return config.windows.front(); }
};

AppContext build_app_context(EmbeddedAssets assets);

}  // namespace vantry_desktop::config

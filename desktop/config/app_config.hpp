// The desktop program's shell configuration, compiled in: identity, the one
// window, the pages' content-security policy, build and bundle settings and
// the window's permissions. The values come from app.json and
// capabilities.json through the build-time generator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vantry_desktop::config {

struct WindowConfig {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
    std::string_view title_bar_style;  // "overlay": the page extends under the title bar
    bool hidden_title = false;
    // The rest are the same for every window of this app.
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool drag_drop_enabled = true;
    bool incognito = false;
    bool zoom_hotkeys = false;
};

struct CspDirective {
    std::string_view name;
    std::string_view sources;
};

struct DmgSettings {
    int window_width = 0, window_height = 0;
    int app_x = 0, app_y = 0;
    int applications_x = 0, applications_y = 0;
};

struct BundleSettings {
    std::span<const std::string_view> icons;
    std::span<const std::string_view> external_bin;
    std::string_view minimum_system_version;
    DmgSettings dmg;
};

struct BuildSettings {
    std::string_view frontend_dist;
    std::optional<std::string_view> dev_url;  // debug builds only
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
    std::string_view name;
    SemVer version;
    std::string_view version_text;
    std::string_view description;
    std::string_view package_name;
    std::span<const std::string_view> authors;
};

struct AppConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::span<const WindowConfig> windows;
    std::span<const CspDirective> csp;
    std::span<const std::string_view> csp_exempt;
    BuildSettings build;
    BundleSettings bundle;
    PackageInfo package;
};

// One command the window may call, with the scope that limits it.
struct PermissionGrant {
    std::string_view command;  // "facility:name"
    std::string_view window;   // a window pattern
    bool local_only = true;    // the app's own pages only
    std::optional<std::uint64_t> scope;
};

struct ScopeEntry {
    std::string_view url;  // a glob pattern
};

struct CommandScope {
    std::uint64_t key = 0;
    std::span<const ScopeEntry> allow;
    std::span<const ScopeEntry> deny;
};

struct PermissionTable {
    std::span<const PermissionGrant> allowed;  // sorted by command
    std::span<const CommandScope> scopes;
};

// The generated constants.
const AppConfig& app_config();
const PermissionTable& permission_table();

}  // namespace vantry_desktop::config

// The window's size, position and maximized state between runs, in
// .window-state.json of the app's data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantry_desktop::shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowState {
    int width = 0;
    int height = 0;
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;

    bool operator==(const WindowState&) const = default;
};

// The state saved for `label`; nothing when there is none or it is unusable.
std::optional<WindowState> load_window_state(const std::filesystem::path& file, const std::string& label);
// Replaces the entry of `label`, keeping the others; written atomically.
bool save_window_state(const std::filesystem::path& file, const std::string& label, const WindowState& state);

}  // namespace vantry_desktop::shell

#pragma once

#include <functional>
#include <optional>

namespace vantry_desktop::shell {
class Shell;
}

namespace app_lib {

struct ServerState;

struct RunOptions {
    // Called once on the window's loop after the set-up hook; tests drive
    // the window from here.
    std::function<void(vantry_desktop::shell::Shell&, ServerState&)> on_window;
    // Only tests turn WebKit's sandbox off.
    std::optional<bool> sandbox;
};

// Assembles the app and runs its window until the process ends.
[[noreturn]] void run();
[[noreturn]] void run(const RunOptions& options);

}  // namespace app_lib

#pragma once

namespace app_lib {

// Assembles the app and runs its window until the process ends.
[[noreturn]] void run();

}  // namespace app_lib

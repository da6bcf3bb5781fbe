// A second launch of the app, as the first one answers it.
#pragma once

#include "app_handle.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

inline constexpr std::string_view kOfficeRequestedEvent = "vantry://office-requested";

// Brings the window forward and, when the launch names an office, tells the
// page which one; opens nothing itself. `args` start with the program path.
void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace app_lib

#include "second_instance.hpp"

#include "app_paths.hpp"

#include <nlohmann/json.hpp>

namespace app_lib {

void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string&) {
    app.present_main();
    // The path as the launch gave it, neither absolute nor canonical.
    auto path = office_argument(args);
    if (!path) return;
    app.emit(std::string(kOfficeRequestedEvent),
             nlohmann::json(path_text(*path)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace app_lib

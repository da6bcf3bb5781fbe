// Web addresses open in the system's handler, only within the opener's
// scope (http and https).
#include "gtk_shell.hpp"

#include "permissions.hpp"

namespace vantry_desktop::shell {

CommandResult open_url_in_system(GtkShell& shell, const std::string& url) {
    const auto& table = shell.context().permissions;
    // The grant is looked up for the main window's label, so a link is opened under the
    // permissions that window holds.
    auto grant = config::check_command(table, "opener:open_url", shell.context().main_window().label, true);
    if (!grant) return std::unexpected(grant.error());
    // A grant that carries no scope admits no address at all.
    if (!(*grant)->scope || !config::scope_admits_url(table, *(*grant)->scope, url)) {
        return std::unexpected("Only web addresses can be opened.");
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected("Cannot open " + url + ": " + message);
    }
    // The answer is JSON text, so success without a value is null.
    return "null";
}

}  // namespace vantry_desktop::shell

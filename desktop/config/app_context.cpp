/*
 * Copies the compiled-in configuration and permissions into one context with the caller's assets,
 * turning the list of policy directives into the form that compose_page_csp() reads.
 */
#include "app_context.hpp"

namespace vantry_desktop::config {

AppContext build_app_context(EmbeddedAssets assets) {
    AppContext ctx;
    ctx.config = app_config();
    ctx.csp = policy_from(ctx.config.csp);
    ctx.csp_exempt.assign(ctx.config.csp_exempt.begin(), ctx.config.csp_exempt.end());
    ctx.assets = assets;
    ctx.package = ctx.config.package;
    ctx.permissions = permission_table();
    return ctx;
}

}  // namespace vantry_desktop::config

// How the window's asset scheme turns a request path into an embedded file,
// and the policy that goes with each page.
#pragma once

#include "app_config.hpp"
#include "embedded_assets.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry_desktop::config {

struct ResolvedAsset {
    std::string key;  // the table key that answered
    AssetBytes bytes;
    std::string_view content_type;
};

// Percent-decodes; an escape that is not two hex digits stays as written.
std::string percent_decode(std::string_view s);

// The keys to try for a request path (query and fragment ignored), in order.
std::vector<std::string> candidate_keys(std::string_view request_path);

// The first candidate that the table holds; the root page when none does.
// Nothing only when the table lacks /index.html as well.
std::optional<ResolvedAsset> resolve_asset(const EmbeddedAssetTable& table, std::string_view request_path);

std::string_view content_type_for(std::string_view key);

// The policy as a map from directive to sources; order carries no meaning.
using ContentSecurityPolicy = std::map<std::string, std::string, std::less<>>;

ContentSecurityPolicy policy_from(std::span<const CspDirective> directives);

// The header value for one page: script-src gains the global hashes and
// the page's own; exempt directives stay exactly as configured.
std::string compose_page_csp(const ContentSecurityPolicy& policy, std::span<const std::string_view> exempt,
                             const GlobalScriptHashes& global, std::span<const std::string_view> page);

}  // namespace vantry_desktop::config

/*
 * Turns a page request into an embedded file with its content type, and builds the
 * content-security policy text for a page. A request path is cut, decoded and expanded into a
 * short list of keys, which are looked up in order until one exists; the key that matched, not the
 * request, decides the content type. The policy side is separate: directives are first gathered
 * into a policy, then written out as one string with script hashes added. No state is kept between
 * calls.
 */
#include "asset_resolver.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vantry_desktop::config {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs two characters after the percent sign, so a cut "%4" at the end stays as it is,
        // like "%zz". "%2F" gives 2 * 16 + 15 = 47, a slash.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                // Skips the two digits so that the result is not decoded again: "%2541" becomes
                // "%41", not "A".
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::vector<std::string> candidate_keys(std::string_view request_path) {
    // Cut before decoding, so an encoded %3F stays part of the file name instead of starting a
    // query.
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string p = percent_decode(path);
    if (p.empty()) {
        p = "index.html";
    } else if (p.front() == '/') {
        p.erase(0, 1);
    }
    // "/docs/?x=1" gives /docs, /docs.html, /docs/index.html and last /index.html, so an unknown
    // path falls back to the start page, which can then route it itself. "/" gives /index.html as
    // its first key.
    return {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};
}

std::optional<ResolvedAsset> resolve_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
    for (std::string& key : candidate_keys(request_path)) {
        // A missing key moves on to the next candidate, while a key that exists ends the search
        // whether or not its bytes can be read.
        if (!table.find(key)) continue;
        auto bytes = table.get(key);
        if (!bytes) return std::nullopt;  // a damaged stream: never serve a wrong file in its place
        // Has to run before key is moved from below. The view stays valid afterwards because it
        // points to a string literal, not into key.
        std::string_view type = content_type_for(key);
        return ResolvedAsset{std::move(key), std::move(*bytes), type};
    }
    return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},
        {".map", "application/json"},
        {".xml", "application/xml"},
        {".mp4", "video/mp4"},
    }};
    // Looks at the last path segment alone, so the dot in "/v1.2/readme" is not taken for an
    // extension. Within the name the last dot counts: app.min.js is .js.
    std::size_t slash = key.rfind('/');
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot));
    // std::tolower is undefined for negative values, so bytes above 127 must arrive as unsigned
    // char.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

ContentSecurityPolicy policy_from(std::span<const CspDirective> directives) {
    ContentSecurityPolicy policy;
    for (const auto& d : directives) policy.emplace(std::string(d.name), std::string(d.sources));
    return policy;
}

// Joins directives with "; " in the policy's own order. Hashes are appended as given, so they must
// already carry the quotes the header needs. A policy without script-src gets no hashes at all, as
// none is added for it.
std::string compose_page_csp(const ContentSecurityPolicy& policy, std::span<const std::string_view> exempt,
                             const GlobalScriptHashes& global, std::span<const std::string_view> page) {
    std::string out;
    for (const auto& [name, sources] : policy) {
        if (!out.empty()) out += "; ";
        out += name;
        out += ' ';
        out += sources;
        bool is_exempt = std::find(exempt.begin(), exempt.end(), name) != exempt.end();
        // An exempt script-src keeps exactly its configured sources; otherwise the shared hashes
        // come first, then those of this page.
        if (is_exempt || name != "script-src") continue;
        for (std::string_view h : global.hashes) {
            out += ' ';
            out += h;
        }
        for (std::string_view h : page) {
            out += ' ';
            out += h;
        }
    }
    return out;
}

}  // namespace vantry_desktop::config

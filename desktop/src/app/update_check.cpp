/*
 * Fetches the version file from the update origin and turns it into a JSON answer or a sentence
 * that says what failed. check_for_update tests the origin, prepares curl and blocks its caller
 * during the transfer. Meanwhile on_body collects the reply in Body, or breaks the transfer off
 * and leaves a flag that says why. The flags, the status and the JSON are judged only afterwards,
 * in that order.
 */
#include "update_check.hpp"

#include "curl_get.hpp"

#include <nlohmann/json.hpp>

#ifndef VANTRY_UPDATE_ORIGIN
#define VANTRY_UPDATE_ORIGIN "https://updates.vtry.it"
#endif
#ifndef VANTRY_UPDATE_CA_FILE
#define VANTRY_UPDATE_CA_FILE ""
#endif

namespace app_lib {

namespace {
// Shared by check_for_update and on_body; curl must be set before the transfer starts, because
// on_body asks it for the status.
struct Body {
    CURL* curl = nullptr;
    std::string bytes;
    bool too_long = false;
    bool bad_status = false;
};

// Returning fewer bytes than were given makes curl abort with a write error, which does not tell
// the reason; hence the two flags. A body of exactly 4096 bytes passes, while 4000 held and 97
// more are refused.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(body->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        body->bad_status = true;
        return 0;
    }
    if (body->bytes.size() + n > kUpdateBodyLimit) {
        body->too_long = true;
        return 0;
    }
    body->bytes.append(data, n);
    return n;
}
}  // namespace

UpdateSettings default_update_settings() {
    UpdateSettings s;
    s.origin = VANTRY_UPDATE_ORIGIN;
    if (std::string_view ca = VANTRY_UPDATE_CA_FILE; !ca.empty()) s.ca_file = std::string(ca);
    return s;
}

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
    VersionTriple out{};
    std::size_t part = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        const std::string_view p = text.substr(0, dot);
        if (part >= 3 || p.empty() || p.size() > 6) return std::nullopt;
        std::uint32_t v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + std::uint32_t(c - '0');
        }
        out[part++] = v;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (part != 3) return std::nullopt;
    return out;
}

std::string update_host(std::string_view origin) {
    if (auto s = origin.find("://"); s != std::string_view::npos) origin.remove_prefix(s + 3);
    return std::string(origin.substr(0, origin.find_first_of("/?#")));
}

std::expected<std::string, std::string> check_for_update(const UpdateSettings& settings, std::string_view own_version) {
    const std::string host = update_host(settings.origin);
    const std::string unreachable = "Couldn't reach " + host + ".";
    const std::string bad_reply = host + " gave an unexpected reply.";
    auto client_error = [](std::string_view why) { return std::unexpected("HTTP client: " + std::string(why)); };

    if (!settings.origin.starts_with("https://") || host.empty() ||
        settings.origin.size() != std::string_view("https://").size() + host.size()) {
        return client_error("the update origin is not an HTTPS origin");
    }
    Body body;
    auto curl = curl_get_handle(settings.origin + "/version.json", "https", settings.limit, &on_body, &body);
    if (!curl) return client_error(curl.error());
    CURL* c = curl->get();
    body.curl = c;
    CurlOptions opt(c);
    opt.set(CURLOPT_REDIR_PROTOCOLS_STR, "https").set(CURLOPT_SSL_VERIFYPEER, 1L).set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.ca_file) opt.set(CURLOPT_CAINFO, settings.ca_file->c_str());
    if (opt.code() != CURLE_OK) return client_error(curl_easy_strerror(opt.code()));

    const CURLcode done = curl_easy_perform(c);
    // Tested before the curl code: on_body's abort also makes done an error, and an overlong reply
    // would then be reported as a host that could not be reached.
    if (body.too_long) return std::unexpected(bad_reply);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (done != CURLE_OK || body.bad_status || status != 200) return std::unexpected(unreachable);

    auto doc = nlohmann::json::parse(body.bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected(bad_reply);
    auto v = doc.find("version");
    if (v == doc.end() || !v->is_string()) return std::unexpected(bad_reply);
    const std::string latest_text = v->get<std::string>();
    auto latest = parse_version_triple(latest_text);
    if (!latest) return std::unexpected(bad_reply);
    auto own = parse_version_triple(own_version);
    if (!own) return std::unexpected("Own version '" + std::string(own_version) + "' is not MAJOR.MINOR.PATCH");

    nlohmann::ordered_json answer;
    answer["current"] = std::string(own_version);
    answer["latest"] = latest_text;
    // Arrays compare part by part as numbers, so 1.10.0 is newer than 1.9.9; an equal or older
    // version gives false.
    answer["updateAvailable"] = *latest > *own;
    return answer.dump();
}

}  // namespace app_lib

// An office that another process on this machine serves: who holds it and,
// for a server program that answers, where the page can reach it.
#include "office_runtime.hpp"

#include "app_paths.hpp"
#include "curl_get.hpp"
#include "host_api.hpp"

#include "log/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace app_lib {

namespace fs = std::filesystem;
namespace office = vantry_host::office;
namespace vlog = vantry_host::log;

namespace {
// The body is never read: the first byte of it ends the transfer.
std::size_t stop_at_body(char*, std::size_t, std::size_t, void*) { return 0; }

// Keeps the key with null when there is no text, so the object has the same fields for each
// holder.
nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// Gives the holder only for a Held error whose host equals this machine's node name. A lock held
// from another machine, or one without holder details, gives nothing, and the caller treats it as
// an ordinary failure.
std::optional<office::LockHolder> holder_on_this_machine(const SwitchError& error, std::string_view node_name) {
    if (error.kind != SwitchError::Kind::Held || !error.holder) return std::nullopt;
    if (error.holder->host != node_name) return std::nullopt;
    return error.holder;
}

// True when the server answers with a 2xx status within the limit. The limit also bounds the
// connect step, so a dead port cannot stall the start for long.
bool probe_holder_health(std::uint16_t port, std::chrono::milliseconds limit) {
    // Always the loopback address itself: no redirect elsewhere, plain HTTP
    // only, and no proxy from the environment.
    auto handle = curl_get_handle(fmt::format("http://127.0.0.1:{}/api/health", port), "http", limit,
                                  stop_at_body, nullptr);
    if (!handle) return false;
    CURL* curl = handle->get();
    CurlOptions opt(curl);
    opt.set(CURLOPT_PROXY, "").set(CURLOPT_NOPROXY, "*").set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    // If an option could not be set, a proxy might still apply, so no request is sent.
    if (opt.code() != CURLE_OK) return false;
    CURLcode rc = curl_easy_perform(curl);
    // Stays 0 when no response arrives, which fails the range test below.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A write error is the normal end here: stop_at_body takes 0 bytes, so libcurl aborts as soon
    // as a body arrives. A 200 with a body gives that code and counts as healthy; an empty body
    // gives CURLE_OK. A 302 or 404 fails on the status, a timeout on the code.
    return (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) && status >= 200 && status <= 299;
}

std::string to_json(const OfficeHeldElsewhere& r, std::optional<std::string_view> state_tag) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // The tag is added only when the caller gives one. The event below sends the record without
    // it.
    if (state_tag) j["state"] = std::string(*state_tag);
    j["path"] = r.path;
    j["officeName"] = opt_text(r.office_name);
    j["holderKind"] = opt_text(r.holder_kind);
    j["pid"] = r.pid;
    j["holderVersion"] = r.holder_version;
    j["appVersion"] = r.app_version;
    j["httpPort"] = r.http_port ? nlohmann::ordered_json(*r.http_port) : nlohmann::ordered_json(nullptr);
    j["url"] = opt_text(r.url);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds the record, stores it for later readers, tells the page and returns the lock error's
// text, which the runtime passes on as its own failure.
std::string report_served_elsewhere(const office::LockHolder& holder, const fs::path& office_path, ServerState& state,
                                    AppHandle& app) {
    OfficeHeldElsewhere record;
    // The url is set only for a server program that has a port and answers the probe. For other
    // holders the port is still reported, but the page gets no address.
    if (holder.kind == office::HolderKind::Server && holder.http_port && probe_holder_health(*holder.http_port)) {
        record.url = fmt::format("http://127.0.0.1:{}", *holder.http_port);
    }
    record.path = path_text(office_path);
    // An unreadable manifest just leaves the name null; the report goes out all the same.
    if (auto manifest = office::read_office_manifest(office_path)) record.office_name = manifest->name;
    if (holder.kind) record.holder_kind = std::string(office::holder_kind_name(*holder.kind));
    record.pid = holder.pid;
    record.holder_version = holder.version;
    record.app_version = std::string(office::kProgramVersion);
    record.http_port = holder.http_port;
    vlog::warn(kRuntimeTarget, "{} is open in another Vantry on this machine (process {}); opening nothing.",
               record.path, holder.pid);
    {
        // Locked after the probe, so the mutex is not held during a network wait. The record is
        // stored before the event, so whoever reads the state on hearing it finds the record.
        std::lock_guard lock(state.elsewhere_mutex);
        state.elsewhere = record;
    }
    app.emit(std::string(kOfficeServedHereEvent), to_json(record));
    return office::to_string(office::LockError::held(holder));
}

}  // namespace app_lib

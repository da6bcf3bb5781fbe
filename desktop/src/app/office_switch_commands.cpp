/*
 * Carries out the window's requests to create, open or switch an office, and answers its questions
 * about status and session. The three switching commands check their input, settle on one
 * directory and leave the switch itself to switch_to_office or open_office_path, whose result
 * comes back as the opened office or an error text. Status and session change nothing: they read
 * the served office under its lock, and the session also waits briefly for the host to publish
 * one. These functions block on files, locks or the host's runtime.
 */
#include "office_switch_commands.hpp"

#include "app_paths.hpp"
#include "host_api.hpp"
#include "location.hpp"
#include "register.hpp"

#include "mdns/mdns.hpp"
#include "services/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <future>

namespace app_lib {

namespace fs = std::filesystem;
namespace office = vantry_host::office;
namespace host = vantry_host::host;
namespace asio = boost::asio;

namespace {
constexpr std::string_view kHostNotStarted = "The host has not started yet.";
constexpr auto kSessionWait = std::chrono::seconds(2);

std::expected<OfficeOpened, std::string> answer(SwitchResult r) {
    if (!r) return std::unexpected(r.error().to_string());
    return *r;
}

// stat resolves symbolic links, so a link to a directory counts as one. A failed stat, whether the
// path is missing or unreachable, answers false.
bool is_directory_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The refusals come first and the disk is touched only after them: overlap with a known office, an
// existing office.json, then other contents. A directory that exists but is empty passes all
// three.
std::expected<OfficeOpened, std::string> create_office(ServerState& state, AppHandle& app,
                                                       const std::string& parent_dir, const std::string& name) {
    const fs::path dir = office::canonicalize_partial(new_office_dir(parent_dir, name));
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(std::string(kHostNotStarted));
    auto reg = load_office_register(paths->register_path);
    if (auto overlap = find_overlapping_office(dir, known_office_locations(reg, paths->data_dir))) {
        return std::unexpected(fmt::format(
            "That location overlaps the office at {}. An office cannot hold another one.", path_text(*overlap)));
    }
    // Tested before dir_has_entries, because a directory with an office.json also has entries and
    // would get the less exact message about files.
    if (is_regular_following_links(office::office_json_path(dir))) {
        return std::unexpected(fmt::format("{} is already an office.", path_text(dir)));
    }
    if (dir_has_entries(dir)) {
        return std::unexpected(fmt::format("{} already holds files. Pick a name nothing else uses.", path_text(dir)));
    }
    if (auto made = office::create_dir_all(dir); !made) {
        return std::unexpected(fmt::format("Cannot create {}: {}", path_text(dir), made.error().text()));
    }
    auto manifest = office::new_office_manifest(office::clean_office_name(name));
    // The manifest has to be on disk before the switch: switch_to_office gets no new name below,
    // so it is asked to open an office and not to create one.
    if (auto written = office::write_office_manifest(dir, manifest); !written) {
        return std::unexpected(fmt::format("Cannot write {}/office.json: {}", path_text(dir), written.error().text()));
    }
    return answer(switch_to_office(state, app, dir, std::nullopt));
}

std::expected<OfficeOpened, std::string> open_office_at(ServerState& state, AppHandle& app, const std::string& path) {
    return answer(open_office_path(state, app, path));
}

std::expected<OfficeOpened, std::string> switch_office(ServerState& state, AppHandle& app, const std::string& id) {
    auto paths = state.paths.get();
    if (!paths) return std::unexpected(std::string(kHostNotStarted));
    auto reg = load_office_register(paths->register_path);
    // The entry points into reg, so reg must stay alive and unchanged until the switch has
    // returned.
    const OfficeEntry* entry = find_register_entry(reg, id);
    if (!entry) return std::unexpected(office::to_string(office::OpenError::not_registered()));
    // A registered office may sit on a drive that is unplugged. Checking here gives the person
    // advice they can act on, and the entry stays in the register.
    if (!is_directory_following_links(entry->path)) {
        return std::unexpected(fmt::format("{} is not there. Reconnect the drive it lives on, or locate it again.",
                                           path_text(entry->path)));
    }
    return answer(switch_to_office(state, app, entry->path, std::nullopt));
}

std::string office_status_json(ServerState& state) {
    {
        // The read lock covers the copying of the fields, since served refers into the shared
        // state. It is released at the end of the block, before elsewhere_mutex is taken, so the
        // two are not held together here.
        auto r = state.served.lock().read_blocking();
        if (const auto& served = state.served.get()) {
            OfficeOpened o = office_opened_info(*served);
            nlohmann::ordered_json j = nlohmann::ordered_json::object();
            j["state"] = "open";
            j["id"] = o.id;
            j["name"] = o.name;
            j["path"] = o.path;
            // The replace handler swaps bytes that are not UTF-8 for the replacement character;
            // the default handler would throw on such a path.
            return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    std::optional<OfficeHeldElsewhere> record;
    {
        std::lock_guard lock(state.elsewhere_mutex);
        record = state.elsewhere;
    }
    if (record) return to_json(*record, "servedHere");
    return R"({"state":"none"})";
}

std::optional<host::ServedOffice> wait_for_served_office(host::HostState& h, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    // One fixed deadline spans all rounds. With a limit of 2 s, a wake after 0.5 s that finds no
    // office leaves 1.5 s for the next wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The version is read before the office. An office published between the two lines then
        // counts as a change from the seen version, and the wait below does not sleep through it.
        const std::uint64_t seen = h.served.version();
        if (auto current = h.served.current()) return current;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
        auto wait = [&h, seen, left]() -> vantry_host::Task<bool> {
            // The first of the two to finish ends the wait and cancels the other. Index 0 means
            // the version changed, index 1 that the time ran out.
            auto woke = co_await (h.served.changed(seen) || vantry_host::sleep_for(left));
            co_return woke.index() == 0;
        };
        // After a timeout one last look still catches an office published right at the deadline.
        if (!vantry_host::wait_on_runtime(h.hub->runtime, wait())) return h.served.current();
    }
}

std::expected<std::string, std::string> get_host_session(ServerState& state) {
    auto served = wait_for_served_office(*state.host, kSessionWait);
    if (!served) return std::unexpected(std::string(kHostNotStarted));
    std::string office_path;
    {
        // The path comes from the app's own state, not from the host's published office, and stays
        // empty when that state holds no office.
        auto r = state.served.lock().read_blocking();
        if (const auto& handle = state.served.get()) office_path = path_text(handle->dir());
    }
    auto ips = vantry_host::mdns::list_lan_ipv4();
    const bool degraded = state.host->hub->degraded->load();
    // The coroutine uses locals by reference, so build and those locals must outlive it; they do,
    // because this thread blocks until the reply is there.
    auto build = [&]() -> vantry_host::Task<host::SessionReply> {
        host::ServedOffice office = *served;
        std::vector<std::string> local = ips;
        co_return co_await host::build_session_reply(office, "127.0.0.1", std::move(local), degraded,
                                                     state.host->hub->blocking);
    };
    host::SessionReply reply = vantry_host::wait_on_runtime(state.host->hub->runtime, build());
    if (state.host->mdns) reply.mdns_name = host::announced_host_name(*state.host->mdns);
    auto j = nlohmann::ordered_json::parse(host::session_reply_json(reply));
    j["officePath"] = office_path;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace app_lib

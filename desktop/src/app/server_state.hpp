// The app's one shared state: the host that runs in this process, the
// office it serves, the app's paths, the switch lock and the report of an
// office that another process on this machine serves.
#pragma once

#include "host_api.hpp"
#include "office_guard.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace app_lib {

struct AppPaths {
    std::filesystem::path register_path;  // offices.json
    std::filesystem::path data_dir;
    std::filesystem::path web_dir;  // the on-disk front-end served to browsers
};

// An office that another process on this machine holds.
struct OfficeHeldElsewhere {
    std::string path;
    std::optional<std::string> office_name;
    std::optional<std::string> holder_kind;  // "desktop" or "server"
    std::uint32_t pid = 0;
    std::string holder_version;
    std::string app_version;
    std::optional<std::uint16_t> http_port;
    std::optional<std::string> url;
};

// Written once; a second set keeps the first value.
template <typename T>
class SetOnce {
public:
    bool set(T value) {
        std::lock_guard lock(m_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    std::optional<T> get() const {
        std::lock_guard lock(m_);
        return value_;
    }

private:
    mutable std::mutex m_;
    std::optional<T> value_;
};

struct ServerState {
    explicit ServerState(std::unique_ptr<vantry_host::host::HostState> h) : host(std::move(h)) {}
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    std::unique_ptr<vantry_host::host::HostState> host;
    vantry_host::AsyncShared<std::optional<vantry_host::office::OfficeHandle>> served;
    SetOnce<AppPaths> paths;
    vantry_host::AsyncRwLock switch_lock;  // taken for writing only: a mutual exclusion
    std::mutex elsewhere_mutex;
    std::optional<OfficeHeldElsewhere> elsewhere;
    // Exports hold it shared, a switch exclusively: an export never reads one
    // office's rooms under another's case files.
    OfficeGuard office_guard;
    // What a host start asks for; a taken port falls back to a free one.
    std::uint16_t http_port = 3883;
    std::uint16_t board_port = 8080;
    // Under switch_lock: a command has made an office the served one, and the
    // start-up runtime must not replace it.
    bool office_chosen = false;
};

}  // namespace app_lib

#include "office_guard.hpp"

#include "host_api.hpp"

namespace app_lib {

std::unique_lock<std::mutex> OfficeGuard::export_into(const std::filesystem::path& dir) {
    std::string key = vantry_host::office::canonicalize_partial(dir).native();
    std::shared_ptr<std::mutex> m;
    {
        std::lock_guard lock(dirs_m_);
        auto& slot = dirs_[key];
        if (!slot) slot = std::make_shared<std::mutex>();
        m = slot;
    }
    // The map keeps the mutex alive for the process's life.
    return std::unique_lock(*m);
}

}  // namespace app_lib

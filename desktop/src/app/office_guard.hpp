// The guard between reading the served office (exports, backups) and
// switching it, and the one-at-a-time rule for exports into one directory.
// Both are taken on command-pool threads only, never on a host worker.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace app_lib {

class OfficeGuard {
public:
    // An export or backup: many at once, never across a switch.
    std::shared_lock<std::shared_mutex> reading() { return std::shared_lock(m_); }
    // A switch, from stopping the old host to serving the new one.
    std::unique_lock<std::shared_mutex> switching() { return std::unique_lock(m_); }

    // Held for the whole of an export into `dir` (compared in canonical
    // form), so two exports never write one directory at the same time.
    std::unique_lock<std::mutex> export_into(const std::filesystem::path& dir);

private:
    std::shared_mutex m_;
    std::mutex dirs_m_;
    std::map<std::string, std::shared_ptr<std::mutex>> dirs_;
};

// How an export holds both: the office first, then its directory.
struct ExportGuard {
    std::shared_lock<std::shared_mutex> office;
    std::unique_lock<std::mutex> dir;
};

inline ExportGuard guard_export(OfficeGuard& guard, const std::filesystem::path& dir) {
    ExportGuard g;
    g.office = guard.reading();
    g.dir = guard.export_into(dir);
    return g;
}

}  // namespace app_lib

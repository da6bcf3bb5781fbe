/*
 * Keeps a mutex-guarded list of granted paths in the order they came. A successful take erases one
 * entry, so a path granted twice can be taken twice.
 */
#include "path_grants.hpp"

#include <algorithm>

namespace app_lib {

void PathGrants::grant(std::string path, PathGrantKind kind) {
    std::lock_guard lock(m_);
    if (grants_.size() >= kMaxGrants) grants_.erase(grants_.begin());
    grants_.emplace_back(std::move(path), kind);
}

bool PathGrants::take(std::string_view path, PathGrantKind kind) {
    std::lock_guard lock(m_);
    // Paths compare as plain text: a grant for "/a/b" does not match "/a/b/".
    auto it = std::find_if(grants_.begin(), grants_.end(),
                           [&](const auto& g) { return g.second == kind && g.first == path; });
    if (it == grants_.end()) return false;
    grants_.erase(it);
    return true;
}

bool PathGrants::take_if(PathGrantKind kind, const std::function<bool(const std::string&)>& covers) {
    std::lock_guard lock(m_);
    // covers runs with m_ held, so it must not call back into this object.
    auto it = std::find_if(grants_.begin(), grants_.end(),
                           [&](const auto& g) { return g.second == kind && covers(g.first); });
    if (it == grants_.end()) return false;
    grants_.erase(it);
    return true;
}

PathGrants& path_grants() {
    static PathGrants grants;
    return grants;
}

}  // namespace app_lib

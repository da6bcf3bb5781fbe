/*
 * Answers two questions from the permission table: may a window call a command, and does a URL
 * fall within a given scope. Both rest on glob_match, and both refuse when the table has no entry.
 * A permitted command yields its grant, a refused one a message naming window and command.
 */
#include "permissions.hpp"

#include <algorithm>

namespace vantry_desktop::config {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point per star.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Let the latest star swallow one more character and retry: with *ab on aab, the
            // mismatch at t = 1 restarts there with p = 1 and then matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

const PermissionGrant* find_grant(const PermissionTable& table, std::string_view command) {
    // The binary search relies on grants sorted by command, as the generator writes them.
    auto it = std::lower_bound(table.allowed.begin(), table.allowed.end(), command,
                               [](const PermissionGrant& g, std::string_view c) { return g.command < c; });
    if (it == table.allowed.end() || it->command != command) return nullptr;
    return &*it;
}

std::expected<const PermissionGrant*, std::string> check_command(const PermissionTable& table,
                                                                  std::string_view command,
                                                                  std::string_view window, bool local) {
    const PermissionGrant* grant = find_grant(table, command);
    if (grant && (local || !grant->local_only) && glob_match(grant->window, window)) return grant;
    return std::unexpected("The window " + std::string(window) + " is not allowed to call " + std::string(command) +
                           ".");
}

bool scope_admits_url(const PermissionTable& table, std::uint64_t scope, std::string_view url) {
    for (const CommandScope& s : table.scopes) {
        if (s.key != scope) continue;
        // Deny patterns go first, so a URL matching both lists is refused.
        for (const ScopeEntry& d : s.deny) {
            if (glob_match(d.url, url)) return false;
        }
        // An empty allow list admits nothing, and a later scope with the same key is never
        // consulted.
        return std::any_of(s.allow.begin(), s.allow.end(), [&](const ScopeEntry& a) { return glob_match(a.url, url); });
    }
    return false;
}

}  // namespace vantry_desktop::config

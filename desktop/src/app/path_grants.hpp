// Paths the person chose in the shell's own dialogs. A command that writes to
// or reads from a path the page names takes it only when a dialog returned
// it, once: the page cannot aim a command at a file nobody picked.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

enum class PathGrantKind { OpenFile, Directory, SaveFile };

class PathGrants {
public:
    void grant(std::string path, PathGrantKind kind);
    // True, and the grant is used up, when a dialog of that kind returned
    // exactly this path.
    bool take(std::string_view path, PathGrantKind kind);
    // The same for the first grant of that kind that `covers` accepts.
    bool take_if(PathGrantKind kind, const std::function<bool(const std::string&)>& covers);

private:
    static constexpr std::size_t kMaxGrants = 64;  // the oldest go first
    std::mutex m_;
    std::vector<std::pair<std::string, PathGrantKind>> grants_;
};

// The process's grants, filled by the shell's dialogs.
PathGrants& path_grants();

}  // namespace app_lib

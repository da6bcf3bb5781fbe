/*
 * Keeps the window's geometry as JSON, one object per window label. Loading and saving both start
 * from the whole file, and a missing or damaged one counts as empty, so a save over it starts
 * afresh. A save changes one entry, writes everything to a temporary file beside the target and
 * renames it into place.
 */
#include "window_state.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vantry_desktop::shell {

namespace {
using nlohmann::ordered_json;

// Sizes beyond any screen are a damaged file, not a wish.
constexpr int kLargest = 100000;

ordered_json read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return ordered_json::object();
    std::ostringstream ss;
    ss << in.rdbuf();
    // Parsing without exceptions turns bad text into a discarded value, which is no object either.
    ordered_json j = ordered_json::parse(ss.str(), nullptr, false);
    return j.is_object() ? j : ordered_json::object();
}

std::optional<int> int_field(const ordered_json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<long long>();
    // Checked while still long long, since narrowing first could bring a huge number back into
    // range.
    if (v < -kLargest || v > kLargest) return std::nullopt;
    return int(v);
}
}  // namespace

std::optional<WindowState> load_window_state(const std::filesystem::path& file, const std::string& label) {
    ordered_json all = read_all(file);
    auto it = all.find(label);
    if (it == all.end() || !it->is_object()) return std::nullopt;
    WindowState s;
    auto w = int_field(*it, "width"), h = int_field(*it, "height");
    if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
    s.width = *w;
    s.height = *h;
    s.x = int_field(*it, "x");
    s.y = int_field(*it, "y");
    // A position needs both halves: an x without a y is dropped, and the size is still used.
    if (!s.x || !s.y) s.x = s.y = std::nullopt;
    auto m = it->find("maximized");
    s.maximized = m != it->end() && m->is_boolean() && m->get<bool>();
    return s;
}

bool save_window_state(const std::filesystem::path& file, const std::string& label, const WindowState& state) {
    ordered_json all = read_all(file);
    ordered_json entry = ordered_json::object();
    entry["width"] = state.width;
    entry["height"] = state.height;
    if (state.x && state.y) {
        entry["x"] = *state.x;
        entry["y"] = *state.y;
    }
    entry["maximized"] = state.maximized;
    all[label] = entry;
    std::string bytes = all.dump(2);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::filesystem::path tmp = file;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // A short write counts as failure, and fsync comes before the rename so that the final name
    // does not stand for data not yet on disk.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    std::filesystem::rename(tmp, file, ec);
    return !ec;
}

}  // namespace vantry_desktop::shell

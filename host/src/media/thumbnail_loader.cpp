// The host's side of the thumbnail functions: each call goes to the thumbnail
// module, loaded once on first use from beside the executable or, in a build
// tree, from where the build put it.
#include "log/log.hpp"
#include "media/thumbnail_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#ifndef VANTRY_THUMBNAIL_MODULE_FILE
#define VANTRY_THUMBNAIL_MODULE_FILE "libvantry-thumbnails.so"
#endif
#ifndef VANTRY_THUMBNAIL_MODULE_BUILT
#define VANTRY_THUMBNAIL_MODULE_BUILT ""
#endif

namespace vantry_host::media {

namespace fs = std::filesystem;

namespace {

// readlink adds no terminator, so the string is built from the returned length; on failure the
// empty path makes load_module skip this candidate.
fs::path executable_dir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return fs::path(std::string(buf, static_cast<std::size_t>(n))).parent_path();
}

// Returns the table of the first candidate that loads and matches the version. `why` keeps the
// last rejection; a file that does not exist is passed over without setting it.
const ThumbnailModule* load_module(std::string& why) {
    std::vector<fs::path> candidates;
    if (auto dir = executable_dir(); !dir.empty()) candidates.push_back(dir / VANTRY_THUMBNAIL_MODULE_FILE);
    if (std::string_view(VANTRY_THUMBNAIL_MODULE_BUILT).size() > 0) candidates.emplace_back(VANTRY_THUMBNAIL_MODULE_BUILT);
    for (const auto& path : candidates) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        // Kept loaded for the life of the process: libvips does not unload cleanly.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = ::dlerror();
            why = e ? e : "dlopen failed";
            continue;
        }
        using Entry = const ThumbnailModule* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, kThumbnailModuleEntry));
        const ThumbnailModule* table = entry ? entry() : nullptr;
        // The version is compared before any function pointer is called, since a module built
        // against another table could place or type them differently. A missing entry symbol ends
        // up here too, as a null table.
        if (table && table->version == kThumbnailModuleVersion) return table;
        why = path.string() + " is not a thumbnail module of this version";
    }
    if (why.empty()) why = std::string("no ") + VANTRY_THUMBNAIL_MODULE_FILE + " beside the program";
    return nullptr;
}

// Loading is tried once per process and a failure is remembered like a success: later calls get
// null at once, without a second warning or another search.
const ThumbnailModule* module() {
    static std::once_flag once;
    static const ThumbnailModule* table = nullptr;
    std::call_once(once, [] {
        std::string why;
        table = load_module(why);
        if (!table) log::warn("vantry_host::media", "Board thumbnails are off: {}", why);
    });
    return table;
}

}  // namespace

// Without the module the result is {0, 0}, which cannot be mistaken for a real size because the
// module rounds each side up to at least 1.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint64_t width, std::uint64_t height,
                                                       std::uint32_t bound) {
    const ThumbnailModule* m = module();
    return m ? m->size(width, height, bound) : std::pair<std::uint32_t, std::uint32_t>{0, 0};
}

ThumbnailOutcome make_board_jpg_checked(const fs::path& media_dir, std::string_view id, const fs::path& stored,
                                        std::uint32_t bound) {
    // The fallback below sets just the reason, as a fresh ThumbnailOutcome already starts out as
    // Failed.
    if (const ThumbnailModule* m = module()) return m->make_checked(media_dir, id, stored, bound);
    ThumbnailOutcome out;
    out.reason = "thumbnail module unavailable";
    return out;
}

void make_board_jpg(const fs::path& media_dir, std::string_view id, const fs::path& stored, std::uint32_t bound) {
    (void)make_board_jpg_checked(media_dir, id, stored, bound);
}

// False means either that the module did not load, in which case the setting is dropped, or that
// the module reports its PNG reader as unavailable.
bool set_png_reader_for_tests(bool on) {
    const ThumbnailModule* m = module();
    return m && m->set_png_reader(on);
}

}  // namespace vantry_host::media

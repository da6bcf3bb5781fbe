// The table the thumbnail module hands to the host. The module holds every
// libvips call; the host loads it on the first thumbnail, so a server that
// never makes one never maps libvips and the hundred libraries it pulls in.
#pragma once

#include "media/thumbnail.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace vantry_host::media {

inline constexpr std::uint32_t kThumbnailModuleVersion = 1;
inline constexpr const char* kThumbnailModuleEntry = "vantry_thumbnail_module";

struct ThumbnailModule {
    std::uint32_t version;
    ThumbnailOutcome (*make_checked)(const std::filesystem::path& media_dir, std::string_view id,
                                     const std::filesystem::path& stored, std::uint32_t bound);
    bool (*set_png_reader)(bool on);
    std::pair<std::uint32_t, std::uint32_t> (*size)(std::uint64_t width, std::uint64_t height, std::uint32_t bound);
};

}  // namespace vantry_host::media

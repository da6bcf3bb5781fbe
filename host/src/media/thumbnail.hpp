// Board thumbnails: a reduced, upright JPEG "{id}.board.jpg" beside an
// uploaded image that is larger than its bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantry_host::media {

inline constexpr std::uint32_t kIndexThumbnailBound = 640;
inline constexpr std::uint32_t kBoardThumbnailBound = 2048;
// Decoded pixels of one image may need at most this many bytes.
inline constexpr std::uint64_t kThumbnailAllocationLimit = 536870912;  // 512 MiB

struct ThumbnailOutcome {
    enum class Result { Written, FitsBound, Failed };
    Result result = Result::Failed;
    std::string reason;  // why it failed, for tests; never logged
    std::uint32_t width = 0, height = 0;  // of the written thumbnail
};

// "{id}.board.jpg"
inline std::string thumbnail_file_name(std::string_view id) { return std::string(id) + ".board.jpg"; }

// Writes the thumbnail of `stored` into `media_dir` when the image's longer
// side exceeds `bound`. Blocking, for the blocking pool. The file appears
// whole or not at all: it is written under a hidden temporary name and
// renamed into place.
ThumbnailOutcome make_board_jpg_checked(const std::filesystem::path& media_dir, std::string_view id,
                                        const std::filesystem::path& stored, std::uint32_t bound);

// The upload's form: every failure ends the job silently.
void make_board_jpg(const std::filesystem::path& media_dir, std::string_view id,
                    const std::filesystem::path& stored, std::uint32_t bound);

// Test hook: false sends PNG files through libvips's own loader. Returns
// whether the faster PNG reader is available at all.
bool set_png_reader_for_tests(bool on);

// The thumbnail's size for an image of width x height within bound x bound.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint64_t width, std::uint64_t height,
                                                       std::uint32_t bound);

}  // namespace vantry_host::media

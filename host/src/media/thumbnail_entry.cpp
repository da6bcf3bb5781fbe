// The thumbnail module's one exported symbol.
#include "media/thumbnail_module.hpp"

// Gives the host a pointer to one static function table, so a single symbol lookup reaches every
// function and the version.
extern "C" __attribute__((visibility("default"))) const vantry_host::media::ThumbnailModule*
vantry_thumbnail_module() {
    using namespace vantry_host::media;
    static const ThumbnailModule table{kThumbnailModuleVersion, &make_board_jpg_checked, &set_png_reader_for_tests,
                                       &thumbnail_size};
    return &table;
}

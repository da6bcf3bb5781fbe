// Pictures for the media tests of the host and of the desktop app, made by libvips.
#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace test_image {

namespace fs = std::filesystem;

// A w x h image saved by libvips in the format its name says.
inline void make_image(const fs::path& path, int w, int h, int orientation = 0) {
    ASSERT_EQ(VIPS_INIT("media-test"), 0);
    VipsImage* black = nullptr;
    vips_black(&black, w, h, "bands", 3, nullptr);
    VipsImage* img = nullptr;
    vips_cast_uchar(black, &img, nullptr);
    g_object_unref(black);
    VipsImage* mem = vips_image_copy_memory(img);
    g_object_unref(img);
    double ink[3] = {255, 255, 255};
    vips_draw_rect(mem, ink, 3, 0, 0, std::max(1, w / 2), std::max(1, h / 2), "fill", TRUE, nullptr);
    if (orientation) vips_image_set_int(mem, "orientation", orientation);
    fs::create_directories(path.parent_path());
    ASSERT_EQ(vips_image_write_to_file(mem, path.c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(mem);
}

inline std::pair<int, int> image_size(const fs::path& path) {
    VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
    if (!img) return {0, 0};
    std::pair<int, int> out{vips_image_get_width(img), vips_image_get_height(img)};
    g_object_unref(img);
    return out;
}

}  // namespace test_image

// What the window's scheme answers for one request: the embedded file as a
// stream for WebKit to read, its content type and, for a page, its policy.
// Kept apart from the WebKit callback so the desktop bench times exactly it.
#pragma once

#include "app_context.hpp"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantry_desktop::shell {

struct AssetAnswer {
    struct Unref {
        void operator()(GInputStream* s) const { g_object_unref(s); }
    };
    std::unique_ptr<GInputStream, Unref> stream;  // over the decompressed bytes, no copy
    gint64 size = 0;
    std::string key;  // the table key that answered
    std::string_view content_type;
    std::string csp;  // a page's policy; empty for every other file
};

// Nothing only when the table cannot give even its root page.
std::optional<AssetAnswer> answer_asset(const config::AppContext& ctx, std::string_view request_path);

}  // namespace vantry_desktop::shell

/*
 * Looks a request path up in the embedded table and wraps the bytes it finds in a GLib stream,
 * with a content policy added for HTML.
 */
#include "asset_answer.hpp"

#include <cstdlib>

namespace vantry_desktop::shell {

std::optional<AssetAnswer> answer_asset(const config::AppContext& ctx, std::string_view request_path) {
    auto asset = config::resolve_asset(ctx.assets.assets, request_path);
    if (!asset) return std::nullopt;
    AssetAnswer answer;
    answer.size = gint64(asset->bytes.size());
    // GLib takes the decoder's buffer as it is and frees it with the stream.
    const gsize size = asset->bytes.size();
    // The size is read before this, since release gives the buffer up.
    unsigned char* data = asset->bytes.release();
    GBytes* bytes = g_bytes_new_with_free_func(data, size, std::free, data);
    answer.stream.reset(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference, so the buffer lives on.
    g_bytes_unref(bytes);
    answer.content_type = asset->content_type;
    if (asset->key.ends_with(".html")) {
        auto page = ctx.assets.page_hashes.get(asset->key);
        // A page without hashes of its own gets an empty list.
        answer.csp = config::compose_page_csp(ctx.csp, ctx.csp_exempt, ctx.assets.global_hashes,
                                              page.value_or(std::span<const std::string_view>{}));
    }
    // Moved last, because the lines above still read the key.
    answer.key = std::move(asset->key);
    return answer;
}

}  // namespace vantry_desktop::shell

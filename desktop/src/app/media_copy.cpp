/*
 * Finds the stored file behind a media path in the served office and copies it to a destination
 * granted by the save dialog. The grant is asked for only after the stored file has been found,
 * and nothing is written before both are settled. Failures come back as texts for the page.
 */
#include "media_copy.hpp"

#include "path_grants.hpp"

#include "export/media.hpp"
#include "media/serve.hpp"

#include <filesystem>
#include <system_error>

namespace app_lib {

namespace fs = std::filesystem;

std::expected<std::string, std::string> save_media_copy(ServerState& state, const std::string& media_path,
                                                        const std::string& destination) {
    auto served = state.host->served.current();
    if (!served) return std::unexpected(std::string("The host has not started yet."));
    auto ref = vantry_host::backup::parse_media_ref(media_path);
    if (!ref) return std::unexpected(std::string("Not a board's file."));
    const fs::path dir = vantry_host::media::media_dir(served->office_dir, ref->folder_id, ref->kind);
    auto stored = vantry_host::backup::find_stored_media(dir, ref->media_id);
    if (!stored) return std::unexpected(std::string("The host no longer has this file."));
    // The page may only write where the person chose in the save dialog.
    if (!path_grants().take(destination, PathGrantKind::SaveFile)) {
        return std::unexpected("Cannot write " + destination + ": choose the file in the save dialog");
    }
    // The system would end the name at the NUL and write to a shorter path than the one granted.
    if (destination.find('\0') != std::string::npos) {
        return std::unexpected("Cannot write " + destination + ": " + std::make_error_code(std::errc::invalid_argument).message());
    }
    std::error_code ec;
    // Without overwrite_existing the copy would fail when the destination is already there.
    fs::copy_file(*stored, fs::path(destination), fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("Cannot write " + destination + ": " + ec.message());
    return std::string("null");
}

}  // namespace app_lib

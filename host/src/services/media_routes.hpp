// The media routes of the HTTP API: the two upload routes, the two media file
// routes, the board statistics and the seeded case files.
#pragma once

#include "office/folder.hpp"
#include "rooms/room_registry.hpp"
#include "http/router.hpp"

#include <filesystem>

namespace vantry_host::media {

namespace http = boost::beast::http;

// What the media handlers need of the router's state.
struct MediaRoutesState {
    std::filesystem::path office_dir;
    office::FolderStore folders;  // the router's folder store (shared lock)
    RoomHubPtr hub;               // the rooms (statistics and seeding)
    Executor blocking;            // the blocking pool
};

// Adds, in this order: GET /api/folders/stats, POST /api/folders/seeded,
// POST /api/folders/{folder_id}/media, POST /api/index/media (the three POST
// routes stream their bodies under the 105,906,176-byte limit),
// GET /media/folders/{folder_id}/{kind}/{id} and GET /media/index/{kind}/{id}.
// Call it before the router's layers are added.
void mount_media_routes(http_server::Router& router, MediaRoutesState state);

// The upload and media file routes alone (no rooms needed).
void mount_media_file_routes(http_server::Router& router, MediaRoutesState state);

}  // namespace vantry_host::media

// What every API and media handler receives: the served office, the router's
// folder store and the room hub. One copy per request; copies share the
// manifest lock, the folder store and the hub.
#pragma once

#include "office/folder.hpp"
#include "office/office.hpp"
#include "rooms/room_registry.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vantry_host::host {

// The office a running host serves, with the ports it really bound.
struct ServedOffice {
    std::filesystem::path web_root;
    std::filesystem::path office_dir;
    std::string office_id;
    office::SharedManifest manifest;  // the open office's own, shared
    std::uint16_t http_port = 0;
    std::uint16_t board_port = 0;
};

struct MdnsSlot;

struct ApiState {
    ServedOffice office;
    office::FolderStore folders;  // one per router: its lock orders folders.json changes
    RoomHubPtr hub;
    std::shared_ptr<MdnsSlot> mdns;  // the host's announcement; none without one

    const Executor& blocking() const { return hub->blocking; }
};

}  // namespace vantry_host::host

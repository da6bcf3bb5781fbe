// Reading a board's document without keeping its room: the live room's
// snapshot when it has one, else its stored records read straight from the
// store, opened read-only, without registering a room.
#pragma once

#include "rooms/room_registry.hpp"

#include <crdt/doc.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantry_host {

// Why a store could not be read read-only; every reason sends the reader to
// the room instead.
enum class StorePeekMiss {
    NoStore,     // no database in the directory
    WriterOpen,  // a read-write handle holds the database
    Unreadable,  // opening or reading it failed
};

// The stored records of a room, snapshot first, then the update records in
// key order, read from a read-only open: it takes no lock on the database and
// writes nothing into its directory. Blocking.
std::expected<std::vector<std::string>, StorePeekMiss> read_stored_updates(const std::filesystem::path& dir,
                                                                           const RoomKey& key);

// Runs `visit` on the blocking pool with a private document holding the whole
// state of the board's room. A live room gives its snapshot (as
// `snapshot_board`); a board nobody has open is read from its store with its
// key held in the registry, so no room of it opens meanwhile and none is
// registered.
// Whatever that read cannot do cleanly (no store yet, a writer holding it, an
// unreadable or unreplayable record) goes through `snapshot_board`, with its
// errors and log records. A snapshot that does not apply gives `visit` an
// empty document. Errors are `snapshot_board`'s.
Task<std::expected<void, std::string>> peek_board(RoomHubPtr hub, std::string folder_id,
                                                  std::function<void(const crdt::Doc&)> visit);

}  // namespace vantry_host

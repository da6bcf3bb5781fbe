// export_office on the rooms of a running host: every snapshot is taken
// through the hub, between two readings of the served-office record.
#include "export/export.hpp"

#include "export/board_reader.hpp"

#include <fmt/format.h>

namespace vantry_host::backup {
namespace fs = std::filesystem;
namespace {

std::string switched_text(const office::OfficeManifest& m) {
    return fmt::format("The host switched to another office during the export of {}.", m.name);
}

// The served office as the board server records it; the export compares the
// record around every snapshot, so a switch in between cannot mix offices.
Task<std::shared_ptr<const BoardOffice>> served_record(const RoomHubPtr& hub) {
    auto guard = co_await hub->board_office.lock().read();
    co_return hub->board_office.get();
}

Task<std::expected<RoomSnapshot, SnapshotError>> guarded_snapshot(RoomHubPtr hub, ExportOffice office,
                                                                   std::optional<std::string> folder_id) {
    const auto before = co_await served_record(hub);
    if (before && (before->id != office.id || before->dir != office.dir)) {
        co_return std::unexpected(SnapshotError{switched_text(office::snapshot_office_manifest(office.manifest)), true});
    }
    std::expected<RoomSnapshot, std::string> snap;
    if (folder_id) {
        snap = co_await snapshot_board(hub, *folder_id);
    } else {
        RoomKey key = RoomKey::index();
        snap = co_await snapshot_room(hub, std::move(key));
    }
    const auto after = co_await served_record(hub);
    auto ours = [&](const std::shared_ptr<const BoardOffice>& r) { return r->id == office.id && r->dir == office.dir; };
    // Another office at either end, or a new record in between (a switch and back).
    if ((after && !ours(after)) || (before && after && before != after)) {
        co_return std::unexpected(SnapshotError{switched_text(office::snapshot_office_manifest(office.manifest)), true});
    }
    if (!snap) co_return std::unexpected(SnapshotError{snap.error(), false});
    co_return std::move(*snap);
}

}  // namespace

Task<std::expected<BackupReport, std::string>> export_office(fs::path target_dir, RoomHubPtr hub, ExportOffice office,
                                                             ExportFormat format) {
    ExportSources sources;
    sources.blocking = hub->blocking;
    sources.board = [hub, office](std::string folder_id) {
        return guarded_snapshot(hub, office, std::optional<std::string>(std::move(folder_id)));
    };
    sources.index = [hub, office] { return guarded_snapshot(hub, office, std::nullopt); };
    sources.clock = [] { return now_millis(); };
    co_return co_await export_office_from(std::move(target_dir), std::move(office), format, std::move(sources));
}

}  // namespace vantry_host::backup

/*
 * Builds a new case file out of one multipart upload: a meta record, a Yjs update for the board
 * and references to media of other case files. seed_folder drives the steps in a fixed order: read
 * and check the parts, reserve the id by creating its board directory, carry the media over, apply
 * the update in the board's room, and record the case file last. A failure while media or board
 * are put in place removes the directory again. The folder-store lock is taken for three short
 * stretches and is free while media are carried over.
 */
#include "services/seed.hpp"

#include "json/reader.hpp"
#include "log/log.hpp"
#include "media/multipart.hpp"
#include "media/serve.hpp"
#include "media/store.hpp"
#include "media/thumbnail.hpp"
#include "rooms/room_registry.hpp"

#include <crdt/doc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vantry_host::seed {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using http_server::ApiError;
using http_server::ApiErrorCode;
using http_server::api_error;
using http_server::Response;

namespace {

constexpr std::string_view kMediaTarget = "vantry_host::media";

// Ten characters of 0-9 and a-z: "abc123def4" passes, "Abc123def4" and "abc123" do not. The id
// becomes a directory name under the boards path, so refusing '/' and '.' here keeps board_dir,
// and its removal after a failure, inside that directory.
bool is_seed_id(std::string_view id) {
    if (id.size() != 10) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as present.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<SeedMeta, std::string> parse_seed_meta(std::string_view text) {
    SeedMeta meta;
    json::JsonReader reader(text);
    static constexpr std::array<std::string_view, 4> kFields = {"id", "name", "color", "media"};
    auto read_field = [&](std::size_t index) -> json::JsonResult<void> {
        if (index < 3) {
            auto s = reader.read_string();
            if (!s) return std::unexpected(s.error());
            (index == 0 ? meta.id : index == 1 ? meta.name : meta.color) = std::move(*s);
            return {};
        }
        // Index 3, the media list: a false from next_element ends the field. When the record has
        // no media, the vector stays empty and no file is carried over.
        meta.media.clear();
        if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
        for (;;) {
            auto more = reader.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            auto s = reader.read_string();
            if (!s) return std::unexpected(s.error());
            meta.media.push_back(std::move(*s));
        }
    };
    // Bit i of the mask stands for kFields[i]: 0b0111 sets id, name and color and leaves out
    // media, the optional one. A field added to kFields needs its place in the mask and in
    // read_field too.
    auto read = json::read_record(reader, "struct SeedMeta", kFields, 0b0111, 3, read_field);
    if (!read) return std::unexpected(read.error().text());
    if (auto end = reader.finish(); !end) return std::unexpected(end.error().text());
    return meta;
}

std::optional<std::vector<std::uint8_t>> check_seed_update(const std::optional<std::string>& part) {
    if (!part || part->empty()) return std::nullopt;
    std::vector<std::uint8_t> bytes(part->begin(), part->end());
    // Decoding into a throwaway document refuses broken bytes before a directory or room exists.
    // The bytes themselves are returned, because seed_board_room applies them again to the room's
    // document.
    crdt::Doc probe;
    if (!probe.apply_update(bytes)) return std::nullopt;
    return bytes;
}

std::expected<void, CarryError> link_or_copy_file(const fs::path& source, const fs::path& dest_dir,
                                                  const fs::path& office_dir, bool try_link) {
    const fs::path dest = dest_dir / source.filename();
    // A name already present is left as it is, so two references to the same item carry it once:
    // the second call ends here.
    if (exists_no_follow(dest)) return {};
    // Only regular files are media: a link placed in a media directory is
    // never followed out of the office.
    struct stat st {};
    // An absent source counts as success, which lets copy_referenced_media pass a thumbnail name
    // without knowing whether that file exists.
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // A link needs no room for the data, so the free-space test comes after it. When linking
    // fails, for instance because the directories are on different file systems, the copy below
    // takes over. Linked names share one inode: writing into either file in place would change
    // both.
    if (try_link && ::link(source.c_str(), dest.c_str()) == 0) return {};
    if (!office::has_free_space(office_dir, static_cast<std::uint64_t>(st.st_size))) {
        return std::unexpected(CarryError{true, "not enough free space"});
    }
    std::error_code ec;
    fs::copy_file(source, dest, fs::copy_options::none, ec);
    if (ec) {
        // The copy may have stopped part way. Left behind, that file would pass the presence test
        // above as a finished one. The removal has its own error code so that the copy's error is
        // the one reported.
        std::error_code ignored;
        fs::remove(dest, ignored);
        return std::unexpected(CarryError{false, ec.message()});
    }
    return {};
}

namespace {

// Carries one referenced item (stored file and thumbnail) into the new case file.
std::expected<void, CarryError> copy_referenced_media(const fs::path& office_dir, const backup::MediaRef& ref,
                                                      const std::string& new_id) {
    const std::string kind(office::media_kind_name(ref.kind));
    // Source and destination differ in the folder id alone, so an item keeps its kind directory
    // and its file name.
    const fs::path source_dir = office::board_media_path(office_dir, ref.folder_id) / kind;
    const fs::path dest_dir = office::board_media_path(office_dir, new_id) / kind;
    auto stored = backup::find_stored_media(source_dir, ref.media_id);
    // A reference without a stored file is logged and passed over, so one lost item does not fail
    // the whole case file; its thumbnail is not tried either.
    if (!stored) {
        log::warn(kMediaTarget, "No stored file for {}/{}/{}", ref.folder_id, kind, ref.media_id);
        return {};
    }
    if (auto made = office::create_dir_all(dest_dir); !made) {
        return std::unexpected(CarryError{false, made.error().message});
    }
    if (auto r = link_or_copy_file(*stored, dest_dir, office_dir, true); !r) return r;
    return link_or_copy_file(source_dir / media::thumbnail_file_name(ref.media_id), dest_dir, office_dir, true);
}

// What the upload held, by part name. An empty member means the part did not arrive: seed_folder
// answers a missing meta with InvalidUpload and a missing update, later on, with InvalidUpdate.
struct SeedParts {
    std::optional<SeedMeta> meta;
    std::optional<std::string> update;
};

// Reads the parts by name; a multipart fault between parts ends the reading
// with what was read so far.
Task<std::expected<SeedParts, ApiError>> read_seed_parts(media::MultipartReader& reader) {
    SeedParts parts;
    for (;;) {
        auto next = co_await reader.next_part();
        if (!next || !*next) break;
        const auto& name = (*next)->name;
        // Parts with other names are passed over, and a repeated name replaces the earlier value.
        // A meta or update part that cannot be read to its end refuses the upload at once.
        if (name == "meta") {
            auto text = co_await reader.read_to_end();
            if (!text) co_return std::unexpected(api_error(ApiErrorCode::InvalidUpload));
            auto meta = parse_seed_meta(*text);
            if (!meta) co_return std::unexpected(api_error(ApiErrorCode::InvalidUpload));
            parts.meta = std::move(*meta);
        } else if (name == "update") {
            auto bytes = co_await reader.read_to_end();
            if (!bytes) co_return std::unexpected(api_error(ApiErrorCode::InvalidUpload));
            parts.update = std::move(*bytes);
        }
    }
    co_return parts;
}

// Applies the update to the new board's room, stores it as a snapshot and
// lets the room go idle.
Task<std::expected<void, std::string>> seed_board_room(RoomHubPtr hub, std::string id,
                                                       std::vector<std::uint8_t> update) {
    std::shared_ptr<const BoardOffice> office;
    {
        // The read guard covers just the copying of the shared_ptr; that copy keeps the office
        // object alive through the awaits below.
        auto r = co_await hub->board_office.lock().read();
        office = hub->board_office.get();
    }
    if (!office) co_return std::unexpected(std::string("WebSocket server not started"));
    auto room = co_await get_or_open_room(hub, RoomKey::board(id), office->dir, false);
    if (!room) co_return std::unexpected(room.error());
    {
        // The write guard ends with this block, before run_compaction is given the room. The
        // update must be in the document by then, or the stored snapshot would lack it.
        auto w = co_await (*room)->doc->lock().write();
        auto applied = (*room)->doc->get().doc->apply_update(update);
        if (!applied) co_return std::unexpected(applied.error().message);
    }
    auto compacted = co_await run_compaction(hub, *room);
    if (!compacted) co_return std::unexpected(compacted.error());
    // The error returns above skip this step; on that path seed_folder closes the room instead.
    co_await schedule_room_eviction(hub, *room, hub->timings.eviction_delay);
    co_return std::expected<void, std::string>{};
}

Response reply_error(ApiErrorCode code) { return http_server::api_error_response(api_error(code)); }

}  // namespace

// The first check that fails decides the answer: an upload with both a bad id and a broken update
// gets InvalidFolderId.
Task<Response> seed_folder(const media::MediaRoutesState& state, http_server::Request& request) {
    auto content_type = request.header_value(http::field::content_type);
    auto boundary = content_type ? media::multipart_boundary(*content_type) : std::nullopt;
    if (!boundary) {
        co_return http_server::text_response(http::status::bad_request, std::string(media::kInvalidBoundaryText));
    }
    media::MultipartReader reader(*boundary, request.body(), media::kUploadBodyLimit);

    // 1-3. The parts, the meta record and the id.
    auto parts = co_await read_seed_parts(reader);
    if (!parts) co_return http_server::api_error_response(parts.error());
    if (!parts->meta) co_return reply_error(ApiErrorCode::InvalidUpload);
    // This refers into parts, so parts must not be moved from or reassigned before the case file
    // is recorded.
    const SeedMeta& meta = *parts->meta;
    if (!is_seed_id(meta.id)) co_return reply_error(ApiErrorCode::InvalidFolderId);

    const fs::path office_dir = state.office_dir;
    const fs::path board_dir = office::boards_path(office_dir) / meta.id;
    const fs::path folders_path = state.folders.path;

    // 4. Not a case file already, and no board data under that id.
    {
        auto guard = co_await state.folders.lock->write();
        // True stands for taken. Both the list and the directory are looked at, because a
        // directory can exist without a record, as it does here between the reservation and step
        // 12.
        auto check_job = [folders_path, board_dir, id = meta.id]() -> std::expected<bool, std::string> {
            auto list = office::load_folders_sync(folders_path);
            if (!list) return std::unexpected(list.error().message);
            for (const auto& f : *list) {
                if (f.id == id) return true;
            }
            return exists_no_follow(board_dir);
        };
        auto taken = co_await run_blocking_expected(state.blocking, std::move(check_job));
        if (!taken) co_return http_server::api_error_response(ApiError::failed(taken.error()));
        if (*taken) co_return reply_error(ApiErrorCode::IdTaken);
    }

    // 5-6. The references and the update, checked before anything is written.
    std::vector<backup::MediaRef> refs;
    for (const auto& text : meta.media) {
        auto ref = backup::parse_media_ref(text);
        if (!ref) co_return reply_error(ApiErrorCode::InvalidId);
        refs.push_back(std::move(*ref));
    }
    auto update = check_seed_update(parts->update);
    if (!update) co_return reply_error(ApiErrorCode::InvalidUpdate);

    // The id is reserved by making boards/{id} under the folder-store lock: a
    // second request with the same id finds it and never joins this board.
    {
        auto guard = co_await state.folders.lock->write();
        auto reserve_job = [office_dir, board_dir]() -> std::expected<bool, std::string> {
            if (auto made = office::create_dir_all(office::boards_path(office_dir)); !made) {
                return std::unexpected(made.error().message);
            }
            // mkdir tests and creates in one step, so of two requests that both passed the check
            // above, one gets true and the other EEXIST. A call that accepts an existing directory
            // would let both go on. The loser returns without any cleanup, since the directory
            // belongs to the other request.
            if (::mkdir(board_dir.c_str(), 0777) == 0) return true;
            if (errno == EEXIST) return false;
            return std::unexpected(std::string(std::strerror(errno)));
        };
        auto reserved = co_await run_blocking_expected(state.blocking, std::move(reserve_job));
        if (!reserved) co_return http_server::api_error_response(ApiError::failed(reserved.error()));
        if (!*reserved) co_return reply_error(ApiErrorCode::IdTaken);
    }

    // 7-10. Media, then the board.
    std::optional<ApiError> failure;
    {
        // Stops at the first item that fails; items carried before it go away with the directory
        // in step 11.
        auto carry_job = [office_dir, refs, id = meta.id]() -> std::expected<void, CarryError> {
            for (const auto& ref : refs) {
                if (auto r = copy_referenced_media(office_dir, ref, id); !r) return r;
            }
            return {};
        };
        auto carried = co_await run_blocking(state.blocking, std::move(carry_job));
        // There are two layers of failure: carried is an error when the job itself did not
        // complete, *carried when the file work failed. The inner one can tell lack of space,
        // which gets its own answer.
        if (!carried) {
            failure = ApiError::failed(carried.error());
        } else if (!*carried) {
            failure = carried->error().no_space ? api_error(ApiErrorCode::InsufficientStorage)
                                                : ApiError::failed(carried->error().message);
        }
    }
    if (!failure) {
        auto seeded = co_await seed_board_room(state.hub, meta.id, std::move(*update));
        if (!seeded) failure = ApiError::failed(seeded.error());
    }

    // 11. A failure takes everything of the new id away again.
    if (failure) {
        // Failures of media and board are gathered in one variable so that both pass through here.
        // The room is closed first, so it is not left open over a removed directory.
        co_await close_room(state.hub, meta.id);
        auto remove_job = [board_dir] {
            // A removal error is dropped: the client is told the failure that led here.
            std::error_code ec;
            fs::remove_all(board_dir, ec);
        };
        auto removed = co_await run_blocking(state.blocking, std::move(remove_job));
        (void)removed;
        co_return http_server::api_error_response(*failure);
    }

    // 12. Record the case file.
    office::Folder folder{meta.id, meta.name, meta.color, office::wall_clock_millis(), false, false};
    {
        // Loading, adding and saving share one write guard; otherwise a change saved by another
        // holder of the lock in between would be overwritten with this older list.
        auto guard = co_await state.folders.lock->write();
        auto list = co_await office::load_folders(state.blocking, folders_path);
        if (!list) co_return http_server::api_error_response(ApiError::failed(list.error().message));
        // The id is looked up again because the lock was free while media and board were put in
        // place.
        for (const auto& f : *list) {
            if (f.id == folder.id) co_return reply_error(ApiErrorCode::IdTaken);
        }
        list->push_back(folder);
        if (list->size() >= 2) office::sort_folders_by_created(*list);
        auto saved = co_await office::save_folders(state.blocking, folders_path, std::move(*list));
        if (!saved) co_return http_server::api_error_response(ApiError::failed(saved.error().message));
    }
    co_return http_server::json_response(http::status::ok, office::write_folder_json(folder));
}

}  // namespace vantry_host::seed

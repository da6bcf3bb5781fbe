/*
 * Answers the folder requests by reading and rewriting one list on disk. Each change holds the
 * store's write lock while it loads the whole list, edits it, sorts it and saves it, so two
 * changes cannot overwrite each other. The handlers parse the body first and take the lock only
 * for a well-formed request. Deleting goes further: once the list is saved, the folder's room is
 * closed and its board directory removed.
 */
#include "services/api_folders.hpp"

#include "http/api_error.hpp"
#include "http/api_json.hpp"
#include "log/log.hpp"
#include "services/session.hpp"

#include <system_error>

namespace vantry_host::host {

using http_server::ApiError;
using http_server::ApiErrorCode;
using http_server::JsonField;
using http_server::JsonFieldType;
using http_server::JsonFieldValue;
using http_server::Request;
using http_server::Response;
namespace http = boost::beast::http;

namespace {

Response folder_reply(const std::expected<office::Folder, ApiError>& outcome) {
    if (!outcome) return http_server::api_error_response(outcome.error());
    return http_server::json_response(http::status::ok, office::write_folder_json(*outcome));
}

// Gives nothing when the value holds another type, which change_folder reads as "leave this field
// alone".
std::optional<std::string> text_of(const JsonFieldValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
}
std::optional<bool> bool_of(const JsonFieldValue& v) {
    if (auto* b = std::get_if<bool>(&v)) return *b;
    return std::nullopt;
}

// The order of the entries is the order of the values that come back, so create_folder reads the
// name at index 0 and the color at 1. It dereferences both without a test and relies on their
// being marked true.
constexpr JsonField kCreateFields[] = {{"name", JsonFieldType::Text, true},
                                       {"color", JsonFieldType::Text, true}};
// change_folder uses these positions as numbers, from 1 for name to 4 for isTemplate. A new entry
// in the middle would shift them without any compile error.
constexpr JsonField kPatchFields[] = {{"id", JsonFieldType::Text, true},
                                      {"name", JsonFieldType::Text, false},
                                      {"color", JsonFieldType::Text, false},
                                      {"archived", JsonFieldType::Bool, false},
                                      {"isTemplate", JsonFieldType::Bool, false}};
constexpr JsonField kDeleteFields[] = {{"id", JsonFieldType::Text, true}};

Task<std::expected<office::Folder, ApiError>> append_folder(const ApiState& state, office::Folder folder) {
    // The guard lives until the coroutine ends, so the lock also covers the waits for loading and
    // saving. Releasing it between them would let another change be lost.
    auto guard = co_await state.folders.lock->write();
    auto list = co_await office::load_folders(state.blocking(), state.folders.path);
    if (!list) co_return std::unexpected(ApiError::failed(list.error().text()));
    // A copy goes into the list, because the list is moved into the save and the folder is still
    // needed for the reply.
    list->push_back(folder);
    if (list->size() >= 2) office::sort_folders_by_created(*list);
    auto saved = co_await office::save_folders(state.blocking(), state.folders.path, std::move(*list));
    if (!saved) co_return std::unexpected(ApiError::failed(saved.error().text()));
    co_return folder;
}

Task<std::expected<office::Folder, ApiError>> change_folder(const ApiState& state, std::string id,
                                                            std::vector<JsonFieldValue> fields) {
    auto guard = co_await state.folders.lock->write();
    auto list = co_await office::load_folders(state.blocking(), state.folders.path);
    if (!list) co_return std::unexpected(ApiError::failed(list.error().text()));
    // The id is a by-value parameter, so it lives in the coroutine frame across the waits above.
    auto it = std::find_if(list->begin(), list->end(), [&](const office::Folder& f) { return f.id == id; });
    if (it == list->end()) co_return std::unexpected(http_server::api_error(ApiErrorCode::NotFound));
    // Only fields that hold a value are written. An empty string is a value too and replaces the
    // old name.
    if (auto v = text_of(fields[1])) it->name = *v;
    if (auto v = text_of(fields[2])) it->color = *v;
    if (auto v = bool_of(fields[3])) it->archived = *v;
    if (auto v = bool_of(fields[4])) it->is_template = *v;
    // Copied before the sort, which may move the folder elsewhere and leave the iterator pointing
    // at a different one.
    office::Folder changed = *it;
    if (list->size() >= 2) office::sort_folders_by_created(*list);
    auto saved = co_await office::save_folders(state.blocking(), state.folders.path, std::move(*list));
    if (!saved) co_return std::unexpected(ApiError::failed(saved.error().text()));
    co_return changed;
}

Task<std::expected<void, ApiError>> remove_folder(const ApiState& state, std::string id) {
    auto guard = co_await state.folders.lock->write();
    auto list = co_await office::load_folders(state.blocking(), state.folders.path);
    if (!list) co_return std::unexpected(ApiError::failed(list.error().text()));
    auto before = list->size();
    std::erase_if(*list, [&](const office::Folder& f) { return f.id == id; });
    // An unchanged size means that no entry had this id. The request then ends without writing the
    // file.
    if (list->size() == before) co_return std::unexpected(http_server::api_error(ApiErrorCode::NotFound));
    if (list->size() >= 2) office::sort_folders_by_created(*list);
    auto saved = co_await office::save_folders(state.blocking(), state.folders.path, std::move(*list));
    if (!saved) co_return std::unexpected(ApiError::failed(saved.error().text()));
    co_return std::expected<void, ApiError>{};
}

}  // namespace

Task<Response> list_folders(const ApiState& state, Request&) {
    auto list = co_await office::load_folders_locked(state.blocking(), state.folders);
    if (!list) {
        log::error("vantry_host::http_server", "Cannot read folders.json: {}", list.error().text());
        // The error status still comes with an empty JSON array, so the body parses as a list.
        co_return http_server::json_response(http::status::internal_server_error, "[]");
    }
    std::string body = "[";
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i) body += ",";
        body += office::write_folder_json((*list)[i]);
    }
    body += "]";
    co_return http_server::json_response(http::status::ok, std::move(body));
}

Task<Response> create_folder(const ApiState& state, Request& request) {
    auto fields = http_server::read_json_record(request, kCreateFields);
    // On failure the error is already a finished response and is passed on as it is.
    if (!fields) co_return std::move(fields.error());
    office::Folder folder;
    // The id and the creation time are set here and are not taken from the request.
    folder.id = office::new_id();
    folder.name = *text_of((*fields)[0]);
    folder.color = *text_of((*fields)[1]);
    folder.created_at = now_millis();
    co_return folder_reply(co_await append_folder(state, std::move(folder)));
}

Task<Response> patch_folder(const ApiState& state, Request& request) {
    auto fields = http_server::read_json_record(request, kPatchFields);
    if (!fields) co_return std::move(fields.error());
    // Taken out first, because the whole vector is moved away in the next call.
    std::string id = *text_of((*fields)[0]);
    co_return folder_reply(co_await change_folder(state, std::move(id), std::move(*fields)));
}

Task<Response> delete_folder(const ApiState& state, Request& request) {
    auto fields = http_server::read_json_record(request, kDeleteFields);
    if (!fields) co_return std::move(fields.error());
    std::string id = *text_of((*fields)[0]);
    // Checked before the list or the disk is touched, since the id becomes a directory name below.
    // patch_folder only compares its id with the list and builds no path from it.
    if (!office::is_valid_id(id)) {
        co_return http_server::api_error_response(http_server::api_error(ApiErrorCode::InvalidId));
    }
    // The list is saved first: if that fails, the room and the board files are left alone.
    auto removed = co_await remove_folder(state, id);
    if (!removed) co_return http_server::api_error_response(removed.error());
    // The room is closed before its directory goes, so that it does not go on working with files
    // that are being removed.
    co_await close_room(state.hub, id);
    // The id is a checked [0-9a-z] name, so this stays inside boards/.
    auto dir = office::boards_path(state.office.office_dir) / id;
    // The path is captured by value because the work runs on the blocking executor. A removal
    // error does not change the reply, as the folder has already left the list.
    auto remove = [dir] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);  // a symlink is removed itself, not followed
    };
    co_await run_blocking(state.blocking(), std::move(remove));
    co_return http_server::json_response(http::status::ok, "{\"ok\":true}");
}

}  // namespace vantry_host::host

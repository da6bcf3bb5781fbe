// GET, POST, PATCH and DELETE /api/folders: the case-file list.
#pragma once

#include "services/api_state.hpp"
#include "http/router.hpp"

namespace vantry_host::host {

Task<http_server::Response> list_folders(const ApiState& state, http_server::Request& request);
Task<http_server::Response> create_folder(const ApiState& state, http_server::Request& request);
Task<http_server::Response> patch_folder(const ApiState& state, http_server::Request& request);
Task<http_server::Response> delete_folder(const ApiState& state, http_server::Request& request);

}  // namespace vantry_host::host

// Saving a copy of a case file's media item to a file the person chose.
#pragma once

#include "server_state.hpp"

#include <expected>
#include <string>

namespace app_lib {

// Copies the stored file (never the board picture) of `media_path` to
// `destination`, which the save dialog must have returned; "null" on success.
std::expected<std::string, std::string> save_media_copy(ServerState& state, const std::string& media_path,
                                                        const std::string& destination);

}  // namespace app_lib

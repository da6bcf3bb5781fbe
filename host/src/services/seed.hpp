// Seeded case files: a new case file whose board starts from a given Yjs
// update and whose media starts with items carried over from other case files.
#pragma once

#include "http/api_error.hpp"
#include "export/media.hpp"
#include "office/folder.hpp"
#include "services/media_routes.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantry_host::seed {

struct SeedMeta {
    std::string id;
    std::string name;
    std::string color;
    std::vector<std::string> media;
};

// The JSON of the "meta" part: an object (unknown keys skipped, a repeated
// key refused) or an array of id, name, color and optionally media.
std::expected<SeedMeta, std::string> parse_seed_meta(std::string_view text);

// The bytes when they decode as a Yjs v1 update; none otherwise.
std::optional<std::vector<std::uint8_t>> check_seed_update(const std::optional<std::string>& part);

// Why carrying a file over failed.
struct CarryError {
    bool no_space = false;
    std::string message;
};

// Puts `source` into `dest_dir` under its own name: a hard link when allowed,
// else a copy after the free-space test. A present destination, and a source
// that is not a regular file, are skipped.
std::expected<void, CarryError> link_or_copy_file(const std::filesystem::path& source,
                                                  const std::filesystem::path& dest_dir,
                                                  const std::filesystem::path& office_dir, bool try_link);

// POST /api/folders/seeded.
Task<http_server::Response> seed_folder(const media::MediaRoutesState& state, http_server::Request& request);

}  // namespace vantry_host::seed

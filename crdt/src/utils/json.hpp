#pragma once
// JSON.parse for the JSON-carried contents (embeds, formats, legacy JSON items).
#include <expected>
#include <string_view>

#include "crdt/any.hpp"
#include "crdt/error.hpp"

namespace crdt::detail {

std::expected<Any, Error> parse_json(std::string_view text);

}  // namespace crdt::detail

/*
 * Parses the page's arguments once, then hands out single strings by key. Each getter returns
 * either the value or a complete refusal text built by the same helper, so a bad argument is
 * reported rather than thrown.
 */
#include "command_args.hpp"

#include <fmt/format.h>

namespace app_lib {

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json) : command_(command) {
    // With exceptions turned off, broken JSON yields a discarded value, which is no object and so
    // becomes an empty one below.
    args_ = nlohmann::json::parse(args_json, nullptr, false);
    if (!args_.is_object()) args_ = nlohmann::json::object();
}

std::string unexpected_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        // Dumping keeps the quotes and escapes, so the text shows the string as JSON.
        case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

// A missing `id` for `x` reads: invalid args `id` for command `x`: command x missing required key
// id.
std::string CommandArgs::refused(std::string_view key, std::string_view why) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
}

// An explicit null is refused here as a wrong type, unlike in optional_text.
std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end()) {
        return std::unexpected(refused(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    if (!it->is_string()) {
        return std::unexpected(refused(key, fmt::format("invalid type: {}, expected a string", unexpected_value(*it))));
    }
    return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(std::string_view key) const {
    auto it = args_.find(key);
    // A missing key and an explicit null both mean that no value was given.
    if (it == args_.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) {
        return std::unexpected(refused(key, fmt::format("invalid type: {}, expected a string", unexpected_value(*it))));
    }
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace app_lib

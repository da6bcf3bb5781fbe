// Taking a command's arguments from the JSON object the page sent, with the
// texts the page shows for a missing key or a value of the wrong kind.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib {

class CommandArgs {
public:
    // Anything but an object counts as an object without keys.
    CommandArgs(std::string_view command, std::string_view args_json);

    // "invalid args `{key}` for command `{command}`: ..." when refused.
    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;

private:
    std::string refused(std::string_view key, std::string_view why) const;

    std::string command_;
    nlohmann::json args_;
};

// How the reader names a value it did not expect: "integer `5`", "map", ...
std::string unexpected_value(const nlohmann::json& value);

}  // namespace app_lib

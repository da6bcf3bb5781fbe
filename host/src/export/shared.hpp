// Small pure helpers shared by the media store and the export: the name under
// which an upload is stored, and the event type of an event card.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantry_host::media {

// The id, "." and the uploaded name's extension in ASCII lower case when that
// extension is 1 to 12 ASCII letters or digits; else the id alone. Only the
// last "/"-separated component of the name counts, so no part of the given
// name can place the file anywhere but beside its siblings.
std::string stored_file_name(std::string_view id, std::string_view file_name);

// One of "workshop", "deadline", "meeting", "gathering" for an event card's
// "eventType" value (none when the card has no text there).
std::string_view normalize_event_type(std::optional<std::string_view> value);

}  // namespace vantry_host::media

// libFuzzer target: the strict JSON reader. What it accepts, nlohmann's parser
// reads to the same value, and its dump reads back the same; what it skips as
// well-formed differs from what it reads only by the data rules.
// fuzz-sources: host/src/json/reader.cpp
#include "fuzz_support.hpp"

#include "json/reader.hpp"

#include <string>
#include <string_view>

#ifndef VANTRY_FUZZ_ENTRY
#define VANTRY_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace fuzz_json {

using namespace vantry_host::json;

inline int run(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = read_strict_json(text);
    JsonReader skipper(text);
    auto skipped = skipper.skip_value();
    const bool well_formed = skipped && skipper.finish();
    if (value) {
        VANTRY_FUZZ_CHECK(well_formed);
        auto lax = nlohmann::ordered_json::parse(text, nullptr, false);
        VANTRY_FUZZ_CHECK(!lax.is_discarded() && lax == *value);
        for (int indent : {-1, 2}) {
            const std::string dumped = dump_json(*value, indent);
            auto again = read_strict_json(dumped);
            VANTRY_FUZZ_CHECK(again && *again == *value);
        }
    } else {
        const JsonError& e = value.error();
        VANTRY_FUZZ_CHECK(e.line >= 1 && e.column >= 1);
        // Well-formed text is refused only for a repeated key, the depth or a number's range.
        if (well_formed) VANTRY_FUZZ_CHECK(e.kind == ErrorKind::Data);
    }
    // A shallow limit refuses by depth, never by crashing.
    auto shallow = read_strict_json(text, 3);
    if (shallow) VANTRY_FUZZ_CHECK(value && *shallow == *value);

    // The UTF-8 helpers agree with each other and with the string writer.
    const std::string clean = sanitize_utf8(text);
    VANTRY_FUZZ_CHECK(is_valid_utf8(clean));
    VANTRY_FUZZ_CHECK(is_valid_utf8(text) == (clean == text));
    std::string quoted;
    append_json_string(quoted, text);
    auto back = read_strict_json(quoted);
    VANTRY_FUZZ_CHECK(back && back->is_string() && back->get<std::string>() == clean);
    return 0;
}

}  // namespace fuzz_json

extern "C" int VANTRY_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) { return fuzz_json::run(data, size); }

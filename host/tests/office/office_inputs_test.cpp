// Every file the office store reads comes from outside: truncated, mutated
// and oversized versions of each must give an error value, never a crash
// and never a partial record.
#include <gtest/gtest.h>

#include <random>

#include "office/folder.hpp"
#include "office/office.hpp"
#include "office/vantry_data_dir.hpp"

namespace {

using namespace vantry_host::office;

// Pairs a sample that its parser accepts with a function that reduces the parser's result to
// accepted or refused, so one loop can treat the four formats alike.
struct Reader {
    std::string name;
    std::string valid;
    std::function<bool(std::string_view)> reads;  // true: accepted
};

// Each sample ends at its closing bracket. With a newline after it, the longest truncation would
// still be a complete record and the truncation test would fail.
std::vector<Reader> readers() {
    return {
        {"office.json",
         "{\n  \"office\": 1,\n  \"id\": \"abc123defg\",\n  \"name\": \"Caf\xC3\xA9 \\\"U\\\" \\ud83d\\ude00\",\n"
         "  \"createdAt\": 1700000000123,\n  \"createdBy\": \"1.7.1\",\n  \"shade\": \"dusk\"\n}",
         [](std::string_view b) { return parse_office_manifest(b).has_value(); }},
        {"folders.json",
         "[\n  {\n    \"id\": \"default\",\n    \"name\": \"Default\\n\",\n    \"color\": \"#f5d76e\",\n"
         "    \"createdAt\": 100,\n    \"archived\": false,\n    \"isTemplate\": true\n  },\n"
         "  [\"b\", \"B\", \"c\", 5]\n]",
         [](std::string_view b) {
             // Two layers have to hold a value: parsing must succeed, and there must be a list
             // inside.
             auto r = parse_folders(b);
             return r.has_value() && r->has_value();
         }},
        {"offices.json",
         "{\"version\":1,\"lastOpenedId\":null,\"offices\":[{\"id\":\"a\",\"path\":\"/p q\",\"lastOpenedAt\":1},"
         "[\"b\",\"/r\",2]],\"extra\":{\"deep\":[[[{\"x\":-1.5e-3}]]]}}",
         [](std::string_view b) { return parse_office_register(b).has_value(); }},
        {"office.lock", "{\"pid\":812,\"host\":\"studio\",\"version\":\"1.7.1\",\"openedAt\":5,\"kind\":\"server\",\"httpPort\":3883}",
         [](std::string_view b) { return parse_lock_holder(b).has_value(); }},
    };
}

TEST(OutsideInput, EveryTruncationIsRefused) {
    for (const auto& r : readers()) {
        // The whole sample must pass first, or the refusals below would prove nothing. The cuts
        // then run from no bytes at all to one byte short.
        ASSERT_TRUE(r.reads(r.valid)) << r.name;
        for (std::size_t n = 0; n < r.valid.size(); ++n) {
            EXPECT_FALSE(r.reads(std::string_view(r.valid).substr(0, n))) << r.name << " cut at " << n;
        }
    }
}

TEST(OutsideInput, RandomMutationsNeverCrash) {
    // The fixed seed gives the same mutations on each run, so a failure can be repeated.
    std::mt19937_64 rng(20261221);
    using namespace std::string_literals;
    // The `s` suffix keeps the NUL and the bytes after it, where a plain literal would end. The
    // last few bytes allow text that is not valid UTF-8.
    const std::string noise = "{}[],:\"\\ \n0123456789-.eEtrufalsn\x00\x01\x7f\xC3\xA9\xFF\xED\xA0"s;
    for (const auto& r : readers()) {
        int accepted = 0;
        for (int i = 0; i < 4000; ++i) {
            std::string s = r.valid;
            int edits = 1 + static_cast<int>(rng() % 4);
            // One to four edits. The check for an empty string comes first because an erase can
            // take up to 8 bytes, and a remainder by a size of zero is undefined.
            for (int e = 0; e < edits && !s.empty(); ++e) {
                std::size_t at = rng() % s.size();
                char c = noise[rng() % noise.size()];
                switch (rng() % 3) {
                    case 0: s[at] = c; break;
                    case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                    default: s.erase(at, 1 + rng() % 8); break;
                }
            }
            accepted += r.reads(s) ? 1 : 0;  // either way, no crash
        }
        // Most mutations break the record; some (inside strings) do not.
        EXPECT_LT(accepted, 4000) << r.name;
    }
}

TEST(OutsideInput, HostileShapesGiveErrors) {
    // Two million open brackets would exhaust the stack of a parser that recurses once per level.
    const std::string deep_array = std::string(2000000, '[');
    const std::string deep_object = [] {
        std::string s;
        for (int i = 0; i < 200000; ++i) s += "{\"a\":";
        return s;
    }();
    // Well formed in spite of its 200000 unknown members, so the register must accept it below.
    const std::string many_keys = [] {
        std::string s = "{\"version\":1,\"offices\":[]";
        for (int i = 0; i < 200000; ++i) s += ",\"k" + std::to_string(i) + "\":0";
        return s + "}";
    }();
    // The number has far more digits than 64 bits can hold and must be refused, not wrapped. For
    // the other three readers the shape is already wrong.
    const std::string huge_number = "[{\"id\":\"a\",\"name\":\"A\",\"color\":\"c\",\"createdAt\":" +
                                    std::string(100000, '9') + "}]";
    const std::string long_string = "{\"pid\":1,\"host\":\"" + std::string(1 << 22, 'h') +
                                    "\",\"version\":\"v\",\"openedAt\":1}";
    for (const auto& r : readers()) {
        for (const std::string* s : {&deep_array, &deep_object, &huge_number}) {
            EXPECT_FALSE(r.reads(*s)) << r.name;
        }
        // A complete record followed by a second one: the text after the first value has to cause
        // the refusal.
        EXPECT_FALSE(r.reads(r.valid + r.valid)) << r.name;
        EXPECT_FALSE(r.reads("\xEF\xBB\xBF" + r.valid)) << r.name;  // no byte-order mark
    }
    EXPECT_TRUE(parse_office_register(many_keys).has_value());
    // Unknown keys may nest deeply: they are skipped, not recursed into.
    EXPECT_TRUE(parse_office_register("{\"version\":1,\"offices\":[],\"x\":" + std::string(500000, '[') +
                                      std::string(500000, ']') + "}")
                    .has_value());
    EXPECT_TRUE(parse_lock_holder(long_string).has_value());  // a reader above caps the bytes
}

}  // namespace

/*
 * Checks how titles become file names without an extension, and the Unicode trimming and
 * lower-casing that go with it. One title is first cleaned by safe_file_stem, which falls back to
 * a given name when nothing usable is left. assign_case_file_stems then works on a whole list in
 * order, so an earlier entry can force a suffix onto a later one. The tests share no state, and
 * most are tables of input and exact expected output.
 */
#include <gtest/gtest.h>

#include "export/stem.hpp"
#include "export/text.hpp"

using namespace vantry_host::backup;

TEST(SafeFileStem, CleansTitles) {
    struct Case {
        std::string title, fallback, want;
    };
    // U+00A0 is white space but no control character, so it is trimmed at the ends and kept
    // inside. U+0085 is both: trimmed at the ends, but "_" inside. Trimming therefore has to come
    // before replacement.
    const std::string nbsp = "\u00A0";
    const std::string nel = "\u0085";
    // Trailing dots and blanks go before the device-name check, so "aux." becomes "aux" and then
    // "aux_". That check ignores case and looks at the part before the dot: "con.txt" gains an
    // underscore, "com10" and "lpt0" do not. The fallback is returned as given, even "con".
    const Case cases[] = {
        {"  Budget 2024  ", "f", "Budget 2024"},
        {"Q3: plan/notes?", "f", "Q3_ plan_notes_"},
        {"a\tb", "f", "a_b"},
        {"a\"*<>\\|b", "f", "a______b"},
        {"x\x7F\u0080\u009Fy", "f", "x___y"},
        {"Notes...", "f", "Notes"},
        {"Notes . .", "f", "Notes"},
        {"...", "f", "f"},
        {"   ", "f", "f"},
        {" . . ", "f", "f"},
        {"", "f", "f"},
        {"CON", "f", "CON_"},
        {"con.txt", "f", "con.txt_"},
        {"Lpt9", "f", "Lpt9_"},
        {"aux.", "f", "aux_"},
        {"com10", "f", "com10"},
        {"console", "f", "console"},
        {"lpt0", "f", "lpt0"},
        {"con x", "f", "con x"},
        {"Café, été", "f", "Café, été"},
        {"a" + nbsp + "b", "f", "a" + nbsp + "b"},
        {nbsp + "ab" + nbsp, "f", "ab"},
        {"a" + nel + "b", "f", "a_b"},
        {nel + "ab" + nel, "f", "ab"},
        {"", "con", "con"},
        {"  \u3000Ünïcode\u2029 ", "f", "Ünïcode"},
        {"bad\xFF" "byte", "f", "bad_byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(safe_file_stem(c.title, c.fallback), c.want) << c.title;
    }
}

TEST(SafeFileStem, CutsToSixtyFourCharactersAndTheNameLimit) {
    EXPECT_EQ(safe_file_stem(std::string(70, 'x'), "f"), std::string(64, 'x'));
    // The 64th character is a blank: the cut leaves it last, and it goes.
    EXPECT_EQ(safe_file_stem(std::string(63, 'y') + " and more", "f"), std::string(63, 'y'));
    // 64 characters of 4 bytes each would pass 255 bytes once ".json" follows.
    std::string wide;
    // With ".json" taking 5 of the 255 bytes, 250 remain, so at most 62 of these 4-byte characters
    // fit (248 bytes), fewer than the 64-character limit allows.
    for (int i = 0; i < 70; ++i) wide += "\U0001F600";
    const std::string stem = safe_file_stem(wide, "f");
    EXPECT_LE(stem.size() + std::string_view(".json").size(), 255u);
    EXPECT_TRUE(is_valid_utf8(stem));
    EXPECT_EQ(stem.size() % 4, 0u);  // cut on a character boundary
}

TEST(SafeFileStem, NeverLeavesTheDirectory) {
    for (const std::string title : {"../../etc/passwd", "..", "/", "a/../b", "C:\\x", "\\\\srv\\share"}) {
        const std::string stem = safe_file_stem(title, "fallback");
        EXPECT_EQ(stem.find('/'), std::string::npos) << title;
        EXPECT_EQ(stem.find('\\'), std::string::npos) << title;
        EXPECT_NE(stem, "..");
        EXPECT_NE(stem, ".");
        EXPECT_FALSE(stem.empty());
    }
}

TEST(AssignCaseFileStems, KeepsEveryCaseFileApart) {
    struct Case {
        std::vector<StemInput> in;
        std::vector<std::string> want;
    };
    const std::string name64(64, 'n');
    // Clashes ignore case, and the later entry gets its id as a suffix. "index.md", "index-media"
    // and "index.json" count as taken from the start, so even a first entry with such a name is
    // suffixed. A suffix keeps the 64-character limit by shortening the name: 51 letters plus the
    // 13 characters of " (abcdefghij)". A blank title uses the id itself.
    const Case cases[] = {
        {{{"Plan", "a1"}, {"Plan", "b2"}}, {"Plan", "Plan (b2)"}},
        {{{"plan", "a1"}, {"PLAN", "b2"}}, {"plan", "PLAN (b2)"}},
        {{{"index.md", "a1"}, {"INDEX-MEDIA", "b2"}, {"index", "c3"}, {"Index.JSON", "d4"}},
         {"index.md (a1)", "INDEX-MEDIA (b2)", "index", "Index.JSON (d4)"}},
        {{{name64, "x"}, {name64, "abcdefghij"}}, {name64, std::string(51, 'n') + " (abcdefghij)"}},
        // The suffixed stem meets a stem taken before it: numbered until free.
        {{{"Plan (b2)", "a1"}, {"Plan", "zz"}, {"Plan", "b2"}}, {"Plan (b2)", "Plan", "Plan (b2) (2)"}},
        {{{"Plan (b2)", "a1"}, {"Plan (b2) (2)", "a2"}, {"Plan", "zz"}, {"Plan", "b2"}},
         {"Plan (b2)", "Plan (b2) (2)", "Plan", "Plan (b2) (3)"}},
        // Unicode lower-case forms clash too.
        {{{"ÉTÉ", "a1"}, {"été", "b2"}}, {"ÉTÉ", "été (b2)"}},
        {{{"", "a1"}, {"  ", "b2"}}, {"a1", "b2"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(assign_case_file_stems(c.in), c.want);
    }
}

TEST(UnicodeLower, FullMapping) {
    // A sigma at the end of a word has its own lower-case form, so the result depends on
    // neighbouring letters and not on single characters alone.
    EXPECT_EQ(unicode_lower("ABC Ünï ΣΑΣ"), "abc ünï σας");
    // One character may become two: "i" and a combining dot.
    EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
    EXPECT_EQ(unicode_lower("ǅ"), "ǆ");
    EXPECT_EQ(unicode_lower("Ａ"), "ａ");
    // A byte that is not UTF-8 passes through unchanged and the text after it is still lowered.
    EXPECT_EQ(unicode_lower("\xFF" "A"), "\xFF" "a");
}

TEST(UnicodeTrim, WhiteSpaceProperty) {
    EXPECT_EQ(trim_unicode("\u2028\t a b \u3000\u00A0"), "a b");
    EXPECT_EQ(trim_unicode("\u200B x"), "\u200B x");  // zero-width space is not White_Space
    EXPECT_EQ(trim_unicode_end("  x  "), "  x");
    EXPECT_EQ(trim_unicode(""), "");
}

/*
 * Checks two text mappings against tables: the name an upload is stored under, made from an id and
 * the client's file name, and the event type that a loose, optional string settles on.
 */
#include "export/shared.hpp"

#include <gtest/gtest.h>

using namespace vantry_host::media;

TEST(StoredFileName, KeepsOnlyAShortPlainExtension) {
    struct Case {
        std::string name, stored;
    };
    const std::string id = "abc0123456";
    // The extension is taken after the last dot of the last path component and put in lower case.
    // It stays only as 1 to 12 plain letters: x.abcdefghijkl keeps its 12, a thirteenth drops the
    // whole extension. The NUL case passes its length of 7, or the literal would end at "a".
    const std::vector<Case> cases = {
        {"Team Photo.JPG", "abc0123456.jpg"},
        {"Report.Final.DOCX", "abc0123456.docx"},
        {"photo", "abc0123456"},
        {"a.tar.gz", "abc0123456.gz"},
        {"dir/x.PNG", "abc0123456.png"},
        {"dir/x.png/", "abc0123456.png"},
        {"x.png/.", "abc0123456.png"},
        {".profile", "abc0123456"},
        {"..x", "abc0123456.x"},
        {"archive.tar-gz", "abc0123456"},
        {"x.", "abc0123456"},
        {"x.abcdefghijkl", "abc0123456.abcdefghijkl"},
        {"x.abcdefghijklm", "abc0123456"},
        {"x.p\xc3\xa4g", "abc0123456"},
        {"", "abc0123456"},
        {"/", "abc0123456"},
        {".", "abc0123456"},
        {"..", "abc0123456"},
        {"a.png/..", "abc0123456"},
        {"../../etc/passwd", "abc0123456"},
        {"../../x.SH", "abc0123456.sh"},
        {"C:\\docs\\memo.pdf", "abc0123456.pdf"},
        {"evil.png\\..", "abc0123456"},
        {std::string("a\0b.jpg", 7), "abc0123456.jpg"},
        {"a.j\npg", "abc0123456"},
        {"upload", "abc0123456"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_file_name(id, c.name), c.stored) << "name: " << c.name;
    }
}

TEST(EventType, MapsOntoFourTypes) {
    struct Case {
        std::optional<std::string_view> value;
        std::string_view type;
    };
    // An absent and an empty value both give gathering. Matching is exact, so a capital, a
    // trailing space or a mere prefix falls back to it too.
    for (auto c : {Case{std::nullopt, "gathering"}, Case{"", "gathering"}, Case{"gathering", "gathering"},
                   Case{"work", "workshop"}, Case{"workshop", "workshop"}, Case{"open", "deadline"},
                   Case{"deadline", "deadline"}, Case{"meeting", "meeting"}, Case{"Meeting", "gathering"},
                   Case{"workshop ", "gathering"}, Case{"works", "gathering"}}) {
        EXPECT_EQ(normalize_event_type(c.value), c.type) << (c.value ? *c.value : "(none)");
    }
}

/*
 * Pins, character for character, what the export writes for a card, a board and the index, and
 * what the helpers under those renderers return. The tests build Json cards and a BoardRecord in
 * memory, pass them to one function and compare whole strings, so a lost blank line fails as
 * surely as a lost word. Index cards take one step more: index_card_object first turns a stored
 * map into the card that the index renderer takes. The last tests cover line folding and the
 * closing of open blocks, which keep one card's text from running into the next card.
 */
#include <gtest/gtest.h>

#include "export/json.hpp"
#include "export/markdown.hpp"

using namespace vantry_host::backup;

namespace {

// render_card_markdown appends to its last argument, so a fresh string per call keeps the cases
// apart. A null media gives "(missing media)" for an image, a video or a map. A null note leaves
// the card's own content in use, which a blank note does not.
std::string section(const Json& card, const std::string* media = nullptr, const std::string* note = nullptr) {
    std::string out;
    render_card_markdown(card, media, note, out);
    return out;
}

}  // namespace

// An empty expected text means that the card leaves no trace, not even a blank line; a card that
// does print ends with a blank line, so sections can be joined as they are. Kinds differ in
// trimming: a text keeps the blanks around " body ", a label and an event's content lose them, and
// a folder's name keeps them inside the bold marks. The event type "Meeting" gives Gathering, as a
// missing type does, and a "daily" repeat prints nothing.
TEST(CardMarkdown, EveryKindAndItsDefaults) {
    // The card holds list members under prefixed keys such as "item:a" or "pin:a". A null there
    // counts as no member, so "item:x" prints no line and "pin:c" is left out of "2 pins", while
    // an empty id, as in "item:", is a member like the others. To-do items sort by createdAt, then
    // by id: c, d and e, with a missing, negative or fractional time, tie ahead of a and b at 1.
    // Only a boolean true ticks the box; "true" and 1 do not.
    struct Case {
        const char* what;
        Json card;
        std::string want;
    };
    // In the sign-up row, places 0 becomes 1 and 2.5 becomes 3. Slot s1 has one place and Ben
    // claimed at 10, before Ana at 20, so he is numbered and she is a reserve; the blank name, the
    // unknown slot and the numeric slotId are dropped. In the poll row, "A | B" gets 2: one from
    // u1 and one from "vote:u2". The repeated 2 counts once, 1.5 and -1 add nothing to the printed
    // rows, and ballots with an empty voter id are ignored. The option 3 is not a text and gets no
    // row.
    const Case cases[] = {
        {"text with heading and content", {{"type", "text"}, {"heading", " H "}, {"content", " body "}},
         "### H\n\n body \n\n"},
        {"text, blank body, no heading", {{"type", "text"}, {"heading", "  "}, {"content", " \n "}}, ""},
        {"label", {{"type", "label"}, {"content", "  L  "}}, "## L\n\n"},
        {"blank label", {{"type", "label"}, {"content", "   "}}, "## \n\n"},
        {"todo",
         {{"type", "todo"},
          {"item:b", {{"text", "b"}, {"done", true}, {"createdAt", 1}}},
          {"item:a", {{"text", "a"}, {"done", "true"}, {"createdAt", 1}}},
          {"item:c", {{"text", "c"}, {"done", 1}}},
          {"item:d", {{"text", "d"}, {"createdAt", -2}}},
          {"item:e", {{"text", "e"}, {"createdAt", 0.5}}},
          {"item:x", nullptr},
          {"item:", {{"text", "empty id"}, {"createdAt", 2}}}},
         "### To-Do\n\n- [ ] c\n- [ ] d\n- [ ] e\n- [ ] a\n- [x] b\n- [ ] empty id\n\n"},
        {"signup",
         {{"type", "signup"},
          {"heading", "Rota"},
          {"slot:s2", {{"label", "Late"}, {"places", 0}, {"createdAt", 5}}},
          {"slot:s1", {{"label", " Tea "}, {"when", " 10:00 "}, {"places", 1}, {"createdAt", 5}}},
          {"slot:s3", {{"label", "Big"}, {"places", 2.5}, {"createdAt", 6.9}}},
          {"claim:a", {{"slotId", "s1"}, {"name", " Ana "}, {"at", 20}}},
          {"claim:b", {{"slotId", "s1"}, {"name", "Ben"}, {"at", 10}}},
          {"claim:c", {{"slotId", "s1"}, {"name", "  "}, {"at", 1}}},
          {"claim:d", {{"slotId", "nowhere"}, {"name", "Lost"}}},
          {"claim:e", {{"slotId", 7}, {"name", "Typed"}}}},
         "### Rota\n\n**Tea** (10:00), 1 of 1\n\n1. Ben\n- Reserve: Ana\n\n**Late**, 0 of 1\n\n\n"
         "**Big**, 0 of 3\n\n\n"},
        {"signup without slots", {{"type", "signup"}}, "### Sign-up sheet\n\n"},
        {"event", {{"type", "event"}, {"time", "18:00"}, {"repeat", "weekly"}, {"eventType", "work"},
                   {"content", "  Bring chairs  "}},
         "### Event\n\n- Kind: Workshop\n- When: (no date) at 18:00, every week\n\nBring chairs\n\n"},
        {"event types",
         {{"type", "event"}, {"heading", "E"}, {"date", "2025-01-31"}, {"eventType", "Meeting"}, {"repeat", "daily"}},
         "### E\n\n- Kind: Gathering\n- When: 2025-01-31\n\n"},
        {"event open", {{"type", "event"}, {"eventType", "open"}, {"date", "d"}, {"repeat", "monthly"}},
         "### Event\n\n- Kind: Deadline\n- When: d, every month\n\n"},
        {"document",
         {{"type", "document"}, {"fileName", "Minutes.PDF"}, {"filePath", "/media/folders/b/files/x1"}, {"size", 12}},
         "### Minutes.PDF\n\n- File: [Minutes.PDF](media/x1.pdf), 12 bytes\n\n"},
        {"document without name", {{"type", "document"}, {"filePath", "/media/folders/b/files/x1/"}, {"size", 1.5}},
         "### Document\n\n- File: [x1](media/x1), 0 bytes\n\n"},
        {"document without path", {{"type", "document"}, {"heading", "H"}, {"fileName", "a.txt"}},
         "### H\n\n- File: [a.txt](media/), 0 bytes\n\n"},
        {"contact", {{"type", "contactCard"}, {"name", " Ada "}, {"role", " Chair "}, {"heading", "unused"}},
         "### Ada\n\n- Role: Chair\n\n"},
        {"contact without name", {{"type", "contactCard"}}, "### \n\n\n"},
        {"image missing", {{"type", "image"}, {"caption", "C"}}, "(missing media)\n\n_C_\n\n"},
        {"video missing", {{"type", "video"}}, "(missing media)\n\n"},
        {"pin map",
         {{"type", "pinMap"}, {"pin:a", Json::object()}, {"pin:b", Json::object()}, {"pin:c", nullptr}},
         "### Map\n\n(missing media)\n\n_2 pins_\n\n"},
        {"pin map with one pin", {{"type", "pinMap"}, {"heading", "R"}, {"pin:", Json::object()}},
         "### R\n\n(missing media)\n\n_1 pin_\n\n"},
        {"folder", {{"type", "folder"}, {"name", " Raw "}}, "- Folder reference: ** Raw **\n\n"},
        {"poll",
         {{"type", "poll"},
          {"options", {"A | B", 3, "C", "D"}},
          {"votes", {{{"clientId", "u1"}, {"selectedOptions", {0, 1}}}, {{"clientId", "u2"}, {"selectedOptions", {2}}},
                     Json::object(), {{"clientId", ""}, {"selectedOptions", {0}}}}},
          {"vote:u2", {{"selectedOptions", {2, 2, 3, 1.5, -1, 0}}}},
          {"vote:u3", nullptr},
          {"vote:", {{"selectedOptions", {0}}}}},
         "### Poll\n\n| Option | Votes |\n|---|---|\n| A \\| B | 2 |\n| C | 1 |\n| D | 1 |\n\n"},
        {"poll votes as an object",
         {{"type", "poll"}, {"heading", "Q"}, {"options", {"x"}}, {"votes", {{"k", {{"clientId", "a"}, {"selectedOptions", {0}}}}}}},
         "### Q\n\n| Option | Votes |\n|---|---|\n| x | 1 |\n\n"},
        {"unknown kind", {{"type", "sticker"}, {"content", "x"}}, ""},
        {"folder link", {{"type", "folderLink"}, {"name", "x"}}, ""},
        {"no type", {{"content", "x"}}, ""},
        {"type not a text", {{"type", 3}}, ""},
        {"not an object", "text", ""},
    };
    // EXPECT_EQ carries on after a mismatch, so one change in a renderer shows every row it
    // touches, each named by its what text.
    for (const Case& c : cases) EXPECT_EQ(section(c.card), c.want) << c.what;
}

// Both extras are keyed by pointer, not by content: a media name replaces "(missing media)" with a
// link under media/, and a note that is present replaces the card's content even when it is blank.
TEST(CardMarkdown, MediaNamesAndNotes) {
    const std::string media = "im1.jpg";
    const std::string note = "Hello\n\nWorld";
    const std::string blank = "  \n ";
    EXPECT_EQ(section({{"type", "image"}, {"caption", "Cap"}}, &media), "![Cap](media/im1.jpg)\n\n_Cap_\n\n");
    EXPECT_EQ(section({{"type", "video"}}, &media), "[Video: ](media/im1.jpg)\n\n");
    // With no heading, "Map" serves as both the title and the image text. With no pins there is no
    // count line, rather than "0 pins".
    EXPECT_EQ(section({{"type", "pinMap"}}, &media), "### Map\n\n![Map](media/im1.jpg)\n\n");
    EXPECT_EQ(section({{"type", "text"}, {"content", "<paragraph>x</paragraph>"}}, nullptr, &note), note + "\n\n");
    // The blank note wins over "kept?": the heading stands alone and the content does not come
    // back. A caller that wants the content must pass null.
    EXPECT_EQ(section({{"type", "text"}, {"heading", "H"}, {"content", "kept?"}}, nullptr, &blank), "### H\n\n");
}

TEST(PathFileName, LastPlainPiece) {
    // Trailing slashes, doubled slashes and a final "." are skipped, so "a/b/." gives "b". Where
    // no plain last piece is left, as in "/", "." or "a/..", the whole input comes back unchanged,
    // so a result can still hold a slash.
    const std::pair<std::string, std::string> cases[] = {
        {"/media/folders/b/files/x1", "x1"}, {"a/b/", "b"}, {"a//b", "b"},    {"a/b/.", "b"}, {"", ""},
        {"/", "/"},                          {".", "."},    {"a/..", "a/.."}, {"x", "x"},     {"..", ".."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(path_file_name(in), want) << in;
}

// Checks the order in which a board prints: first the ids in ordered_object_ids, then the
// remaining objects as they are stored.
TEST(BoardMarkdown, OrderHeaderAndConnections) {
    BoardRecord r;
    r.board_name = "Board";
    r.office_name = "Office";
    r.board_id = "b1";
    r.updated_at = "2024-03-05T07:08:09.999Z";
    // A board without objects or connections is the header alone; the Connections section is
    // written only when there is a connection to list.
    EXPECT_EQ(render_board_markdown(r),
              "# Board\n\n_Exported 2024-03-05T07:08:09.999Z from the Office office, folder id `b1`._\n\n");

    r.objects = {Json{{"id", "a"}, {"type", "label"}, {"content", "A"}}, Json("loose"),
                 Json{{"id", "b"}, {"type", "label"}, {"content", "B"}},
                 Json{{"id", "c"}, {"type", "label"}, {"content", "C"}}, Json{{"type", "label"}, {"content", "no id"}}};
    // "c" and "a" lead because they are listed here, and "ghost" matches no object and is skipped.
    // "B" and the card without an id follow in stored order, so nothing is lost for being
    // unlisted. The plain text "loose" is no card and prints nothing.
    r.ordered_object_ids = {"c", "ghost", "a"};
    // An end that is missing prints as `?`, and so do both ends of the bare number 3. A damaged
    // connection therefore still takes a line, and the list stays as long as the stored one.
    r.connections = {Json{{"sourceObjectId", "a"}, {"targetObjectId", "c"}}, Json{{"sourceObjectId", "a"}}, Json(3)};
    EXPECT_EQ(render_board_markdown(r),
              "# Board\n\n_Exported 2024-03-05T07:08:09.999Z from the Office office, folder id `b1`._\n\n"
              "## C\n\n## A\n\n## B\n\n## no id\n\n"
              "\n## Connections\n\n- `a` \u2192 `c`\n- `a` \u2192 `?`\n- `?` \u2192 `?`\n");
}

TEST(IndexMarkdown, CardsLinesAndPhotographs) {
    vantry_host::office::OfficeManifest office;
    office.name = " Our office ";
    const std::uint64_t now = 1709622489999;
    // The office name goes in untrimmed, hence the doubled blanks around "Our office".
    const std::string header = "# The index\n\n_Exported 2024-03-05T07:08:09.999Z from the  Our office  office._\n\n";
    EXPECT_EQ(render_index_markdown(office, {}, {}, now), header);

    // A card in its stored shape, with the contact lines under "line:" keys beside the plain
    // fields. The bad lines are there on purpose: a null, a blank value, a number as value, a
    // doubled prefix and an empty id.
    const Json stored = {{"name", "  Ada  "},
                         {"role", " R "},
                         {"org", " O "},
                         {"dept", " "},
                         {"note", " N "},
                         {"photoPath", "/media/index/images/ph1"},
                         {"line:b", {{"kind", "phone"}, {"value", " +1 555 "}, {"createdAt", 5}}},
                         {"line:a", {{"kind", "fax"}, {"value", "1"}, {"createdAt", 5}}},
                         {"line:c", {{"kind", "Phone"}, {"value", "2"}}},
                         {"line:d", {{"kind", "email"}, {"value", "  "}}},
                         {"line:e", {{"kind", "email"}, {"value", 4}}},
                         {"line:f", nullptr},
                         {"line:line:g", {{"value", "g"}, {"createdAt", 6}}},
                         {"line:", {{"kind", "signal"}, {"value", "s"}, {"createdAt", 1.5}}}};
    std::vector<Json> cards = {index_card_object("p1", stored),
                               index_card_object("p2", {{"name", "  "}, {"photoPath", "x"}}),
                               index_card_object("p3", {{"photoPath", " "}})};
    const auto& lines = cards[0]["lines"];
    // Eight keys begin with "line:" and only the null under "line:f" is dropped here. The blank
    // and numeric values of d and e stay in the array and are left out later, by the Markdown
    // renderer.
    ASSERT_EQ(lines.size(), 7u);
    std::vector<std::string> ids;
    for (const Json& l : lines) ids.push_back(l["id"]);
    // Lines sort by createdAt, then by id. A missing time and 1.5 both count as 0, so "", c, d and
    // e come first, then a and b at 5, then g at 6. The doubled prefix of "line:line:g" is
    // stripped down to "g".
    EXPECT_EQ(ids, (std::vector<std::string>{"", "c", "d", "e", "a", "b", "g"}));
    // "Phone" with a capital prints as Other, so kinds are matched by case. The photograph line
    // hangs on photoPath: p2 has a path but no file name and is marked missing, while p3 has a
    // blank path and gets no line although a name is passed for it.
    EXPECT_EQ(render_index_markdown(office, cards, {{"p1", "ph1.jpg"}, {"p3", "unused.jpg"}}, now),
              header +
                  "## Ada\n- Role: R\n- Organization: O\n- Signal: s\n- Other: 2\n- Other: 1\n- Phone: +1 555\n"
                  "- Other: g\n- Note: N\n- Photograph: index-media/ph1.jpg\n\n"
                  "## (no name)\n- Photograph: (missing media)\n\n"
                  "## (no name)\n\n");
}

TEST(IndexJson, CardObjectsAndOrder) {
    // The result has a fixed set of keys. A name that is not a text becomes "", the inner id gives
    // way to "k", "extra" is dropped, and the times 1.5 and -3 become 0.
    const Json card = index_card_object(
        "k", {{"name", 7}, {"id", "inner"}, {"extra", true}, {"createdAt", 1.5}, {"updatedAt", -3}, {"role", "r"}});
    EXPECT_EQ(card.dump(), R"({"createdAt":0,"dept":"","id":"k","lines":[],"name":"","note":"","org":"","photoPath":"","role":"r","updatedAt":0})");

    std::vector<Json> cards = {index_card_object("1", {{"name", "bea"}, {"createdAt", 1}}),
                               index_card_object("2", {{"name", "Ana"}, {"createdAt", 9}}),
                               index_card_object("3", {{"name", "ana"}, {"createdAt", 2}}),
                               index_card_object("4", {{"createdAt", 5}}),
                               index_card_object("5", {{"name", "Émile"}, {"createdAt", 1}}),
                               index_card_object("6", {{"name", "Zed"}, {"createdAt", 1}})};
    // Names compare without regard to case and equal names by createdAt, so "ana" at 2 comes
    // before "Ana" at 9. The card without a name sorts as an empty text and leads.
    sort_index_cards(cards);
    std::vector<std::string> order;
    for (const Json& c : cards) order.push_back(c["id"]);
    // Lower-case forms compare as bytes, so "é" sorts after "z".
    EXPECT_EQ(order, (std::vector<std::string>{"4", "3", "2", "1", "6", "5"}));

    vantry_host::office::OfficeManifest office;
    office.id = "o1";
    office.name = "Office";
    const auto text = render_pretty_json(build_index_json(office, {}, 0));
    ASSERT_TRUE(text);
    // The application version stands literally in this text and in the case file test below, so
    // both must change along with it. The output ends at the brace, with no final newline.
    EXPECT_EQ(*text, "{\n  \"appVersion\": \"1.7.1\",\n  \"cards\": [],\n  \"office\": {\n    \"id\": \"o1\",\n"
                     "    \"name\": \"Office\"\n  },\n  \"timestamp\": \"1970-01-01T00:00:00.000Z\"\n}");
}

TEST(CaseFileJson, KeysInByteOrder) {
    BoardRecord r;
    r.office_id = "o1";
    r.office_name = "O";
    r.board_id = "b1";
    r.board_name = "B";
    r.board_color = "#fff";
    r.created_at = "c";
    r.updated_at = "u";
    // Two traps in one object: "Zeta" must come before "alpha", because capitals have lower byte
    // values, and the byte 0xFF, which is not valid UTF-8, must come out as the replacement
    // character U+FFFD instead of failing the export.
    r.objects = {Json{{"id", "x"}, {"Zeta", 1}, {"alpha", "\xFF"}}};
    r.ordered_object_ids = {"x"};
    const auto text = render_pretty_json(build_case_file_json(r));
    ASSERT_TRUE(text);
    // The timestamp repeats updated_at, the "u" set above, so the renderer needs no clock of its
    // own.
    EXPECT_EQ(*text,
              "{\n  \"appVersion\": \"1.7.1\",\n  \"board\": {\n    \"color\": \"#fff\",\n    \"createdAt\": \"c\",\n"
              "    \"id\": \"b1\",\n    \"name\": \"B\",\n    \"updatedAt\": \"u\"\n  },\n  \"connections\": [],\n"
              "  \"objects\": [\n    {\n      \"Zeta\": 1,\n      \"alpha\": \"\xEF\xBF\xBD\",\n      \"id\": \"x\"\n"
              "    }\n  ],\n  \"office\": {\n    \"id\": \"o1\",\n    \"name\": \"O\"\n  },\n"
              "  \"orderedObjectIds\": [\n    \"x\"\n  ],\n  \"timestamp\": \"u\"\n}");
}

TEST(FormatUtcMillis, Range) {
    EXPECT_EQ(format_utc_millis(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_utc_millis(1709622489999), "2024-03-05T07:08:09.999Z");
    // 2000 is a leap year although it is a century, because it divides by 400.
    EXPECT_EQ(format_utc_millis(951782400000), "2000-02-29T00:00:00.000Z");
    // The last millisecond that fits a four-digit year; one more gives an empty text, which
    // callers must expect.
    EXPECT_EQ(format_utc_millis(253402300799999), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(format_utc_millis(253402300800000), "");
}

TEST(AnyToJson, NumbersAndValues) {
    using crdt::Any;
    // JSON has no undefined, NaN or infinity. An undefined member vanishes from an object, but
    // inside an array it becomes null so that later elements keep their index; NaN and infinity
    // become null in either case shown here. Bytes become an array of numbers.
    const Any obj = crdt::AnyObject{{"u", Any(crdt::Undefined{})}, {"b", Any(crdt::Bytes{1, 255})},
                                    {"n", Any(std::nan(""))},       {"i", Any(-1.0 / 0.0)},
                                    {"w", Any(4.0)},                {"f", Any(1.5)},
                                    {"neg", Any(-3.0)},             {"big", Any(1e21)},
                                    {"arr", Any(crdt::AnyArray{Any(crdt::Undefined{}), Any(true)})}};
    EXPECT_EQ(any_to_json(obj).dump(),
              R"({"arr":[null,true],"b":[1,255],"big":1e+21,"f":1.5,"i":null,"n":null,"neg":-3,"w":4})");
    // Whole doubles turn into integers, so 4.0 prints as 4. The value 2^63 stays a float: it would
    // fit an unsigned 64-bit integer, but it is one past the signed range.
    EXPECT_TRUE(any_to_json(Any(4.0)).is_number_unsigned());
    EXPECT_TRUE(any_to_json(Any(-3.0)).is_number_integer());
    EXPECT_TRUE(any_to_json(Any(9223372036854775808.0)).is_number_float());
}

TEST(MarkdownSafety, OneLineFoldsLineBreaksOnly) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. U+2027 shares their first two bytes,
    // so the third byte has to be checked before anything is folded. "\r\n" is one break and gives
    // one blank.
    const std::pair<std::string, std::string> cases[] = {
        {"plain | text # kept", "plain | text # kept"},
        {"a\nb\rc\r\nd", "a b c d"},
        {"a\n\nb", "a  b"},  // one blank per break
        {"a\u2028b\u2029c", "a b c"},
        {"trail\r", "trail "},
        // Not line breaks in Markdown: left as typed.
        {"a\u0085b\vc\fd\u2027e", "a\u0085b\vc\fd\u2027e"},
        {"\xE2\x80", "\xE2\x80"},  // a cut sequence is not read past its end
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(one_line_text(in), want) << in;
        // The same table runs through the one_line wrapper inside a format call, since both ways
        // must fold alike.
        EXPECT_EQ(fmt::format("[{}]", one_line(in)), "[" + want + "]") << in;
    }
}

TEST(MarkdownSafety, BlockCloserEndsWhatTheBodyLeftOpen) {
    // The closer starts with a line break, because a body may stop in the middle of a line. A
    // fence closes only on its own character and at least its own length, so three backticks leave
    // four open. A fence inside a list item or a quote needs no closer, as it ends with its
    // container; in "- item\n```" the fence is not indented, so it stands outside the item and
    // does need one.
    const std::pair<std::string, std::string> cases[] = {
        {"no blocks at all", ""},
        {"```\ncode", "\n```"},
        {"````py\ncode\n```", "\n````"},  // three do not close four
        {"   ~~~\ncode", "\n~~~"},
        {"    ```\nindented code, no fence", ""},
        {"text\n```x`y", ""},  // a backtick in the info text: no fence
        {"```\nclosed\n```\nafter", ""},
        {"```\r\ncode\r\n```  \r\n", ""},
        {"~~~\n```\nstill in the tilde fence", "\n~~~"},
        {"- item\n\n  ```\n  in the item", ""},  // the item ends with the body
        {"- item\n  ```\nout of the item\n", ""},  // no lazy line in a fence: the item ends
        {"- item\nlazy text\n  ```", ""},
        {"- item\n```", "\n```"},
        {"1. one\n   2) two\n      ```\n      deep", ""},
        {"> ```\n> quoted", ""},
        {"<!-- open", "\n-->"},
        {"<!-- closed --> text", ""},
        {"<PRE class=x>\ntext", "\n</pre>"},
        {"<script>\n</STYLE>", ""},
        {"<?php\n", "\n?>"},
        {"<!DOCTYPE html", "\n>"},
        {"<![CDATA[ x", "\n]]>"},
        {"<div>\nends at a blank line", ""},
        {"```\n<!-- inside code", "\n```"},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(block_closer(body), want) << body;

    // An event's line is folded before it is judged: the fence that closed
    // its own block on the next line opens one once the lines are joined.
    const Json event = {{"type", "event"}, {"date", "2025-01-01"}, {"content", "~~~\nx\n~~~"}};
    // After folding, "~~~ x ~~~" is an opening fence whose info text is "x ~~~", which tilde
    // fences allow, so a closing line is added. Judged before folding, the body would have seemed
    // closed.
    EXPECT_EQ(section(event), "### Event\n\n- Kind: Gathering\n- When: 2025-01-01\n\n~~~ x ~~~\n~~~\n\n");
}

// The export's readers on board documents the real front-end wrote in Chromium
// against the real host (fixtures/web-board, written by the web browser tests
// with VANTRY_UPDATE_FIXTURES=1). board.update (board-host.test.mjs): the note's
// text, the to-do lines with their ticks and the threads reach both the Markdown
// and the JSON. kinds.update (board-kinds.test.mjs): a poll two people voted on
// at once, a sign-up sheet both took the last place of, a monthly meeting, a
// picture, a pin map and documents, one of them with a hostile stored path.
#include <gtest/gtest.h>

#include "export/board_reader.hpp"
#include "export/json.hpp"
#include "export/markdown.hpp"
#include "test_support.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace vantry_host::backup;
using namespace export_test;

namespace {

fs::path here() { return fs::path(__FILE__).parent_path() / "fixtures" / "web-board"; }

// The ids come from the page that wrote the board, so tests look cards up by a readable key such
// as "note" or "poll" instead of fixed ids.
struct WebBoard {
    BoardRecord record;
    Json ids;
};

// Reads the stored board bytes through the export's own snapshot reader and pairs the record with
// the id list that belongs to the same fixture. The two file names must therefore be changed
// together.
WebBoard read_web_board(const std::string& update = "board.update", const std::string& ids = "ids.json") {
    const std::string bytes = read_file(here() / update);
    vantry_host::office::OfficeManifest office;
    office.id = "o1web";
    office.name = "Web office";
    const vantry_host::office::Folder folder{"default", "Default", "#f5d76e", 1709622489000, false, false};
    auto r = read_board_snapshot_at(office, folder, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                    1709622489999);
    // A fatal assertion can't be used in a function that returns a value. On failure this is
    // recorded, an empty record is returned and the caller's own checks run on. The error is only
    // read when the check fails.
    EXPECT_TRUE(r) << r.error();
    return {r ? std::move(*r) : BoardRecord{}, Json::parse(read_file(here() / ids))};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(WebBoard, MarkdownHoldsTheNoteTheLinesAndTheThreads) {
    const WebBoard b = read_web_board();
    const std::string md = render_board_markdown(b.record);
    // The ticks are part of the searched text, so a swapped "[x]" and "[ ]" fails as surely as a
    // missing line.
    for (const char* part : {"Bring banners to the march", "Spring tenants drive", "Flyers: 500 copies, two languages",
                             "- [x] Call the printer", "- [ ] Book the hall", "## Connections"}) {
        EXPECT_TRUE(has(md, part)) << part << "\n" << md;
    }
    const std::string note = b.ids["note"].get<std::string>();
    const std::string todo = b.ids["todo"].get<std::string>();
    const std::string label = b.ids["label"].get<std::string>();
    EXPECT_TRUE(has(md, "- `" + note + "` \u2192 `" + todo + "`")) << md;
    EXPECT_TRUE(has(md, "- `" + label + "` \u2192 `" + note + "`")) << md;
}

TEST(WebBoard, JsonHoldsTheCardsAndTheThreads) {
    WebBoard b = read_web_board();
    EXPECT_EQ(b.record.connections.size(), 4u);
    const auto text = render_pretty_json(build_case_file_json(b.record));
    // Fatal because the text is dereferenced next.
    ASSERT_TRUE(text);
    const Json doc = Json::parse(*text);
    ASSERT_TRUE(doc["connections"].is_array());
    EXPECT_EQ(doc["connections"].size(), 4u);
    std::map<std::string, Json> objects;
    for (const Json& o : doc["objects"]) objects[o["id"].get<std::string>()] = o;
    // The map's operator[] would add an empty value for an unknown id, so the type check that
    // follows also proves that the card was exported.
    const Json& todo = objects[b.ids["todo"].get<std::string>()];
    EXPECT_EQ(todo["type"], "todo");
    EXPECT_EQ(todo["heading"], "To-Do");
    int done = 0;
    int lines = 0;
    for (const auto& [key, value] : todo.items()) {
        // Lines of a to-do card are not in an array: each is a field of its own under an "item:"
        // key. rfind with position 0 tests only the start of the key, and values that are not
        // objects are passed over.
        if (key.rfind("item:", 0) != 0 || !value.is_object()) continue;
        ++lines;
        // The checks on text and person run only for a ticked line, so the count of exactly one
        // below is what proves that they ran.
        if (value["done"] == true) {
            ++done;
            EXPECT_EQ(value["text"], "Call the printer");
            EXPECT_EQ(value["checkedBy"], "Ana Lima");
        }
    }
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(has(*text, "Bring banners to the march"));
    EXPECT_EQ(objects[b.ids["label"].get<std::string>()]["content"], "Spring tenants drive");
}

namespace {

WebBoard read_kinds() { return read_web_board("kinds.update", "kinds.json"); }

// Copies each object, so the map does not depend on the document staying alive. If an id came
// twice, the later object would win.
std::map<std::string, Json> objects_by_id(const Json& doc) {
    std::map<std::string, Json> out;
    for (const Json& o : doc["objects"]) out[o["id"].get<std::string>()] = o;
    return out;
}

// The entries "{prefix}{id}" of a card that hold an object (a removed entry holds null).
std::vector<Json> entries(const Json& card, const std::string& prefix) {
    std::vector<Json> out;
    for (const auto& [key, value] : card.items()) {
        // With the prefix "vote:", a key "vote:abc" holding an object is taken, while "options" or
        // a "vote:" key holding null is not.
        if (key.rfind(prefix, 0) == 0 && value.is_object()) out.push_back(value);
    }
    return out;
}

}  // namespace

TEST(WebBoardKinds, MarkdownCountsBothVotesSeatsOneAndListsTheOtherAsReserve) {
    const WebBoard b = read_kinds();
    const std::string md = render_board_markdown(b.record);
    // Each option has one vote, so neither of two simultaneous votes overwrote the other. The line
    // break after "1 of 1" closes the count: "1 of 12" would not match.
    for (const char* part : {"### New Poll", "| Tea | 1 |", "| Coffee | 1 |", "### Sign-up sheet", "**Tea tent**, 1 of 1\n",
                             "- Reserve: "}) {
        EXPECT_TRUE(has(md, part)) << part << "\n" << md;
    }
    // the two names, one seated and one reserve, whichever came first
    EXPECT_TRUE(has(md, "1. Ana Lima\n- Reserve: Ben Okoro") || has(md, "1. Ben Okoro\n- Reserve: Ana Lima")) << md;
}

TEST(WebBoardKinds, MarkdownHoldsTheEventTheDocumentsAndTheMap) {
    const WebBoard b = read_kinds();
    const std::string md = render_board_markdown(b.record);
    // The date is taken from the id file, as it was set when the fixture was written, and must
    // appear in the export unchanged, followed by the repeat.
    const std::string when = "- When: " + b.ids["eventDate"].get<std::string>() + ", every month";
    for (const std::string& part : {std::string("### Assembly"), std::string("- Kind: Meeting"), when,
                                    std::string("Bring the rent ledgers"), std::string("### Plan.PDF"),
                                    std::string("bytes"), std::string("_2 pins_")}) {
        EXPECT_TRUE(has(md, part)) << part << "\n" << md;
    }
    // Pins the exact size in plain bytes; the loose "bytes" in the list above would accept any
    // number.
    EXPECT_TRUE(has(md, ", 1536 bytes")) << md;
    // the hostile stored path never becomes a link of its own scheme
    EXPECT_FALSE(has(md, "](javascript:")) << md;
}

TEST(WebBoardKinds, MarkdownShowsThePictureByTheNameTheExportGaveItsFile) {
    // Not const, because the test adds a media name between two renderings of the same record.
    WebBoard b = read_kinds();
    EXPECT_FALSE(has(render_board_markdown(b.record), "![](media/")) << "no file collected yet";
    // Names are keyed by the id of the picture card. The renderer only links a picture that has an
    // entry here, as "media/" plus the name.
    b.record.media_names[b.ids["image"].get<std::string>()] = "wide.png";
    EXPECT_TRUE(has(render_board_markdown(b.record), "![](media/wide.png)"));
}

TEST(WebBoardKinds, JsonKeepsEveryPersonsEntryAsThePageWroteIt) {
    WebBoard b = read_kinds();
    const auto text = render_pretty_json(build_case_file_json(b.record));
    ASSERT_TRUE(text);
    const Json doc = Json::parse(*text);
    auto objects = objects_by_id(doc);

    // References into the map stay valid while later lookups add entries, since std::map never
    // moves its elements.
    const Json& poll = objects[b.ids["poll"].get<std::string>()];
    EXPECT_EQ(poll["type"], "poll");
    // Order matters: votes store positions in this list, 0 for Tea and 1 for Coffee.
    EXPECT_EQ(poll["options"], Json::parse(R"(["Tea","Coffee"])"));
    EXPECT_EQ(poll["mode"], "single");
    const auto votes = entries(poll, "vote:");
    ASSERT_EQ(votes.size(), 2u);
    std::set<std::string> voters;
    // Who picked which option is not fixed, so only the collected picks are compared. Two votes
    // for Tea would give {0, 0} and fail.
    std::multiset<std::int64_t> picked;
    for (const Json& v : votes) {
        voters.insert(v["clientId"].get<std::string>());
        // Fatal, because the first element is read on the next line.
        ASSERT_EQ(v["selectedOptions"].size(), 1u);
        picked.insert(v["selectedOptions"][0].get<std::int64_t>());
        // The key repeats the voter's id, which gives each person an entry of their own that
        // another person's vote can't replace.
        EXPECT_TRUE(poll.contains("vote:" + v["clientId"].get<std::string>()));
    }
    EXPECT_EQ(voters.size(), 2u);
    EXPECT_EQ(picked, (std::multiset<std::int64_t>{0, 1}));

    const Json& sheet = objects[b.ids["signup"].get<std::string>()];
    // The one slot has a single place, yet both claims must be kept. The split into a seat and a
    // reserve is seen in the Markdown test, not in these stored entries.
    const auto slots = entries(sheet, "slot:");
    const auto claims = entries(sheet, "claim:");
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0]["label"], "Tea tent");
    EXPECT_EQ(slots[0]["places"], 1);
    ASSERT_EQ(claims.size(), 2u);
    std::set<std::string> names;
    for (const Json& c : claims) {
        // A claim is tied to its slot by id, since both lie side by side on the card.
        EXPECT_EQ(c["slotId"], slots[0]["id"]);
        EXPECT_TRUE(c["at"].is_number());
        EXPECT_FALSE(c["by"].get<std::string>().empty());
        names.insert(c["name"].get<std::string>());
    }
    // Compared as a set because either person may have claimed first.
    EXPECT_EQ(names, (std::set<std::string>{"Ana Lima", "Ben Okoro"}));

    const Json& event = objects[b.ids["event"].get<std::string>()];
    EXPECT_EQ(event["heading"], "Assembly");
    EXPECT_EQ(event["eventType"], "meeting");
    EXPECT_EQ(event["repeat"], "monthly");
    EXPECT_EQ(event["date"], b.ids["eventDate"]);
    EXPECT_EQ(event["content"], "Bring the rent ledgers");

    const Json& image = objects[b.ids["image"].get<std::string>()];
    EXPECT_EQ(image["originalWidth"], 160);
    EXPECT_EQ(image["originalHeight"], 90);
    // The card carries the stored path in two fields, and the export has to keep them equal.
    EXPECT_EQ(image["filePath"], image["content"]);

    const Json& map = objects[b.ids["pinMap"].get<std::string>()];
    const auto pins = entries(map, "pin:");
    ASSERT_EQ(pins.size(), 2u);
    for (const Json& p : pins) {
        // A pin's x is a fraction from 0 to 1, not a pixel count.
        EXPECT_GE(p["x"].get<double>(), 0.0);
        EXPECT_LE(p["x"].get<double>(), 1.0);
    }
    EXPECT_EQ(b.record.connections.size(), 2u);
    // the thread from the poll ends on one of the map's own pins
    bool tied = false;
    // Finds the thread by its two ends. If no connection joins poll and map, tied stays false and
    // the check below fails with the full list.
    for (const Json& c : doc["connections"]) {
        if (c["sourceObjectId"] != poll["id"] || c["targetObjectId"] != map["id"]) continue;
        tied = map.contains("pin:" + c["targetPinId"].get<std::string>());
    }
    EXPECT_TRUE(tied) << doc["connections"].dump();

    const Json& document = objects[b.ids["document"].get<std::string>()];
    EXPECT_EQ(document["fileName"], "Plan.PDF");
    EXPECT_EQ(document["size"], 1536);
    // The stored path is hostile, but the document keeps its harmless display name.
    EXPECT_EQ(objects[b.ids["evilDocument"].get<std::string>()]["fileName"], "x.pdf");
}

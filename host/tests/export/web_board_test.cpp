// The export's readers on a board document the real front-end wrote in Chromium
// against the real host (fixtures/web-board, written by the web browser test
// board-host.test.mjs with VANTRY_UPDATE_FIXTURES=1): the note's text, the to-do
// lines with their ticks and the threads reach both the Markdown and the JSON.
#include <gtest/gtest.h>

#include "export/board_reader.hpp"
#include "export/json.hpp"
#include "export/markdown.hpp"
#include "test_support.hpp"

using namespace vantry_host::backup;
using namespace export_test;

namespace {

fs::path here() { return fs::path(__FILE__).parent_path() / "fixtures" / "web-board"; }

struct WebBoard {
    BoardRecord record;
    Json ids;
};

WebBoard read_web_board() {
    const std::string bytes = read_file(here() / "board.update");
    vantry_host::office::OfficeManifest office;
    office.id = "o1web";
    office.name = "Web office";
    const vantry_host::office::Folder folder{"default", "Default", "#f5d76e", 1709622489000, false, false};
    auto r = read_board_snapshot_at(office, folder, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                    1709622489999);
    EXPECT_TRUE(r) << r.error();
    return {r ? std::move(*r) : BoardRecord{}, Json::parse(read_file(here() / "ids.json"))};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(WebBoard, MarkdownHoldsTheNoteTheLinesAndTheThreads) {
    const WebBoard b = read_web_board();
    const std::string md = render_board_markdown(b.record);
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
    ASSERT_TRUE(text);
    const Json doc = Json::parse(*text);
    ASSERT_TRUE(doc["connections"].is_array());
    EXPECT_EQ(doc["connections"].size(), 4u);
    std::map<std::string, Json> objects;
    for (const Json& o : doc["objects"]) objects[o["id"].get<std::string>()] = o;
    const Json& todo = objects[b.ids["todo"].get<std::string>()];
    EXPECT_EQ(todo["type"], "todo");
    EXPECT_EQ(todo["heading"], "To-Do");
    int done = 0;
    int lines = 0;
    for (const auto& [key, value] : todo.items()) {
        if (key.rfind("item:", 0) != 0 || !value.is_object()) continue;
        ++lines;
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

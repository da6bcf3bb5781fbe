// The export's renderers on documents that the real npm yjs wrote in the
// front-end's shapes (fixtures/make-fixtures.mjs), compared byte for byte with
// reviewed files in golden/. VANTRY_UPDATE_GOLDEN=1 rewrites those files; read
// the diff before committing it.
#include <gtest/gtest.h>

#include "export/board_reader.hpp"
#include "export/json.hpp"
#include "export/markdown.hpp"
#include "test_support.hpp"

#include <crdt/doc.hpp>

#include <cstdlib>

using namespace vantry_host::backup;
using namespace export_test;

namespace {

constexpr std::uint64_t kNow = 1709622489999;  // 2024-03-05T07:08:09.999Z

fs::path here() { return fs::path(__FILE__).parent_path(); }

std::vector<std::uint8_t> fixture(const std::string& name) {
    const std::string bytes = read_file(here() / "fixtures" / name);
    return {bytes.begin(), bytes.end()};
}

void expect_golden(const std::string& name, const std::string& actual) {
    const fs::path path = here() / "golden" / name;
    if (std::getenv("VANTRY_UPDATE_GOLDEN") != nullptr) {
        write_file(path, actual);
        return;
    }
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(actual, read_file(path)) << "golden file " << name;
}

vantry_host::office::OfficeManifest office() {
    vantry_host::office::OfficeManifest m;
    m.id = "o1fixture";
    m.name = "Fixture office";
    return m;
}

vantry_host::office::Folder folder() {
    return {"b1", "Winter campaign", "#f5d76e", 1709622489000, false, false};
}

BoardRecord board_record() {
    auto r = read_board_snapshot_at(office(), folder(), fixture("board.update"), kNow);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    // As the export fills it: the items whose stored file it found.
    r->media_names = {{"image-1", "im1.jpg"}, {"video-1", "vid1.mp4"}, {"map-1", "map1.png"}};
    return std::move(*r);
}

Json read_back() { return Json::parse(read_file(here() / "fixtures" / "yjs-read-back.json")); }

}  // namespace

TEST(Golden, BoardMarkdown) { expect_golden("board.md", render_board_markdown(board_record())); }

TEST(Golden, BoardJson) {
    const auto text = render_pretty_json(build_case_file_json(board_record()));
    ASSERT_TRUE(text);
    expect_golden("board.json", *text);
}

TEST(Golden, IndexMarkdownAndJson) {
    crdt::Doc doc;
    const auto bytes = fixture("index.update");
    ASSERT_TRUE(doc.apply_update(bytes));
    const std::vector<Json> cards = index_card_objects(doc);
    expect_golden("index.md", render_index_markdown(office(), cards, {{"p1", "ph1.jpg"}}, kNow));
    const auto text = render_pretty_json(build_index_json(office(), cards, kNow));
    ASSERT_TRUE(text);
    expect_golden("index.json", *text);
}

// The reader sees what yjs itself reads back from the same bytes.
TEST(BoardReader, AgreesWithYjs) {
    const BoardRecord r = board_record();
    const Json yjs = read_back();
    std::map<std::string, Json> ours;
    for (const Json& o : r.objects) {
        if (o.is_object()) ours[o["id"]] = o;
    }
    ASSERT_EQ(r.objects.size(), yjs["objects"].size());
    for (const auto& [key, theirs] : yjs["objects"].items()) {
        if (!theirs.is_object()) {
            EXPECT_NE(std::find(r.objects.begin(), r.objects.end(), theirs), r.objects.end()) << key;
            continue;
        }
        ASSERT_TRUE(ours.contains(key)) << key;
        Json mine = ours[key];
        Json expected = theirs;
        expected["id"] = key;  // the key replaces any "id" the card held
        if (yjs["notes"].contains(key) && !yjs["notes"][key].get<std::string>().empty()) {
            expected["content"] = yjs["notes"][key];  // a note's XML string replaces the content
        }
        if (key == "numbers") {
            mine.erase("bytes");  // JSON.stringify writes a Uint8Array as an object of indices
            expected.erase("bytes");
        }
        EXPECT_EQ(mine, expected) << key;
    }
    EXPECT_EQ(r.objects.size(), ours.size() + 1);  // the one plain string

    ASSERT_EQ(r.connections.size(), yjs["connections"].size());
    EXPECT_EQ(r.ordered_object_ids,
              (std::vector<std::string>{"map-1", "ghost", "label-1", "todo-1", "folder-b1", "note-all"}));
    EXPECT_EQ(r.note_markdown.size(), 2u);  // note-all and note-blank; the empty root gives none
    EXPECT_TRUE(r.note_markdown.contains("note-blank"));
    EXPECT_EQ(r.note_markdown.at("note-blank"), "");
    EXPECT_FALSE(r.note_markdown.contains("note-empty-root"));
    EXPECT_EQ(ours["note-empty-root"]["content"], "Content kept: the note is empty");
    EXPECT_EQ(r.created_at, "2024-03-05T07:08:09.000Z");
    EXPECT_EQ(r.updated_at, "2024-03-05T07:08:09.999Z");
}

TEST(BoardReader, EmptyAndBadSnapshots) {
    for (const auto& bytes : {std::vector<std::uint8_t>{}, fixture("empty.update")}) {
        const auto r = read_board_snapshot_at(office(), folder(), bytes, kNow);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->objects.empty());
        EXPECT_TRUE(r->connections.empty());
        EXPECT_TRUE(r->ordered_object_ids.empty());
        EXPECT_TRUE(r->media_names.empty());
        EXPECT_TRUE(r->note_markdown.empty());
        EXPECT_EQ(r->board_name, "Winter campaign");
        EXPECT_EQ(r->office_name, "Fixture office");
        EXPECT_EQ(render_board_markdown(*r), "# Winter campaign\n\n_Exported 2024-03-05T07:08:09.999Z from the "
                                             "Fixture office office, folder id `b1`._\n\n");
    }
    auto truncated = fixture("board.update");
    truncated.resize(truncated.size() / 2);
    for (const auto& bytes : {std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}, truncated}) {
        const auto r = read_board_snapshot_at(office(), folder(), bytes, kNow);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("Invalid CRDT update bytes: ")) << r.error();
    }
}

// Line breaks and structure characters in every single-line field stay inside
// their line, and bodies that leave a fence or an HTML comment open get it
// closed: every card still has its own section. Reviewed in golden/hostile*.md.
TEST(Golden, HostileTextKeepsTheStructure) {
    const std::string breaks = "\n# heading\r\n- item\r| cell |\u2028```\u2029> quote";
    vantry_host::office::OfficeManifest m = office();
    m.name = "Office" + breaks;
    vantry_host::office::Folder f = folder();
    f.id = "h1";
    f.name = "Case file" + breaks;
    auto r = read_board_snapshot_at(m, f, fixture("hostile.update"), kNow);
    ASSERT_TRUE(r) << r.error();
    r->media_names = {{"h-image", "im1.jpg"}, {"h-video", "v1\n# clip.mp4"}, {"h-map", "m1.png"}};
    const std::string board = render_board_markdown(*r);
    expect_golden("hostile.md", board);

    crdt::Doc doc;
    ASSERT_TRUE(doc.apply_update(fixture("hostile-index.update")));
    const std::string index = render_index_markdown(m, index_card_objects(doc), {{"q1", "q1\r\n- photo.jpg"}}, kNow);
    expect_golden("hostile-index.md", index);

    // Whatever the fields hold, the only lines that begin structure are the
    // writer's own: no line starts with what followed a line break.
    for (const std::string* text : {&board, &index}) {
        for (const std::string_view start : {"\n# heading", "\n- item", "\n| cell", "\n> quote"}) {
            EXPECT_EQ(text->find(start), std::string::npos) << start;
        }
        EXPECT_EQ(text->find('\r'), std::string::npos);
        EXPECT_EQ(text->find("\u2028"), std::string::npos);
        EXPECT_EQ(text->find("\u2029"), std::string::npos);
    }
}

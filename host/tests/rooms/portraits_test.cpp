// Index photographs: which card names which photograph, the stored list, the
// sweep that marks and ages unnamed photographs, and the deletion of their
// files, alone and through the index room's compactions.
#include "rooms/portraits.hpp"

#include "room_test_support.hpp"

#include <cmath>
#include <fstream>
#include <limits>

using namespace room_test;

namespace {

constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kThirtyDays = 30 * kDay;
// The whole message for exactly one photograph. Photographs that are due at once are not in its
// number: they get no 30 days.
const std::string kNewlyUnnamed1 =
    "The index has 1 more photograph(s) that no card names. The host deletes each one in 30 days unless a card "
    "names it first.";

// Makes the missing parent directories first, since an ofstream does not. The stream is a
// temporary, so the file is written and closed by the time this returns.
void touch(const fs::path& p, std::string body = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
}

crdt::Any card(std::string photo_path, std::int64_t created_at) {
    return object({{"photoPath", crdt::Any(std::move(photo_path))}, {"createdAt", crdt::Any(created_at)}});
}

// ------------------------------------------------------------ reading cards

TEST(PortraitPaths, PhotoIdIsTheTenCharacterStemOfTheLastSegment) {
    // The path is cut at "?" or "#", then the last segment is taken, then its part before the
    // first dot, so "a1b2c3d4e5.board.jpg" and "a1b2c3d4e5.jpg" belong to the same photograph.
    // What is left must be exactly ten characters, with no capitals. Cutting first is also why
    // "#/a1b2c3d4e5" names nothing: only the empty text before "#" remains.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/media/index/images/a1b2c3d4e5.jpg?v=2", "a1b2c3d4e5"},
        {"/media/index/images/a1b2c3d4e5.jpg#x", "a1b2c3d4e5"},
        {"a1b2c3d4e5.board.jpg", "a1b2c3d4e5"},
        {"a1b2c3d4e5", "a1b2c3d4e5"},
        {"dir.v2/a1b2c3d4e5.jpg?a=/b", "a1b2c3d4e5"},  // the query is cut before the last "/" is found
        {"A1B2C3D4E5.jpg", std::nullopt},
        {"a1b2c3d4e.jpg", std::nullopt},
        {"a1b2c3d4e5f.jpg", std::nullopt},
        {"a1b2c3d4e5/", std::nullopt},
        {"#/a1b2c3d4e5", std::nullopt},
        {"a1b2c3d4\xc3\xa9.jpg", std::nullopt},  // ten bytes, nine characters
        {"", std::nullopt},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(check_photo_path(path), want) << path;
}

TEST(PortraitPaths, CardFieldsAreReadLeniently) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Fractions are cut off, so 7.9 gives 7; negative numbers and NaN give 0.
    // 18446744073709551616.0 is 2^64, one more than a uint64 can hold, and is held at the maximum:
    // in C++ converting an out-of-range double to an integer is undefined, so the limit has to be
    // tested before the cast. A number written as text is not parsed.
    const std::pair<crdt::Any, std::uint64_t> millis[] = {
        {crdt::Any(std::int64_t{1700000000123}), 1700000000123}, {crdt::Any(std::int64_t{0}), 0},
        {crdt::Any(std::int64_t{-5}), 0},                         {crdt::Any(7.9), 7},
        {crdt::Any(-0.5), 0},                                      {crdt::Any(nan), 0},
        {crdt::Any(18446744073709551616.0), max},                 {crdt::Any(1e30), max},
        {crdt::Any("12"), 0},                                      {crdt::Any(nullptr), 0},
    };
    for (const auto& [v, want] : millis) {
        EXPECT_EQ(read_card_millis(object({{"createdAt", v}}), "createdAt"), want);
    }
    EXPECT_EQ(read_card_millis(object({}), "createdAt"), 0u);
    EXPECT_EQ(read_card_text(object({{"photoPath", crdt::Any("p")}}), "photoPath"), std::optional<std::string>("p"));
    EXPECT_EQ(read_card_text(object({{"photoPath", crdt::Any(std::int64_t{4})}}), "photoPath"), std::nullopt);
    EXPECT_EQ(read_card_text(crdt::Any("not a map"), "photoPath"), std::nullopt);
}

TEST(PortraitPaths, CardsOfTheIndexDocumentInMapOrder) {
    crdt::Doc none;
    EXPECT_TRUE(card_photo_paths(none).empty());
    EXPECT_FALSE(none.has_root("cards"));  // looked up, never made

    crdt::Doc doc;
    // The three updates come from client 3 with clocks 0, 1 and 2. The clocks must follow on
    // without a gap, or the later updates would wait as pending and their cards would not show up.
    ASSERT_TRUE(doc.apply_update(map_set(3, 0, "cards", "c1", card("/media/index/images/a1b2c3d4e5.jpg#x", 5))));
    ASSERT_TRUE(doc.apply_update(map_set(3, 1, "cards", "c2", object({{"photoPath", crdt::Any(std::int64_t{42})}}))));
    ASSERT_TRUE(doc.apply_update(map_set(3, 2, "cards", "c3", crdt::Any("a card that is not a map"))));
    auto cards = card_photo_paths(doc);
    // A card whose path is a number, or that is no map at all, still yields an element, with no
    // photo id. The sweep needs it, because an entry whose card still exists is treated
    // differently from one whose card was deleted.
    ASSERT_EQ(cards.size(), 3u);
    std::map<std::string, CardPhoto> by_id;
    for (const auto& c : cards) by_id[c.card_id] = c;
    EXPECT_EQ(by_id["c1"].photo_id, std::optional<std::string>("a1b2c3d4e5"));
    EXPECT_EQ(by_id["c1"].created_at, 5u);
    EXPECT_EQ(by_id["c2"].photo_id, std::nullopt);
    EXPECT_EQ(by_id["c3"].photo_id, std::nullopt);
    EXPECT_EQ(by_id["c3"].created_at, 0u);
}

// ------------------------------------------------------------ stored list

TEST(PortraitList, WrittenCompactInIdOrderAndReadInBothForms) {
    // "b" is put in before "a" but comes out after it: the order is that of the ids, not of
    // insertion. Absent values are written as null rather than left out.
    PortraitList list;
    list["b000000000"] = Portrait{std::nullopt, 5};
    list["a000000000"] = Portrait{"c\"1", std::nullopt};
    const std::string json = portraits_to_json(list);
    EXPECT_EQ(json,
              R"({"a000000000":{"card":"c\"1","unnamedSince":null},"b000000000":{"card":null,"unnamedSince":5}})");
    EXPECT_EQ(portraits_from_json(json), std::optional<PortraitList>(list));

    struct Case {
        std::string text;
        std::optional<PortraitList> want;
    };
    // An entry is either an object or the array [card, unnamedSince]. In an object, unknown fields
    // are skipped and missing ones read as null, but a repeated known field is an error. The array
    // form must have both elements, so ["c"] fails. One bad entry or any text after the closing
    // brace rejects the whole list.
    const Case cases[] = {
        {R"( {"p":{"card":"c","extra":[1,2]}} )", PortraitList{{"p", Portrait{"c", std::nullopt}}}},
        {R"({"p":["c",7],"q":[null,null]})",
         PortraitList{{"p", Portrait{"c", 7}}, {"q", Portrait{std::nullopt, std::nullopt}}}},
        {R"({"p":{}})", PortraitList{{"p", Portrait{}}}},
        {R"({})", PortraitList{}},
        {R"([])", std::nullopt},
        {R"({"p":{"card":"c"}} x)", std::nullopt},
        {R"({"p":{"card":"c","card":"d"}})", std::nullopt},
        {R"({"p":{"unnamedSince":-1}})", std::nullopt},
        {R"({"p":{"unnamedSince":1.5}})", std::nullopt},
        {R"({"p":{"card":3}})", std::nullopt},
        {R"({"p":["c"]})", std::nullopt},
        {R"({"p":"c"})", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(portraits_from_json(c.text, &error), c.want) << c.text;
        if (!c.want) {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

// ------------------------------------------------------------ sweep

PhotographListing files_of(std::initializer_list<std::pair<std::string, std::uint64_t>> ids) {
    // The sweep decides from the listing alone, so the paths need not exist. The number given for
    // each id stands for the earliest modification time of its files.
    PhotographListing out;
    for (const auto& [id, mtime] : ids) out[id] = PhotographFiles{{fs::path("/nowhere") / (id + ".jpg")}, mtime};
    return out;
}

struct SweepFixture : ::testing::Test {
    std::shared_ptr<CaptureLog> logs = std::make_shared<CaptureLog>();
    void SetUp() override { log::set_logger(logs); }
    void TearDown() override { log::set_logger(nullptr); }
};

TEST_F(SweepFixture, EachWayOutOfTheListInOneTable) {
    const std::uint64_t T = 100 * kDay;
    // list goes in and after comes out, as the sweep changes the list in place. complete tells
    // whether the document has all its updates; without that, a missing name may only mean that an
    // update is still waiting.
    struct Case {
        const char* name;
        PortraitList list;
        std::vector<CardPhoto> cards;
        bool complete;
        PhotographListing listing;
        std::uint64_t now;
        std::vector<std::string> due;
        PortraitList after;
        std::size_t newly_unnamed_logs;
    };
    const std::vector<CardPhoto> c1_names_p = {{"c1", "pppppppppp", 10}};
    const std::vector<CardPhoto> c1_names_q = {{"c1", "qqqqqqqqqq", 10}};
    // T is day 100. An entry whose card is gone is due at once, while one whose card now names
    // another photograph gets a date and 30 days: dated day 70 it is due, dated day 71 it is kept.
    // A date in the future counts as age 0, where a plain unsigned subtraction would wrap to a
    // huge age. A due entry stays in the list. Files without an entry are adopted only if newer
    // than the oldest card that has a time: with cards at 10 and 0, a file at 11 is taken and one
    // at 10 is not.
    const Case cases[] = {
        {"a named photograph stays named", {}, c1_names_p, true, files_of({{"pppppppppp", 20}}), T, {},
         {{"pppppppppp", {"c1", std::nullopt}}}, 0},
        {"its card deleted: due at once, even when incomplete", {{"pppppppppp", {"c1", std::nullopt}}}, {}, false,
         files_of({{"pppppppppp", 20}}), T, {"pppppppppp"}, {{"pppppppppp", {"c1", T}}}, 0},
        {"card names another: unnamed now", {{"pppppppppp", {"c1", std::nullopt}}}, c1_names_q, true,
         files_of({{"pppppppppp", 20}, {"qqqqqqqqqq", 20}}), T, {},
         {{"pppppppppp", {"c1", T}}, {"qqqqqqqqqq", {"c1", std::nullopt}}}, 1},
        {"card names another, incomplete: untouched", {{"pppppppppp", {"c1", std::nullopt}}}, c1_names_q, false,
         files_of({{"pppppppppp", 20}}), T, {},
         {{"pppppppppp", {"c1", std::nullopt}}, {"qqqqqqqqqq", {"c1", std::nullopt}}}, 0},
        {"29 days unnamed: kept", {{"pppppppppp", {"c1", T - 29 * kDay}}}, c1_names_q, true,
         files_of({{"pppppppppp", 20}}), T, {},
         {{"pppppppppp", {"c1", T - 29 * kDay}}, {"qqqqqqqqqq", {"c1", std::nullopt}}}, 0},
        {"30 days unnamed: due", {{"pppppppppp", {"c1", T - kThirtyDays}}}, c1_names_q, true,
         files_of({{"pppppppppp", 20}}), T, {"pppppppppp"},
         {{"pppppppppp", {"c1", T - kThirtyDays}}, {"qqqqqqqqqq", {"c1", std::nullopt}}}, 0},
        {"clock before unnamedSince: age 0", {{"pppppppppp", {std::nullopt, T + kThirtyDays}}}, c1_names_q, true,
         files_of({{"pppppppppp", 20}}), T, {},
         {{"pppppppppp", {std::nullopt, T + kThirtyDays}}, {"qqqqqqqqqq", {"c1", std::nullopt}}}, 0},
        {"no cards at all: every entry naming a card is due",
         {{"pppppppppp", {"c1", std::nullopt}}, {"qqqqqqqqqq", {std::nullopt, std::nullopt}}}, {}, true,
         files_of({{"pppppppppp", 20}, {"qqqqqqqqqq", 20}}), T, {"pppppppppp"},
         {{"pppppppppp", {"c1", T}}, {"qqqqqqqqqq", {std::nullopt, T}}}, 1},
        {"no card and no file: dropped", {{"pppppppppp", {"c9", T - 1}}}, c1_names_q, true, {}, T, {},
         {{"qqqqqqqqqq", {"c1", std::nullopt}}}, 0},
        {"a file newer than the oldest card is adopted and unnamed", {}, {{"c1", std::nullopt, 10}, {"c2", std::nullopt, 0}},
         true, files_of({{"nnnnnnnnnn", 11}, {"oooooooooo", 10}}), T, {}, {{"nnnnnnnnnn", {std::nullopt, T}}}, 1},
        {"nothing adopted while incomplete", {}, {{"c1", std::nullopt, 10}}, false,
         files_of({{"nnnnnnnnnn", 11}}), T, {}, {}, 0},
        {"nothing adopted without a card that has a time", {}, {{"c1", std::nullopt, 0}}, true,
         files_of({{"nnnnnnnnnn", 11}}), T, {}, {}, 0},
    };
    for (const auto& c : cases) {
        // One logger serves all the rows, so each row checks how far the count rose and not the
        // count itself.
        auto before = logs->count(kNewlyUnnamed1);
        PortraitList list = c.list;
        auto due = sweep_unnamed_photographs(list, c.cards, c.complete, c.listing, c.now);
        EXPECT_EQ(due, c.due) << c.name;
        EXPECT_EQ(list, c.after) << c.name;
        EXPECT_EQ(logs->count(kNewlyUnnamed1) - before, c.newly_unnamed_logs) << c.name;
    }
}

TEST_F(SweepFixture, AReplacedPhotographAgesFromTheFirstCompleteSweep) {
    PortraitList list{{"pppppppppp", {"c1", std::nullopt}}};
    const std::vector<CardPhoto> cards = {{"c1", "qqqqqqqqqq", 10}};
    const auto listing = files_of({{"pppppppppp", 20}, {"qqqqqqqqqq", 20}});
    const std::uint64_t t0 = 1000 * kDay;
    // The first sweep dates the entry t0. The second, 29 days later, must leave that date alone;
    // if each sweep renewed it, no photograph would ever come of age.
    EXPECT_TRUE(sweep_unnamed_photographs(list, cards, true, listing, t0).empty());
    EXPECT_TRUE(sweep_unnamed_photographs(list, cards, true, listing, t0 + 29 * kDay).empty());
    EXPECT_EQ(logs->count(kNewlyUnnamed1), 1u);  // counted once, when it became unnamed
    EXPECT_EQ(sweep_unnamed_photographs(list, cards, true, listing, t0 + kThirtyDays),
              std::vector<std::string>{"pppppppppp"});
    EXPECT_EQ(list.at("pppppppppp").unnamed_since, t0);  // stays until its files are gone

    // A card that names it again before the deletion keeps it.
    note_card_photographs(list, {{"c2", "pppppppppp", 10}});
    // Both fields change: the entry now hangs on c2, and its date is cleared, so the days already
    // counted are lost.
    EXPECT_EQ(list.at("pppppppppp"), (Portrait{"c2", std::nullopt}));
}

// ------------------------------------------------------------ deletion

class PortraitFiles : public SweepFixture {
protected:
    fs::path root;
    void SetUp() override {
        SweepFixture::SetUp();
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/vantry-portraits-test-XXXXXX";
        root = mkdtemp(tmpl);
    }
    void TearDown() override {
        // The overload with an error_code does not throw, so a failed cleanup still lets the base
        // fixture take its logger out.
        std::error_code ec;
        fs::remove_all(root, ec);
        SweepFixture::TearDown();
    }
};

TEST_F(PortraitFiles, ListingGroupsRegularFilesOfThreeKindsByPhotoId) {
    const fs::path media = root / "index" / "media";
    touch(media / "images" / "a1b2c3d4e5.jpg");
    touch(media / "images" / "a1b2c3d4e5.board.jpg");
    // A name without an extension counts as well: the whole name is the id.
    touch(media / "videos" / "a1b2c3d4e5");
    fs::create_directories(media / "files" / "b1b2c3d4e5");         // a directory: ignored
    // The link has a valid id of its own and points to a real file. Were links followed,
    // c1b2c3d4e5 would be a second entry in the listing.
    fs::create_symlink(media / "images" / "a1b2c3d4e5.jpg", media / "files" / "c1b2c3d4e5.jpg");  // ignored
    // "notaphoto" has nine characters, one too few for an id.
    touch(media / "files" / "notaphoto.txt");
    // "files" is listed last: its entries come after those of the other kinds.
    touch(media / "files" / "a1b2c3d4e5.pdf");
    auto listing = list_index_photographs(root);
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->size(), 1u);
    const auto& f = listing->at("a1b2c3d4e5");
    ASSERT_EQ(f.paths.size(), 4u);
    EXPECT_EQ(f.paths.back(), media / "files" / "a1b2c3d4e5.pdf");
    EXPECT_GT(f.earliest_mtime, 0u);

    auto none = list_index_photographs(root / "no-such-office");  // missing directories are no failure
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST_F(PortraitFiles, ListingSkipsNamesThatAreNotUtf8) {
    const fs::path images = root / "index" / "media" / "images";
    touch(images / "a1b2c3d4e5.jpg");
    // The part before the dot is a valid id, so only the bytes after it keep this file out of the
    // listing. What is not listed is not deleted along with the photograph.
    touch(images / "a1b2c3d4e5.\xff\xfe");  // not a name a photograph of the host can have
    auto listing = list_index_photographs(root);
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->count("a1b2c3d4e5"), 1u);
    EXPECT_EQ(listing->at("a1b2c3d4e5").paths, std::vector<fs::path>{images / "a1b2c3d4e5.jpg"});
}

TEST_F(PortraitFiles, AFileThatCannotBeDeletedKeepsTheEntryForTheNextTry) {
    const fs::path dir = root / "images";
    touch(dir / "pppppppppp.jpg");
    // A directory that is not empty cannot be removed with a plain remove, whoever runs the test.
    // Taking away permissions would not stop root.
    fs::create_directories(dir / "pppppppppp.board.jpg" / "blocker");  // removal fails: not empty
    touch(dir / "pppppppppp.pdf");
    touch(dir / "qqqqqqqqqq.jpg");
    IndexPhotographs photos;
    // The second entry has no unnamed date, which is how a photograph looks once a card names it
    // again. The deletion must check the list as it is now and not rely on due, which was drawn up
    // earlier.
    photos.list = {{"pppppppppp", {"c1", 5}}, {"qqqqqqqqqq", {"c2", std::nullopt}}};
    const std::vector<std::pair<std::string, PhotographFiles>> due = {
        {"pppppppppp", {{dir / "pppppppppp.jpg", dir / "pppppppppp.board.jpg", dir / "pppppppppp.pdf"}, 1}},
        {"qqqqqqqqqq", {{dir / "qqqqqqqqqq.jpg"}, 1}},  // named again meanwhile
    };
    // The files go in the order of paths: the .jpg is removed, the .board.jpg fails, and the .pdf
    // is not tried. The entry stays, because without it nothing would bring the host back to the
    // remaining files.
    delete_swept_photographs(photos, due);
    EXPECT_FALSE(fs::exists(dir / "pppppppppp.jpg"));
    EXPECT_TRUE(fs::exists(dir / "pppppppppp.pdf"));  // the files after the failure wait
    EXPECT_TRUE(fs::exists(dir / "qqqqqqqqqq.jpg"));
    EXPECT_EQ(photos.list.size(), 2u);
    EXPECT_EQ(logs->count_containing("Cannot delete the photograph pppppppppp from the index: "), 1u);
    EXPECT_EQ(logs->count_containing("Deleted the photograph"), 0u);

    fs::remove_all(dir / "pppppppppp.board.jpg");
    // The same due list is used again although the .jpg is already gone. A file that no longer
    // exists must not count as a failure, or a half-finished deletion could never be completed.
    delete_swept_photographs(photos, due);
    EXPECT_FALSE(fs::exists(dir / "pppppppppp.pdf"));
    EXPECT_EQ(photos.list.count("pppppppppp"), 0u);
    EXPECT_EQ(logs->count("Deleted the photograph pppppppppp from the index: no card names it."), 1u);
    EXPECT_TRUE(fs::exists(dir / "qqqqqqqqqq.jpg"));
}

// ------------------------------------------------------------ through the index room

class IndexRoomPhotographs : public RoomsFixture {
protected:
    fs::path media() const { return office / "index" / "media"; }
    // Null when the index did not load whole; entry() must not be called for such a room.
    std::shared_ptr<IndexPhotographs> photos_of(const RoomPtr& room) { return room->store->photographs; }
    // Takes the mutex because the room changes the list from other threads, and returns a copy, so
    // the result stays valid after the lock is released.
    std::optional<Portrait> entry(const RoomPtr& room, const std::string& id) {
        auto p = photos_of(room);
        std::lock_guard g(p->mutex);
        auto it = p->list.find(id);
        if (it == p->list.end()) return std::nullopt;
        return it->second;
    }
    // Reads what is on disk, which can lag behind entry(): a change in memory shows up here only
    // after a compaction. Empty both when no list is stored and when it cannot be parsed.
    std::optional<PortraitList> stored_list() {
        auto s = read_store(index_dir(), RoomKey::index());
        if (!s.portraits) return std::nullopt;
        return portraits_from_json(*s.portraits);
    }
};

TEST_F(IndexRoomPhotographs, DeletingTheOnlyCardThatNamesAPhotographDeletesItsFilesAtOnce) {
    make_hub(timings(1h, 1h));  // only the photographs can make it compact now
    touch(media() / "images" / "a1b2c3d4e5.jpg");
    touch(media() / "images" / "a1b2c3d4e5.board.jpg");
    touch(media() / "videos" / "a1b2c3d4e5");
    fs::create_directories(media() / "files" / "a1b2c3d4e5");  // not a file: never deleted
    touch(media() / "images" / "b1b2c3d4e5.jpg");
    const std::int64_t now = static_cast<std::int64_t>(wall_millis());

    RoomPtr room = open(RoomKey::index(), true);
    ASSERT_TRUE(photos_of(room));
    apply_to_room(room, map_set(9, 0, "cards", "c1", card("/media/index/images/a1b2c3d4e5.jpg?v=2", now)));
    apply_to_room(room, map_set(9, 1, "cards", "c2", card("/media/index/images/b1b2c3d4e5.jpg", now)));
    ASSERT_TRUE(wait_records(index_dir(), RoomKey::index(), 2));
    EXPECT_EQ(entry(room, "a1b2c3d4e5"), (Portrait{"c1", std::nullopt}));
    EXPECT_FALSE(read_store(index_dir(), RoomKey::index()).snapshot);  // adding cards arms the usual delay

    // Deletes the item that client 9 made at clock 0, which is card c1. Despite the delays of an
    // hour the room has to compact right away, as the photograph's only card is gone.
    apply_to_room(room, delete_item(9, 0));
    // The log line is the signal that the work is over. The checks below do not wait, so the line
    // must come after the files are removed and the entry has left the list in memory.
    ASSERT_TRUE(wait_until([&] { return logs->count("Deleted the photograph a1b2c3d4e5 from the index: no card names it.") == 1; }));
    EXPECT_FALSE(fs::exists(media() / "images" / "a1b2c3d4e5.jpg"));
    EXPECT_FALSE(fs::exists(media() / "images" / "a1b2c3d4e5.board.jpg"));
    EXPECT_FALSE(fs::exists(media() / "videos" / "a1b2c3d4e5"));
    EXPECT_TRUE(fs::is_directory(media() / "files" / "a1b2c3d4e5"));
    EXPECT_TRUE(fs::exists(media() / "images" / "b1b2c3d4e5.jpg"));
    EXPECT_EQ(entry(room, "a1b2c3d4e5"), std::nullopt);
    EXPECT_EQ(registered(RoomKey::index()), room);  // compacted, not evicted: a peer is in

    // The list was stored before the deletion; the next compaction drops the entry.
    auto stored = stored_list();
    ASSERT_TRUE(stored.has_value());
    // Storing first makes a stop in between harmless to the list: an entry whose files remain is
    // due again, and one whose files are gone is dropped by a later sweep.
    ASSERT_TRUE(stored->count("a1b2c3d4e5"));
    EXPECT_EQ(stored->at("a1b2c3d4e5").card, std::optional<std::string>("c1"));
    EXPECT_TRUE(stored->at("a1b2c3d4e5").unnamed_since.has_value());
    EXPECT_EQ(stored->at("b1b2c3d4e5"), (Portrait{"c2", std::nullopt}));
    // The last peer leaves, which compacts the room. run_void returns only when that is done, so
    // the list can be read straight away.
    run_void(*rt, leave_room(hub, room));
    stored = stored_list();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->count("a1b2c3d4e5"), 0u);
    EXPECT_EQ(stored->count("b1b2c3d4e5"), 1u);
}

// `map.set(key, value)` over the key's earlier value (client, clock) by the same client.
Update map_overwrite(std::uint64_t client, std::uint64_t clock, std::uint64_t prev_clock, const crdt::Any& value) {
    crdt::Encoder e;
    e.write_var_uint(1);
    e.write_var_uint(1);
    e.write_var_uint(client);
    e.write_var_uint(clock);
    // With an origin given, the map's name and the key are not written; the reader takes them from
    // the earlier item. That item must therefore be in the document before this update is applied.
    e.write_uint8(8 | 0x80 | 0x20);  // ContentAny after a left origin, in a map
    e.write_var_uint(client);        // the origin: the earlier value
    e.write_var_uint(prev_clock);
    // The number of values that follow.
    e.write_var_uint(1);
    e.write_any(value);
    e.write_var_uint(1);  // which is deleted
    e.write_var_uint(client);
    e.write_var_uint(1);
    e.write_var_uint(prev_clock);
    e.write_var_uint(1);
    return e.take();
}

TEST_F(IndexRoomPhotographs, AReplacedPhotographIsUnnamedOnlyOnceTheDocumentIsComplete) {
    make_hub(timings(1h, 1h));
    touch(media() / "images" / "a1b2c3d4e5.jpg");
    touch(media() / "images" / "b1b2c3d4e5.jpg");
    RoomPtr room = open(RoomKey::index(), true);
    apply_to_room(room, map_set(9, 0, "cards", "c1", card("a1b2c3d4e5.jpg", 1)));
    // Client 20 starts at clock 3, so this update stays pending and the document counts as
    // incomplete. It touches no card: any gap, wherever it is, holds the unnaming back.
    apply_to_room(room, map_set(20, 3, "notes", "n", crdt::Any("waits for clocks 0 to 2")));
    apply_to_room(room, map_overwrite(9, 1, 0, card("b1b2c3d4e5.jpg", 1)));
    {
        // The lock is held only within this block. Kept longer, it would stand in the way of the
        // updates and the compaction that follow.
        auto r = room->doc->lock().read_blocking();
        ASSERT_TRUE(room->doc->get().doc->has_pending());
    }
    // The update that waits changes no state, so only the two others are stored as records.
    ASSERT_TRUE(wait_records(index_dir(), RoomKey::index(), 2));
    // The new name is noted when the update arrives, without waiting for a sweep or a complete
    // document. Only taking a name away needs completeness.
    EXPECT_EQ(entry(room, "b1b2c3d4e5"), (Portrait{"c1", std::nullopt}));
    run_void(*rt, leave_room(hub, room));
    auto stored = stored_list();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->at("a1b2c3d4e5"), (Portrait{"c1", std::nullopt}));  // incomplete: not unnamed yet
    EXPECT_EQ(logs->count(kNewlyUnnamed1), 0u);

    // The missing parts arrive: the next compaction marks the old photograph, and keeps its file.
    room = open(RoomKey::index(), true);
    // Clocks 0, 1 and 2 fill the gap in front of clock 3, after which nothing is pending.
    for (std::uint64_t c = 0; c < 3; ++c)
        apply_to_room(room, map_set(20, c, "notes", "m" + std::to_string(c), crdt::Any(std::int64_t(c))));
    {
        auto r = room->doc->lock().read_blocking();
        ASSERT_FALSE(room->doc->get().doc->has_pending());
    }
    ASSERT_TRUE(wait_records(index_dir(), RoomKey::index(), 3));
    run_void(*rt, leave_room(hub, room));
    stored = stored_list();
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(stored->count("a1b2c3d4e5"));
    EXPECT_TRUE(stored->at("a1b2c3d4e5").unnamed_since.has_value());
    EXPECT_EQ(stored->at("b1b2c3d4e5"), (Portrait{"c1", std::nullopt}));
    EXPECT_EQ(logs->count(kNewlyUnnamed1), 1u);
    EXPECT_TRUE(fs::exists(media() / "images" / "a1b2c3d4e5.jpg"));  // 30 days to go
}

TEST_F(IndexRoomPhotographs, AFailedCompactionDeletesNothingUntilOneSucceeds) {
    make_hub(timings(1h, 1h));
    touch(media() / "images" / "a1b2c3d4e5.jpg");
    RoomPtr room = open(RoomKey::index(), true);
    apply_to_room(room, map_set(9, 0, "cards", "c1", card("a1b2c3d4e5.jpg", 1)));
    ASSERT_TRUE(wait_records(index_dir(), RoomKey::index(), 1));

    // Every commit fails from here until the hook is cleared, both for the single update and for
    // the snapshot.
    set_store_fault_for_tests([](std::string_view op) { return op == "commit"; });
    apply_to_room(room, delete_item(9, 0));  // its own record fails too
    // The failure must be seen before the hook is cleared; otherwise the snapshot might still be
    // written and the photograph deleted.
    ASSERT_TRUE(wait_until([&] { return logs->count_containing("Failed to persist snapshot for room index") == 1; }));
    set_store_fault_for_tests(nullptr);
    EXPECT_TRUE(fs::exists(media() / "images" / "a1b2c3d4e5.jpg"));
    EXPECT_FALSE(read_store(index_dir(), RoomKey::index()).snapshot);
    ASSERT_TRUE(entry(room, "a1b2c3d4e5").has_value());
    EXPECT_TRUE(entry(room, "a1b2c3d4e5")->unnamed_since.has_value());  // the sweep's marks stay in memory

    // The entry is already dated from the failed attempt, and its card is still gone, so this
    // sweep finds it due again. The deletion is finished when leave_room is, hence no waiting
    // below.
    run_void(*rt, leave_room(hub, room));  // compacts, and the write succeeds now
    EXPECT_FALSE(fs::exists(media() / "images" / "a1b2c3d4e5.jpg"));
    EXPECT_EQ(logs->count("Deleted the photograph a1b2c3d4e5 from the index: no card names it."), 1u);
    EXPECT_EQ(registered_count(), 0u);
}

TEST_F(IndexRoomPhotographs, AnUnreadableStoredListIsRebuiltFromTheCards) {
    make_hub(timings(1h, 1h));
    {
        // The block closes the database before the room is opened: RocksDB lets only one opener at
        // a time have a directory for writing.
        crdt::Doc doc;
        ASSERT_TRUE(doc.apply_update(map_set(9, 0, "cards", "c1", card("a1b2c3d4e5.jpg", 1))));
        auto state = doc.encode_state_as_update();
        auto degraded = std::make_shared<std::atomic<bool>>(false);
        RoomStore s(index_dir(), RoomKey::index(), degraded);
        auto db = open_room_store(s);
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE((*db)->Put(rocksdb::WriteOptions(), snapshot_key(RoomKey::index()), text_of(state)).ok());
        // Valid JSON, but an array at the top where the list must be an object, so the parser
        // rejects it.
        ASSERT_TRUE((*db)->Put(rocksdb::WriteOptions(), portraits_key(RoomKey::index()),
                               R"([{"card":"c0"}])").ok());
    }
    RoomPtr room = open(RoomKey::index(), true);
    EXPECT_EQ(logs->count_containing("Cannot read the photographs' list: "), 1u);
    EXPECT_FALSE(hub->degraded->load());  // an unreadable list is no unreadable update
    ASSERT_TRUE(photos_of(room));
    // The entry can only come from the card in the snapshot, since the stored list gave nothing.
    EXPECT_EQ(entry(room, "a1b2c3d4e5"), (Portrait{"c1", std::nullopt}));
    run_void(*rt, leave_room(hub, room));
    auto stored = stored_list();
    ASSERT_TRUE(stored.has_value());  // overwritten by the compaction
    EXPECT_EQ(*stored, (PortraitList{{"a1b2c3d4e5", Portrait{"c1", std::nullopt}}}));
}

TEST_F(IndexRoomPhotographs, AnIndexThatDidNotLoadWholeHasNoPhotographs) {
    make_hub(timings(1h, 1h));
    // A record that cannot be decoded leaves the document without whatever it held. A card may be
    // missing from it, so no photograph can be called unnamed.
    put_raw_update(index_dir(), RoomKey::index(), 1, "not an update");
    touch(media() / "images" / "a1b2c3d4e5.jpg");
    RoomPtr room = open(RoomKey::index(), true);
    EXPECT_EQ(photos_of(room), nullptr);
    apply_to_room(room, map_set(9, 0, "cards", "c1", card("a1b2c3d4e5.jpg", 1)));
    apply_to_room(room, delete_item(9, 0));
    // The unreadable record and the two new ones: updates are still stored while the photographs
    // are left alone.
    ASSERT_TRUE(wait_records(index_dir(), RoomKey::index(), 3));
    run_void(*rt, leave_room(hub, room));
    EXPECT_TRUE(fs::exists(media() / "images" / "a1b2c3d4e5.jpg"));
    // Leaving writes no snapshot here, unlike in the tests above, so the index stays as single
    // records.
    EXPECT_FALSE(read_store(index_dir(), RoomKey::index()).snapshot);
}

}  // namespace

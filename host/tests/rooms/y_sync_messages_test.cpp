/*
 * Checks the binary sync messages in both directions and the mapping from a websocket request
 * target to a room. Encoders are compared byte for byte, while decoding reduces each returned view
 * to one enum value, so a whole buffer can be compared as a list of kinds. The room cases take two
 * steps, target to name and then name plus office id to key, with an absent name passed on as an
 * empty string.
 */
#include "rooms/websocket.hpp"
#include "rooms/y_sync.hpp"

#include <gtest/gtest.h>

using namespace vantry_host;

namespace {

using B = std::vector<std::uint8_t>;

enum class SyncMessageKind { SyncStep1, SyncStep2, Update, Awareness, Auth, QueryAwareness, Custom };

// Sync splits further by sub-type, and anything that is neither step 1 nor step 2 counts as an
// update here. That is only sound because the reader must reject other sub-types, which the "sync
// sub-type 3" case checks.
SyncMessageKind kind_of(const crdt::MessageView& m) {
    if (m.is_custom()) return SyncMessageKind::Custom;
    switch (m.type) {
        case crdt::MessageType::Sync:
            return m.sync_type == crdt::SyncType::Step1   ? SyncMessageKind::SyncStep1
                   : m.sync_type == crdt::SyncType::Step2 ? SyncMessageKind::SyncStep2
                                                          : SyncMessageKind::Update;
        case crdt::MessageType::Awareness: return SyncMessageKind::Awareness;
        case crdt::MessageType::Auth: return SyncMessageKind::Auth;
        case crdt::MessageType::QueryAwareness: return SyncMessageKind::QueryAwareness;
    }
    return SyncMessageKind::Custom;
}

TEST(YSyncMessages, EncodersWriteTheHostsFourForms) {
    const B sv = {1, 1, 1};
    // Type 0, sub-type 0, length 3, then the three payload bytes.
    EXPECT_EQ(encode_sync_step1(sv), (B{0, 0, 3, 1, 1, 1}));
    EXPECT_EQ(encode_sync_step2(B{0, 0}), (B{0, 1, 2, 0, 0}));
    // A varint byte carries 7 bits, so 200 is written as 0xC8 0x01 and the whole message is 204
    // bytes.
    EXPECT_EQ(encode_sync_update(B(200, 7)).size(), 2u + 2u + 200u);  // length 200 takes two varint bytes
    EXPECT_EQ(encode_awareness_message(B{0}), (B{1, 1, 0}));
}

TEST(YSyncMessages, ReaderTakesEveryMessageAndDropsOneCutShort) {
    struct Case {
        const char* what;
        B data;
        std::vector<SyncMessageKind> kinds;  // empty + error = decoding error
        bool error = false;
    };
    // A message cut short at the end of the buffer is dropped without an error, and whatever came
    // before it is kept: {0, 2, 5, 1} promises five bytes and has one. Malformed numbers fail the
    // whole read instead, such as 0x80 0x02, which decodes to type 256.
    const Case cases[] = {
        {"empty", {}, {}},
        {"step1 then awareness query", {0, 0, 1, 0, 3}, {SyncMessageKind::SyncStep1, SyncMessageKind::QueryAwareness}},
        {"update then a cut update", {0, 2, 2, 0, 0, 0, 2, 5, 1}, {SyncMessageKind::Update}},
        {"cut inside a varint", {0, 1, 0x80}, {}},
        {"auth granted and denied", {2, 1, 2, 0, 2, 'n', 'o'}, {SyncMessageKind::Auth, SyncMessageKind::Auth}},
        {"custom type 4", {4, 1, 9}, {SyncMessageKind::Custom}},
        {"sync sub-type 3", {0, 3, 0}, {}, true},
        {"over-long sync sub-type varint", {0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0}, {}, true},
        {"sync sub-type varint past 64 bits", {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, {}, true},
        {"type 256", {0x80, 0x02}, {}, true},
        {"awareness", {1, 3, 1, 5, 0}, {SyncMessageKind::Awareness}},
    };
    for (const auto& c : cases) {
        auto r = read_sync_messages(c.data);
        if (c.error) {
            EXPECT_FALSE(r.has_value()) << c.what;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message;
        std::vector<SyncMessageKind> kinds;
        for (auto& m : *r) kinds.push_back(kind_of(m));
        EXPECT_EQ(kinds, c.kinds) << c.what;
    }
    const B denied{2, 0, 2, 'n', 'o'};  // the messages are views into it
    auto auth = read_sync_messages(denied);
    ASSERT_TRUE(auth);
    EXPECT_EQ((*auth)[0].auth_flag, 0u);
    EXPECT_EQ((*auth)[0].auth_reason, "no");
}

TEST(BoardPaths, RoomNamesMapToRoomsOfTheOpenOfficeOnly) {
    struct Case {
        const char* target;
        std::optional<RoomKey> key;
    };
    // The longest id the cases accept is 64 characters, and t65 goes one over. These strings must
    // outlive the table, which keeps only their c_str pointers.
    const std::string id64(64, 'a');
    const std::string t64 = "/office:abc123/board:" + id64;
    const std::string t65 = t64 + "a";
    const Case cases[] = {
        {"/office:abc123/index", RoomKey::index()},
        {"//office:abc123/index", RoomKey::index()},
        {"/office:abc123/index?x=1", RoomKey::index()},
        {"/office:abc123/board:f00d42", RoomKey::board("f00d42")},
        {t64.c_str(), RoomKey::board(id64)},
        {t65.c_str(), std::nullopt},
        {"/office:abc123/board:F00D42", std::nullopt},
        {"/office:abc123/board:", std::nullopt},
        {"/office:abc123/board:f00d42/x", std::nullopt},
        {"/office:abc123/board:f-1", std::nullopt},
        {"/office:abc123/index/", std::nullopt},
        {"/office:abc123/Index", std::nullopt},
        {"/office:abc123", std::nullopt},
        {"/office:other1/index", std::nullopt},
        {"/office%3Aabc123/index", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto name = room_name_from_target(c.target);
        EXPECT_EQ(room_key_from_name(name.value_or(""), "abc123"), c.key) << c.target;
    }
    // Extracting a name does not look at the office; a foreign office is turned away later, in
    // room_key_from_name.
    EXPECT_EQ(room_name_from_target("/office:other1/index"), std::optional<std::string>("office:other1/index"));
    EXPECT_EQ(room_name_from_target("/?q"), std::nullopt);
}

}  // namespace

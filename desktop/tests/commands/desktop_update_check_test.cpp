// The update check against a local HTTPS server with a certificate made for
// the test: versions, replies, statuses, body limits, time limit, and TLS
// verification that refuses a certificate nobody trusts.
#include "app/update_check.hpp"
#include "https_test_server.hpp"
#include "../app/app_test_support.hpp"

#include <nlohmann/json.hpp>

using namespace app_test;
using json = nlohmann::json;

// Feeds chosen replies to the update check and compares the exact text that comes back: a JSON
// string on success, an error string on failure. The first test needs no network and covers the
// version and host parsing. The others go through the UpdateServer fixture, whose check() sets the
// server's answer and then makes one blocking call. That order matters, because the server replies
// with whatever answer is set when the request arrives.
TEST(UpdateCheck, VersionTriples) {
    using T = app_lib::VersionTriple;
    struct Case { std::string_view text; std::optional<T> triple; };
    for (const auto& c : std::vector<Case>{
             {"1.7.1", T{1, 7, 1}}, {"01.07.02", T{1, 7, 2}}, {"999999.0.0", T{999999, 0, 0}}, {"0.0.0", T{0, 0, 0}},
             {"1.7", std::nullopt}, {"1.7.1.0", std::nullopt}, {"1.7.1234567", std::nullopt}, {"1.7.1-beta", std::nullopt},
             {"1..2", std::nullopt}, {"v1.7.2", std::nullopt}, {" 1.7.1", std::nullopt}, {"1.7.1 ", std::nullopt},
             {"+1.7.1", std::nullopt}, {"", std::nullopt}, {"1.7.", std::nullopt}, {".1.7", std::nullopt}}) {
        // Both sides are optionals, so one comparison covers accepted and refused texts. Leading
        // zeros are dropped (01.07.02 gives 1, 7, 2), and a part of six digits passes while one of
        // seven is refused.
        EXPECT_EQ(app_lib::parse_version_triple(c.text), c.triple) << c.text;
    }
    EXPECT_EQ(app_lib::update_host("https://updates.vtry.it"), "updates.vtry.it");
    EXPECT_EQ(app_lib::update_host("https://127.0.0.1:4443"), "127.0.0.1:4443");
    EXPECT_EQ(app_lib::default_update_settings().origin.rfind("https://", 0), 0u);
}

// tmp is declared before server because the server writes its certificate into that directory
// while it is constructed.
struct UpdateServer : ::testing::Test {
    TempDir tmp;
    HttpsTestServer server{tmp.path()};
    app_lib::UpdateSettings settings() const {
        return {server.origin(), server.ca_file().string(), std::chrono::milliseconds(10000)};
    }
    std::string host() const { return server.origin().substr(8); }
    std::expected<std::string, std::string> check(HttpsAnswer a) {
        server.answer(std::move(a));
        return app_lib::check_for_update(settings());
    }
};

TEST_F(UpdateServer, ComparesTheLatestWithTheOwnVersion) {
    struct Case { std::string version; bool available; };
    // 1.10.0 counts as newer than 1.7.1 because the parts are compared as numbers; as text it
    // would sort before it. 01.07.02 is also newer, and comes back spelled as it was sent.
    for (const auto& c : std::vector<Case>{{"1.7.1", false}, {"1.7.2", true}, {"1.8.0", true}, {"1.10.0", true},
                                           {"2.0.0", true}, {"1.6.9", false}, {"0.9.9", false}, {"01.07.02", true}}) {
        auto r = check({.body = json{{"version", c.version}, {"notes", "ignored"}, {"url", "https://x"}}.dump()});
        ASSERT_TRUE(r) << c.version << ": " << r.error();
        // The default json type sorts its keys, so the expected text has current, latest and
        // updateAvailable in that order. The next check spells the start out as plain text and
        // doesn't lean on the library for it.
        EXPECT_EQ(*r, json({{"current", "1.7.1"}, {"latest", c.version}, {"updateAvailable", c.available}}).dump());
        EXPECT_EQ(r->rfind("{\"current\":\"1.7.1\",\"latest\":", 0), 0u) << *r;
    }
    // The request: GET of /version.json with no header of the program's own.
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].rfind("GET /version.json HTTP/1.1\r\n", 0), 0u) << reqs[0];
    // Header names are case-insensitive, so the search runs on a lowered copy. The cast keeps
    // negative char values away from tolower, where they are undefined.
    const std::string lower = [&] {
        std::string s = reqs[0];
        for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }();
    for (const char* header : {"user-agent:", "cookie:", "x-", "1.7.1"}) {
        EXPECT_EQ(lower.find(header), std::string::npos) << header << " in " << reqs[0];
    }
}

TEST_F(UpdateServer, UnexpectedRepliesAndBodyLimits) {
    const std::string bad = host() + " gave an unexpected reply.";
    // All of these arrive with status 200, so only the body can cause the refusal. The last one
    // starts with a good document and fails for what follows it.
    for (const std::string& body :
         {std::string(R"({"version":"1.7"})"), std::string(R"({"version":"1.7.1.0"})"),
          std::string(R"({"version":"1.7.1234567"})"), std::string(R"({"version":"1.7.1-beta"})"),
          std::string(R"({"version":"1..2"})"), std::string(R"({"version":"v1.7.2"})"),
          std::string(R"({"version":" 1.7.1"})"), std::string(R"({"version":172})"), std::string(R"(["1.7.2"])"),
          std::string(R"({"latest":"1.7.2"})"), std::string("not json"), std::string(""),
          std::string(R"({"version":"1.7.2"} {})")}) {
        auto r = check({.body = body});
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error(), bad) << body;
    }
    // A body of exactly 4096 bytes is read; one more byte is too many.
    std::string doc = R"({"version":"1.7.2"})";
    // JSON allows trailing spaces, so padding the 19-byte document with 4077 of them keeps it
    // valid. Only the size can then refuse the 4097-byte body below.
    std::string exact = doc + std::string(app_lib::kUpdateBodyLimit - doc.size(), ' ');
    ASSERT_EQ(exact.size(), 4096u);
    auto r = check({.body = exact});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r)["updateAvailable"], true);
    r = check({.body = exact + " "});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), bad);
    // The own version must have the form as well.
    server.answer({.body = doc});
    r = app_lib::check_for_update(settings(), "1.7");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Own version '1.7' is not MAJOR.MINOR.PATCH");
}

TEST_F(UpdateServer, StatusesTimeLimitAndTrust) {
    const std::string unreachable = "Couldn't reach " + host() + ".";
    const std::string doc = R"({"version":"9.9.9"})";
    for (const char* head : {"HTTP/1.1 204 No Content", "HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.0.1:1/version.json",
                             "HTTP/1.1 404 Not Found", "HTTP/1.1 500 Internal Server Error", "HTTP/1.1 201 Created"}) {
        // The status starts at index 9, after "HTTP/1.1 ". A 2 there and a 4 at index 11 pick out
        // 204, which may carry no body; 201 and 404 each fail one half of the test.
        auto r = check({.head = head, .body = head[9] == '2' && head[11] == '4' ? "" : doc});
        ASSERT_FALSE(r) << head;
        EXPECT_EQ(r.error(), unreachable) << head;
    }
    // A large body with a bad status is still only unreachable.
    auto r = check({.head = "HTTP/1.1 404 Not Found", .body = std::string(10000, 'x')});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), unreachable);

    // An endpoint that never answers: the time limit ends the call.
    server.answer({.hang = true});
    auto s = settings();
    s.limit = std::chrono::milliseconds(300);
    r = app_lib::check_for_update(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), unreachable);

    // Trusting another certificate only, the server's is refused.
    TempDir other_dir;
    HttpsTestServer other(other_dir.path());
    // Fresh settings bring back the ten-second limit, so the refusal can't come from the 300 ms
    // set above.
    s = settings();
    s.ca_file = other.ca_file().string();
    server.answer({.body = doc});
    r = app_lib::check_for_update(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), unreachable);

    // Only an HTTPS origin, and no path.
    for (const std::string& origin : {std::string("http://127.0.0.1:1"), server.origin() + "/path", std::string("ftp://x"), std::string("")}) {
        s = settings();
        s.origin = origin;
        r = app_lib::check_for_update(s);
        ASSERT_FALSE(r) << origin;
        EXPECT_EQ(r.error(), "HTTP client: the update origin is not an HTTPS origin") << origin;
    }
}

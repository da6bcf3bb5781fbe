// The host's HTTP surface against a started host: API routes, the gate,
// CORS, the request log, static files and the not-found page.
#include "host_fixture.hpp"
#include "log_capture.hpp"
#include "services/network_summary.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

using namespace vantry_test;
using nlohmann::json;

namespace {

// Tests a started host from outside: each test sends HTTP or WebSocket traffic to it and compares
// status, headers, body, log lines or files on disk with what it expects. One StartedHost serves
// the whole suite, so folders and the office name changed by one test are still changed for those
// that run later, and a test that lists folders has to allow for leftovers. The suite installs a
// fixed network reader before the host starts and clears it after the host is gone.
class HostApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Installed before the host exists, so the network in the session reply does not depend on
        // the machine the tests run on; SessionOverLoopback expects exactly this kind and name.
        vantry_host::host::set_network_reader_for_tests([] {
            return vantry_host::host::SessionNetwork{"wifi", "Office WiFi"};
        });
        host = new StartedHost("api");
    }
    static void TearDownTestSuite() {
        // Deleting the host stops its servers, so the reader is cleared only when no request is
        // left that could call it.
        delete host;
        host = nullptr;
        vantry_host::host::set_network_reader_for_tests({});
    }
    // Owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite and null outside
    // that span.
    static StartedHost* host;
    std::uint16_t port() const { return host->port(); }
};
StartedHost* HostApi::host = nullptr;

}  // namespace

TEST_F(HostApi, HealthReportsBoundPorts) {
    auto r = http_request(port(), "GET", "/api/health");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto j = json::parse(r.body);
    EXPECT_EQ(j["ok"], true);
    // The fixture asks for port 0, so the reply must carry the ports really bound, not the numbers
    // that were requested.
    EXPECT_EQ(j["httpPort"], host->served.http_port);
    EXPECT_EQ(j["wsPort"], host->served.board_port);
    // A clock given in seconds would be about a thousand times smaller and fail here.
    EXPECT_GT(j["nowMillis"].get<std::uint64_t>(), 1600000000000ull);
    EXPECT_EQ(r.body.find("\"ok\":true,\"httpPort\""), 1u);  // key order
}

TEST_F(HostApi, SessionOverLoopback) {
    auto r = http_request(port(), "GET", "/api/session", "", "", "myhost:3883");
    ASSERT_EQ(r.status, 200u);
    auto j = json::parse(r.body);
    EXPECT_EQ(j["wsUrl"], "ws://myhost:" + std::to_string(host->served.board_port));
    EXPECT_EQ(j["persistenceDegraded"], false);
    EXPECT_EQ(j["network"], json({{"kind", "wifi"}, {"ssid", "Office WiFi"}}));
    // The expected list comes from the same function at test time, so the test holds on a machine
    // with several LAN addresses or none.
    EXPECT_EQ(j["localIps"], json(vantry_host::mdns::list_lan_ipv4()));
    EXPECT_EQ(j["officeId"], host->served.office_id);
    EXPECT_EQ(j["officeName"], "Test office");
    EXPECT_TRUE(j["officeShade"].is_null());
    EXPECT_TRUE(j["officeCabinet"].is_null());
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // nlohmann sorts; check the wire order instead.
    EXPECT_LT(r.body.find("\"wsUrl\""), r.body.find("\"wsPort\""));
    EXPECT_LT(r.body.find("\"localIps\""), r.body.find("\"officeId\""));

    // No Host header: localhost. A rename shows at once.
    {
        // The manifest is shared with the running host, so the name changes under its mutex. The
        // block ends the lock before the next request needs the name.
        std::unique_lock lock(host->office.handle.manifest()->mutex);
        host->office.handle.manifest()->manifest.name = "Renamed";
    }
    r = http_request(port(), "GET", "/api/session", "", "", "");
    j = json::parse(r.body);
    EXPECT_EQ(j["wsUrl"], "ws://localhost:" + std::to_string(host->served.board_port));
    EXPECT_EQ(j["officeName"], "Renamed");

    // An IPv6 Host keeps its brackets.
    r = http_request(port(), "GET", "/api/session", "", "", "[::1]:3883");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body)["wsUrl"], "ws://[::1]:" + std::to_string(host->served.board_port));
}

TEST_F(HostApi, FolderLifecycle) {
    auto r = http_request(port(), "GET", "/api/folders");
    ASSERT_EQ(r.status, 200u);
    auto list = json::parse(r.body);
    // Other tests share this office and may leave folders behind, so only a minimum is checked.
    // The default folder stays first because it was made when the host started and the list runs
    // by creation time.
    ASSERT_GE(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "default");

    // The id in the request is ignored and the host picks its own, while an empty name and color
    // are accepted as they are.
    r = json_request(port(), "POST", "/api/folders", R"({"name":"","color":"","id":"mine"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto created = json::parse(r.body);
    EXPECT_NE(created["id"], "mine");
    EXPECT_EQ(created["name"], "");
    EXPECT_EQ(created["archived"], false);
    // Parsing loses the order of the keys, so the raw text shows that id is written first.
    EXPECT_EQ(r.body.find("{\"id\":"), 0u);
    std::string id = created["id"];

    // A null field means no change: archived turns true, while the name stays empty and createdAt
    // keeps its value.
    r = json_request(port(), "PATCH", "/api/folders", R"({"id":")" + id + R"(","name":null,"archived":true})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto patched = json::parse(r.body);
    EXPECT_EQ(patched["archived"], true);
    EXPECT_EQ(patched["name"], "");
    EXPECT_EQ(patched["createdAt"], created["createdAt"]);

    // The array form of the record reads like the object.
    r = json_request(port(), "PATCH", "/api/folders", R"([")" + id + R"(","Named",null,null,true])");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The values go by position: id first, name second, isTemplate fifth. The two nulls only hold
    // the places between.
    EXPECT_EQ(json::parse(r.body)["name"], "Named");
    EXPECT_EQ(json::parse(r.body)["isTemplate"], true);

    // Makes sure the board has a directory with something in it, so the delete has to remove a
    // tree and not just the entry in the list.
    fs::create_directories(host->office_dir() / "boards" / id / "media");
    r = json_request(port(), "DELETE", "/api/folders", R"({"id":")" + id + R"("})");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_FALSE(fs::exists(host->office_dir() / "boards" / id));
    // The id is well formed but gone, so a repeated delete gives 404 and not a second ok.
    // Malformed ids get 400, see FolderRequestErrors.
    r = json_request(port(), "DELETE", "/api/folders", R"({"id":")" + id + R"("})");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "{\"error\":\"not_found\"}");
}

// A case file deleted while someone has its board open: the peer is closed
// first, so no update lands in a store that is about to be removed.
TEST_F(HostApi, DeletingACaseFileClosesItsLivePeersFirst) {
    namespace websocket = boost::beast::websocket;
    using boost::asio::ip::tcp;
    auto r = json_request(port(), "POST", "/api/folders", R"({"name":"Doomed","color":"#000"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string id = json::parse(r.body)["id"];

    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    // The board server has a port of its own; the folder requests go to the HTTP port.
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), host->served.board_port});
    timeval limit{10, 0};  // a missing close fails the test instead of hanging it
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The path picks the room: the office id and then the board id, which is the id of the folder
    // just created.
    ws.handshake("127.0.0.1:" + std::to_string(host->served.board_port),
                 "/office:" + host->served.office_id + "/board:" + id);
    boost::beast::flat_buffer buf;
    ws.read(buf);  // sync step 1: the connection is now a peer of the room
    // With the peer joined, the board's yjs directory is on disk, so the delete below meets both
    // an open connection and files to remove.
    ASSERT_TRUE(fs::exists(host->office_dir() / "boards" / id / "yjs"));

    // This thread does not read the WebSocket while it waits for the reply. The DELETE therefore
    // has to finish without the client's answer to the close, which is only sent from a later
    // read.
    r = json_request(port(), "DELETE", "/api/folders", R"({"id":")" + id + R"("})");
    ASSERT_EQ(r.status, 200u) << r.body;
    boost::system::error_code ec;
    // Sync messages may still be queued ahead of the close frame, so reading goes on until a read
    // fails. The close itself arrives as such an error, and the bound of 100 ends the loop if
    // messages keep coming.
    for (int i = 0; i < 100 && !ec; ++i) {
        // A read appends to the buffer, so the previous message is dropped first.
        buf.consume(buf.size());
        ws.read(buf, ec);
    }
    // After the failed read, reason() holds what the host put in its close frame. Code 4401 lies
    // in the range 4000 to 4999 that WebSocket leaves to applications.
    EXPECT_EQ(ws.reason().code, 4401) << ec.message();
    EXPECT_EQ(std::string(ws.reason().reason.c_str()), "office-closed");
    EXPECT_FALSE(fs::exists(host->office_dir() / "boards" / id));
}

TEST_F(HostApi, FolderRequestErrors) {
    // Taken before the first bad request and compared at the end: a refused request must not
    // change the stored list by a single byte.
    const std::string before = read_text(host->office_dir() / "folders.json");
    struct Case {
        std::string method, content_type, body;
        unsigned status;
        std::string reply;  // expected body, empty: not checked
    };
    // The status tells how far a request got. A missing or wrong content type gives 415; text that
    // does not parse, has something after the value or is not valid UTF-8 gives 400; JSON that
    // parses but does not fit the record gives 422, which includes a repeated key, a missing field
    // and an array of the wrong length. DELETE checks the form of the id first and answers
    // invalid_id, while PATCH treats an odd id as one it cannot find.
    const Case cases[] = {
        {"POST", "text/plain", R"({"name":"a","color":"b"})", 415, ""},
        {"POST", "", R"({"name":"a","color":"b"})", 415, ""},
        {"POST", "application/json", R"({"name":"a",)", 400, ""},
        {"POST", "application/json", R"({"name":"a","color":"b"} x)", 400, ""},
        {"POST", "application/json", R"({"name":"a","name":"b","color":"c"})", 422, ""},
        {"POST", "application/json", R"({"name":"a"})", 422, ""},
        {"POST", "application/json", R"({"name":1,"color":"b"})", 422, ""},
        {"POST", "application/json", R"(["a"])", 422, ""},
        {"POST", "application/json", R"(["a","b","c"])", 422, ""},
        {"POST", "application/json", "\"text\"", 422, ""},
        {"POST", "application/json", "{\"name\":\"\xff\",\"color\":\"b\"}", 400, ""},
        {"PATCH", "application/json", R"({"id":"nosuchid"})", 404, R"({"error":"not_found"})"},
        {"PATCH", "application/json", R"({"id":"../x"})", 404, R"({"error":"not_found"})"},
        {"PATCH", "application/json", R"({"id":"default","archived":"yes"})", 422, ""},
        {"DELETE", "application/json", R"({"id":"Default"})", 400, R"({"error":"invalid_id"})"},
        {"DELETE", "application/json", R"({"id":"../office"})", 400, R"({"error":"invalid_id"})"},
        {"DELETE", "application/json", "{\"id\":\"" + std::string(65, 'a') + "\"}", 400, R"({"error":"invalid_id"})"},
        {"DELETE", "application/json", R"({"id":""})", 400, R"({"error":"invalid_id"})"},
        {"PUT", "application/json", R"({"id":"default"})", 405, ""},
    };
    for (const auto& c : cases) {
        // An empty content type passes no header at all, which is a different case from a wrong
        // one.
        std::string headers = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
        auto r = http_request(port(), c.method, "/api/folders", headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.body << " -> " << r.body;
        // Only replies with a fixed JSON body are compared; for the others the status is enough.
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply) << c.body;
        }
    }
    EXPECT_EQ(read_text(host->office_dir() / "folders.json"), before);
}

TEST_F(HostApi, OversizedJsonBodyIsRefused) {
    // Refused on the declared length, before the body is read.
    HttpConnection c(port());
    // Announces 3 MiB but sends nine bytes of it and then waits, so a host that tried to read the
    // whole body first would not answer.
    c.send_raw("POST /api/folders HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: 3145728\r\n\r\n{\"name\":\"");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
    // The announced body was not read, so the connection cannot be reused: later bytes would be
    // taken for a new request.
    EXPECT_EQ(r->header("connection"), "close");
}

TEST_F(HostApi, GateTableOverHttp) {
    struct Case {
        std::string headers;
        unsigned status;
    };
    // Both headers have to pass. The port in Origin need not match, and an Origin on localhost is
    // accepted for a LAN host. An Origin without a Host is refused, although SessionOverLoopback
    // gets 200 when it sends neither.
    const Case cases[] = {
        {"Host: 127.0.0.1:3883\r\n", 200},
        {"Host: office.lan\r\nOrigin: http://office.lan:5173\r\n", 200},
        {"Host: 192.168.1.5\r\nOrigin: http://localhost:3000\r\n", 200},
        {"Host: evil.example.com\r\n", 403},
        {"Host: 192.168.1.5\r\nOrigin: https://evil.example.com\r\n", 403},
        {"Host: 192.168.1.5\r\nOrigin: null\r\n", 403},
        {"Origin: http://192.168.1.5\r\n", 403},
        {"Host: 192.168.1.5\xc3\xa9\r\n", 403},
    };
    // Created before the requests, so that it sees the lines they cause.
    ScopedCapture cap;
    for (const auto& c : cases) {
        // An API route, a static file and the app shell: the verdict must be the same for each,
        // whichever part of the host would have answered.
        for (const char* path : {"/api/folders", "/index.html", "/200"}) {
            // Sent raw on a fresh connection, so the host gets exactly the headers of the table,
            // including a missing Host and one with bytes outside ASCII.
            HttpConnection conn(port());
            conn.send_raw(std::string("GET ") + path + " HTTP/1.1\r\n" + c.headers + "\r\n");
            auto r = conn.read();
            ASSERT_TRUE(r) << c.headers;
            EXPECT_EQ(r->status, c.status) << path << " " << c.headers;
            if (c.status == 403) {
                EXPECT_EQ(r->body, R"({"error":"forbidden"})");
            }
        }
    }
    // Refused requests never reach the request log.
    for (const auto& line : cap->messages_of("vantry_host::http_server")) {
        EXPECT_EQ(line.find("403"), std::string::npos) << line;
    }
}

TEST_F(HostApi, CorsOnApiOnly) {
    auto r = http_request(port(), "GET", "/api/folders", "Origin: http://localhost:3000\r\n");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-expose-headers"), "*");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    // Browsers do not accept a wildcard origin together with credentials, so the two headers must
    // not appear side by side.
    EXPECT_FALSE(r.has("access-control-allow-credentials"));

    // A preflight as a browser sends it before a cross-origin DELETE. It is answered with 200 and
    // an empty body, not by the folder handler.
    r = http_request(port(), "OPTIONS", "/api/folders",
                     "Origin: http://localhost:3000\r\nAccess-Control-Request-Method: DELETE\r\n"
                     "Access-Control-Request-Private-Network: true\r\n");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    // The request asked for private network access, and the reply leaves the permission out.
    EXPECT_FALSE(r.has("access-control-allow-private-network"));
    EXPECT_FALSE(r.has("access-control-max-age"));

    // The index, a script, the shell and a missing page: none of them carries the header that
    // would let a page from another origin read the reply.
    for (const char* path : {"/", "/app.js", "/200", "/nothing"}) {
        r = http_request(port(), "GET", path);
        EXPECT_FALSE(r.has("access-control-allow-origin")) << path;
    }
}

TEST_F(HostApi, RequestLogLevelsAndPaths) {
    ScopedCapture cap;
    http_request(port(), "GET", "/api/session?x=1");
    http_request(port(), "GET", "/api/folders?ignored=1");
    http_request(port(), "PUT", "/api/folders");
    http_request(port(), "GET", "/index.html");
    std::vector<vantry_test::CapturedLine> lines;
    // The capture also holds lines from other parts of the host, so they are filtered by target
    // before they are counted.
    for (auto& l : cap->lines()) {
        if (l.target == "vantry_host::http_server") lines.push_back(l);
    }
    // Four requests but three lines: the one for /index.html is not logged.
    ASSERT_EQ(lines.size(), 3u);
    // The session route is logged at Debug and the folder route at Info. In both, the query is cut
    // off, so ?x=1 does not show in the path.
    EXPECT_EQ(lines[0].level, vantry_host::log::Level::Debug);
    EXPECT_EQ(lines[0].message.find("HTTP GET /api/session -> 200 ("), 0u);
    EXPECT_EQ(lines[1].level, vantry_host::log::Level::Info);
    EXPECT_EQ(lines[1].message.find("HTTP GET /api/folders -> 200 ("), 0u);
    EXPECT_EQ(lines[2].message.find("HTTP PUT /api/folders -> 405 ("), 0u);
    EXPECT_NE(lines[2].message.find("ms)"), std::string::npos);
}

TEST_F(HostApi, StaticFilesAndNotFoundPage) {
    struct Case {
        std::string method, path;
        unsigned status;
        std::string body;
    };
    // The office lies beside the web root, so the paths that climb out name a folders.json that
    // really exists; the 404 comes from refusing the path, not from a missing file. Plain and
    // percent-encoded dots and slashes are both tried. Unknown pages get the content of 200.html
    // with status 404, and /200 finds the same file with status 200. A trailing slash takes
    // /api/folders/ out of the API.
    const Case cases[] = {
        {"GET", "/", 200, "<h1>index</h1>"},
        {"GET", "/app.js", 200, "console.log(1)"},
        {"GET", "/manual/", 200, "<h1>manual</h1>"},
        {"GET", "/200", 200, "<h1>app shell</h1>"},
        {"GET", "/no/such/page", 404, "<h1>app shell</h1>"},
        {"GET", "/api/folders/", 404, "<h1>app shell</h1>"},
        {"GET", "/../office/folders.json", 404, "<h1>app shell</h1>"},
        {"GET", "/%2e%2e/office/folders.json", 404, "<h1>app shell</h1>"},
        {"GET", "/manual%2F..%2F..%2Foffice%2Ffolders.json", 404, "<h1>app shell</h1>"},
        {"GET", "/link/folders.json", 404, "<h1>app shell</h1>"},
        {"POST", "/app.js", 405, ""},
    };
    // A symbolic link inside the web root that leads out of it.
    std::error_code ec;
    // The link leads to the office directory, so /link/folders.json would reach a real file if
    // links were followed out of the root.
    fs::create_directory_symlink(host->office_dir(), host->web_root / "link", ec);
    for (const auto& c : cases) {
        auto r = http_request(port(), c.method, c.path, "", c.method == "POST" ? "x" : "");
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    // Without the final slash a browser would resolve relative links in the manual against the
    // root, so the directory is redirected and not served directly.
    auto r = http_request(port(), "GET", "/manual");
    EXPECT_EQ(r.status, 307u);
    EXPECT_EQ(r.header("location"), "/manual/");
    r = http_request(port(), "GET", "/app.js");
    EXPECT_EQ(r.header("content-type"), "text/javascript");
    // HEAD reports the length a GET would send, 14 for console.log(1), but no body.
    r = http_request(port(), "HEAD", "/app.js");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-length"), "14");
    EXPECT_EQ(r.body, "");
}

TEST_F(HostApi, RangeAndConditionalRequests) {
    // The file has 14 bytes, numbered 0 to 13. Starting at 8 leaves the six bytes log(1), hence
    // 8-13/14.
    auto r = http_request(port(), "GET", "/app.js", "Range: bytes=8-\r\n");
    EXPECT_EQ(r.status, 206u);
    EXPECT_EQ(r.body, "log(1)");
    EXPECT_EQ(r.header("content-range"), "bytes 8-13/14");
    // A range without a start counts from the end: the last three bytes are (1).
    r = http_request(port(), "GET", "/app.js", "Range: bytes=-3\r\n");
    EXPECT_EQ(r.body, "(1)");
    // Byte 99 lies past the end, so nothing can be sent; the reply names the real length with a
    // star in place of the range.
    r = http_request(port(), "GET", "/app.js", "Range: bytes=99-\r\n");
    EXPECT_EQ(r.status, 416u);
    EXPECT_EQ(r.header("content-range"), "bytes */14");
    // Sending the host's own Last-Modified back unchanged means the copy is still current, so the
    // answer is 304 without a body.
    auto full = http_request(port(), "GET", "/app.js");
    r = http_request(port(), "GET", "/app.js", "If-Modified-Since: " + full.header("last-modified") + "\r\n");
    EXPECT_EQ(r.status, 304u);
    EXPECT_EQ(r.body, "");
}

TEST_F(HostApi, ConcurrentFolderWritesLoseNothing) {
    // 8 threads with 12 folders each make 96 creations that compete for one folder list.
    constexpr int kThreads = 8, kEach = 12;
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread appends only to its own inner vector, so no lock
    // is needed.
    std::vector<std::vector<std::string>> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto r = json_request(port(), "POST", "/api/folders",
                                      fmt::format(R"({{"name":"t{}-{}","color":"#fff"}})", t, i));
                // A failed creation is not reported here; it leaves the list short, and the size
                // check further down catches it.
                if (r.status == 200) ids[t].push_back(json::parse(r.body)["id"]);
            }
        });
    }
    // The second round reads the ids, so every creation has to be finished first.
    for (auto& th : threads) th.join();
    threads.clear();
    // Half of each thread's folders are renamed, the other half deleted, all at once.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < ids[t].size(); ++i) {
                auto& id = ids[t][i];
                // Odd positions are deleted and even ones renamed: of 12 folders, 1, 3, 5, 7, 9
                // and 11 go and the other six stay, which leaves 48 of the 96.
                auto r = i % 2 ? json_request(port(), "DELETE", "/api/folders", R"({"id":")" + id + R"("})")
                               : json_request(port(), "PATCH", "/api/folders",
                                              R"({"id":")" + id + R"(","name":"renamed"})");
                if (r.status != 200) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Read once all threads have joined, so the list shows the final state.
    auto list = json::parse(http_request(port(), "GET", "/api/folders").body);
    std::set<std::string> present;
    for (auto& f : list) present.insert(f["id"].get<std::string>());
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(ids[t].size(), std::size_t(kEach));
        for (std::size_t i = 0; i < ids[t].size(); ++i) {
            // A deleted folder that is back, or a renamed one that is missing, means one write
            // replaced the list with an older copy.
            EXPECT_EQ(present.count(ids[t][i]), i % 2 ? 0u : 1u) << ids[t][i];
        }
    }
    for (auto& f : list) {
        // Names given at creation begin with t, such as t3-5, and every survivor was renamed, so a
        // leading t shows a rename that was overwritten.
        if (present.count(f["id"]) && f["name"].get<std::string>().rfind("t", 0) == 0) {
            ADD_FAILURE() << "a rename was lost: " << f.dump();
        }
    }
    // The file on disk is sorted by creation time.
    std::uint64_t last = 0;
    for (auto& f : list) {
        // Equal times are allowed, since threads can create folders at the same moment.
        EXPECT_GE(f["createdAt"].get<std::uint64_t>(), last);
        last = f["createdAt"];
    }
}

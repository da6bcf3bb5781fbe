// The generated configuration, the fixture site's embedded table, the
// request resolver, the pages' policy and the window's permissions.
#include "app_context.hpp"
#include "asset_resolver.hpp"
#include "embedded_assets.hpp"
#include "permissions.hpp"
#include "script_scan.hpp"
#include "stored_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace vantry_desktop::config;

namespace {

// Checks the embedded site against its source directory, then the code built on top of it: request
// lookup, script hashes, page policy, application settings and command permissions. Where it can,
// it works out the expected values from the files on disk with read_file and sha_source instead of
// listing them, so a changed fixture page needs few edits here. The tests share one read-only
// table from fixture(), and parse_csp turns a composed policy back into a map for comparison.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a CSP hash source. The 32 digest bytes become 44 base64 characters, which with the
// closing NUL fit the 64-byte buffer. With the 8 characters before them and the quote after them,
// a source is 53 characters long.
std::string sha_source(std::string_view bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    unsigned char b64[64];
    EVP_EncodeBlock(b64, d, int(n));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string as_text(const AssetBytes& v) { return std::string(v.begin(), v.end()); }

// Splits at "; " and then at the first space of each part, so "default-src 'self'" gives
// default-src and 'self'. Each directive needs a value. The map forgets the order of directives,
// and a repeated name fails the calling test.
std::map<std::string, std::string> parse_csp(const std::string& header) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find("; ", pos);
        std::string part = header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::size_t sp = part.find(' ');
        EXPECT_TRUE(out.emplace(part.substr(0, sp), part.substr(sp + 1)).second) << "repeated " << part;
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    return out;
}

// Built on the first call and kept until the program ends, so the references, spans and entry
// pointers the tests take from it stay valid.
const EmbeddedAssets& fixture() {
    static const EmbeddedAssets a = embedded_assets();
    return a;
}

}  // namespace

// Compares in both directions. The loop shows that each file has an entry with the right bytes;
// the counts and the last loop show that the table holds nothing without a file.
TEST(EmbeddedFixture, OneEntryPerFileDecompressingToItsBytes) {
    const fs::path site(fixture().source_dir);
    ASSERT_TRUE(fs::is_directory(site)) << site;
    std::set<std::string> keys;
    for (const auto& e : fs::recursive_directory_iterator(site)) {
        if (!e.is_regular_file()) continue;
        // generic_string gives forward slashes on every platform, so offices/index.html becomes
        // the key /offices/index.html.
        std::string key = "/" + fs::relative(e.path(), site).generic_string();
        keys.insert(key);
        auto bytes = fixture().assets.get(key);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(as_text(*bytes), read_file(e.path())) << key;
    }
    EXPECT_EQ(keys.size(), fixture().assets.entries.size());
    for (const auto& entry : fixture().assets.entries) EXPECT_TRUE(keys.count(std::string(entry.key))) << entry.key;
}

// The hash must send each key to the index where its entry is stored, with no two keys in one
// slot. That lets a key be found without a search, but only while the entries keep the order the
// hash was made for.
TEST(EmbeddedFixture, EveryKeySitsInItsOwnSlot) {
    const auto& t = fixture().assets;
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
        EXPECT_EQ(t.hash.slot(t.entries[i].key, t.entries.size()), i) << t.entries[i].key;
        EXPECT_EQ(t.find(t.entries[i].key), &t.entries[i]);
    }
    // The lookup takes exact keys only. A different case, a missing leading slash or a bare
    // directory is not mended here; that is left to resolve_asset.
    for (std::string_view absent : {"/Index.html", "/index.htm", "", "/", "/nothing", "index.html"}) {
        EXPECT_EQ(t.find(absent), nullptr) << absent;
        EXPECT_FALSE(t.get(absent)) << absent;
    }
}

TEST(EmbeddedFixture, IdenticalFilesShareOneStream) {
    const auto& t = fixture().assets;
    // Compares the stream pointers, not the contents, so two equal copies would fail. The
    // assertion leaves only the lambda, and the calls after it still run.
    auto same = [&](std::string_view a, std::string_view b) {
        const AssetEntry* x = t.find(a);
        const AssetEntry* y = t.find(b);
        ASSERT_TRUE(x && y) << a << " " << b;
        EXPECT_EQ(x->stream, y->stream);
        EXPECT_EQ(x->stream_size, y->stream_size);
    };
    same("/cards/_payload.json", "/offices/_payload.json");
    same("/manual/notation/_payload.json", "/manual/the-first-session/_payload.json");
    // Two different files must keep separate streams; without this check a table that pointed
    // every entry at one stream would pass.
    EXPECT_NE(t.find("/_payload.json")->stream, t.find("/offices/_payload.json")->stream);
}

// The entry's size is the length after decompression. brotli_decompress gives a result only if the
// stream is whole and yields exactly that many bytes, so a wrong size is refused as firmly as a
// damaged stream.
TEST(EmbeddedFixture, DamagedStreamsGiveNothing) {
    const AssetEntry* e = fixture().assets.find("/index.html");
    ASSERT_TRUE(e);
    EXPECT_TRUE(brotli_decompress(e->stream, e->stream_size, e->size));
    EXPECT_FALSE(brotli_decompress(e->stream, e->stream_size / 2, e->size));   // cut short
    EXPECT_FALSE(brotli_decompress(e->stream, e->stream_size, e->size - 1));   // longer than said
    EXPECT_FALSE(brotli_decompress(e->stream, e->stream_size, e->size + 1));   // shorter than said
    // A copy, so that the damage stays out of the table the other tests read.
    std::vector<unsigned char> junk(e->stream, e->stream + e->stream_size);
    junk[0] ^= 0xff;
    junk[junk.size() / 2] ^= 0x55;
    EXPECT_FALSE(brotli_decompress(junk.data(), junk.size(), e->size));
}

TEST(EmbeddedStreams, StoredStreamsGiveTheirBytesBack) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(20);
    // Around the 64 KiB block: empty, one byte, one block less one, one, one
    // and one byte, several blocks and a part.
    for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 200003u}) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = char(rng());
        const std::string stream = brotli_stored_stream(bytes);
        // Allows four bytes for each started block and two more for the stream. For 65536 bytes
        // that is 4 * 2 + 2 = 10 extra, for the empty input 6, and for 200003 bytes 4 * 4 + 2 =
        // 18.
        EXPECT_LE(stream.size(), n + 4 * (n / 65536 + 1) + 2) << n;
        auto back = brotli_decompress(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), n);
        ASSERT_TRUE(back) << n;
        // Compared inside EXPECT_TRUE so that a failure doesn't print up to 200003 random bytes
        // twice.
        EXPECT_TRUE(as_text(*back) == bytes) << n;
        EXPECT_FALSE(brotli_decompress(reinterpret_cast<const unsigned char*>(stream.data()), stream.size() - 1, n))
            << n;
    }
}

// A request loses its query or fragment and one trailing slash, is percent-decoded, and is then
// tried as several keys in turn. The root page is the last of them, so on this site an unknown
// path gives that page and not an error.
TEST(AssetResolver, RequestsFindTheirFiles) {
    struct Case {
        std::string_view request;
        std::string_view key;
    };
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/offices/", "/offices/index.html"},
        {"/offices", "/offices/index.html"},
        {"/manual/glossary", "/manual/glossary/index.html"},
        {"/manual/the%2Dboard", "/manual/the-board/index.html"},
        {"/manual/the%2dboard/", "/manual/the-board/index.html"},
        {"/board/k3j4h5g6f7", "/index.html"},  // no prerendered page: the root page
        {"/_payload.json?_b=d7a52aa2-2305-4933-b4f4-12ca3a6f220e", "/_payload.json"},
        {"/Index.html", "/index.html"},  // only through the last fallback
        {"/200", "/200.html"},
        {"/sw.js", "/sw.js"},
        {"/_app/entry.js#x", "/_app/entry.js"},
        {"/%", "/index.html"},
        {"/%zz/..", "/index.html"},
        {"/offices//", "/index.html"},  // one trailing slash is dropped, not two
    };
    for (const auto& c : cases) {
        auto r = resolve_asset(fixture().assets, c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->key, c.key) << c.request;
        EXPECT_EQ(as_text(r->bytes), as_text(*fixture().assets.get(c.key))) << c.request;
    }
    // The order decides which file wins: the path itself, then with .html, then as a directory,
    // then the root page. For /offices// one slash remains, so the third try is
    // /offices//index.html, which is no key, and the root page answers.
    auto keys = candidate_keys("/manual/glossary/");
    EXPECT_EQ(keys, (std::vector<std::string>{"/manual/glossary", "/manual/glossary.html",
                                               "/manual/glossary/index.html", "/index.html"}));
    // An encoded slash is decoded like any other character, and a cut-off escape such as %4 stays
    // as it was written.
    EXPECT_EQ(percent_decode("a%20b%2Fc%4"), "a b/c%4");
}

// The type follows the last dot of the last path segment, in either case: .WOFF2 is a font,
// entry.CeEdDMKk.css is a style sheet, and the dot in /dir.d/noext doesn't count. Without an
// extension the type falls back to plain bytes.
TEST(AssetResolver, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/_app/x.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/_app/entry.CeEdDMKk.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/a/b.WOFF2"), "font/woff2");
    EXPECT_EQ(content_type_for("/manifest.webmanifest"), "application/manifest+json");
    EXPECT_EQ(content_type_for("/robots.txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(content_type_for("/m.pdf"), "application/pdf");
    EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/dir.d/noext"), "application/octet-stream");
}

TEST(ScriptHashes, InlineScriptsInDocumentOrder) {
    // Mixes the forms a scanner can trip over. Scripts with a src, in either case and with or
    // without quotes, are left out, as are commented and empty ones and the tag scripts. An
    // attribute named data-src is not a src, a closing tag may hold a space, and a newline may
    // follow the tag name.
    const std::string html =
        "<html><head><script>one()</script><SCRIPT type=\"module\" src=\"/a.js\"></SCRIPT>"
        "<!-- <script>commented()</script> -->"
        "<script type='importmap'>{\"imports\":{}}</script><script></script>"
        "<script data-src=\"x\" >three</Script ><scripts>no</scripts>"
        "<script src=/b.js>ignored body</script><script\ntype=\"application/json\">{\"s\":1}</script>";
    auto bodies = inline_script_bodies(html);
    // The bodies are views into html, so the string has to outlive them. They must be exact to the
    // byte, since a browser hashes the text between the tags as it stands.
    EXPECT_EQ(bodies, (std::vector<std::string_view>{"one()", "{\"imports\":{}}", "three", "{\"s\":1}"}));
    // A script without its end tag, or a tag that is itself cut off, gives no body.
    EXPECT_TRUE(inline_script_bodies("<script>unterminated").empty());
    EXPECT_TRUE(inline_script_bodies("<script src=\"x").empty());
}

// A .js file counts once, by the hash of its whole content, in the global list. An .html file has
// its own list with one hash for each inline script, and other files must have no list at all.
TEST(ScriptHashes, GlobalAndPageLists) {
    const fs::path site(fixture().source_dir);
    std::vector<std::string> expected_global;
    std::size_t pages = 0;
    for (const auto& e : fs::recursive_directory_iterator(site)) {
        if (!e.is_regular_file()) continue;
        std::string key = "/" + fs::relative(e.path(), site).generic_string();
        std::string bytes = read_file(e.path());
        if (key.ends_with(".js")) expected_global.push_back(sha_source(bytes));
        if (!key.ends_with(".html")) {
            EXPECT_FALSE(fixture().page_hashes.get(key)) << key;
            continue;
        }
        ++pages;
        auto hashes = fixture().page_hashes.get(key);
        ASSERT_TRUE(hashes) << key;
        std::vector<std::string> want;
        // The order is part of the check: the hashes must follow the scripts as they stand in the
        // page.
        for (auto body : inline_script_bodies(bytes)) want.push_back(sha_source(body));
        EXPECT_EQ(std::vector<std::string>(hashes->begin(), hashes->end()), want) << key;
    }
    EXPECT_EQ(fixture().page_hashes.entries.size(), pages);
    // A directory is walked in no fixed order, while the global list is stored sorted, so the
    // expected hashes are sorted before the comparison.
    std::sort(expected_global.begin(), expected_global.end());
    EXPECT_EQ(std::vector<std::string>(fixture().global_hashes.hashes.begin(), fixture().global_hashes.hashes.end()),
              expected_global);
    for (auto h : fixture().global_hashes.hashes) EXPECT_EQ(h.size(), 53u);

    // Every fixture page begins with the same inline scripts; the state differs.
    auto root = *fixture().page_hashes.get("/index.html");
    auto offices = *fixture().page_hashes.get("/offices/index.html");
    // The sizes are asserted first because the lines below read index 3 and compare three elements
    // without a check of their own.
    ASSERT_EQ(root.size(), 4u);
    ASSERT_EQ(offices.size(), 4u);
    EXPECT_TRUE(std::equal(root.begin(), root.begin() + 3, offices.begin()));
    EXPECT_NE(root[3], offices[3]);
    // Page lists are found by exact key as well: /offices/ has to be resolved to
    // /offices/index.html before its hashes can be looked up.
    EXPECT_FALSE(fixture().page_hashes.get("/sw.js"));
    EXPECT_FALSE(fixture().page_hashes.get("/offices/"));
}

// Composes the policy for one page and compares every directive. An inline script runs under such
// a policy only if its hash is listed, so a hash lost on the way would stop that script in the
// window.
TEST(PagePolicy, TenDirectivesWithHashesOnlyInScriptSrc) {
    AppContext ctx = build_app_context(fixture());
    auto page = *ctx.assets.page_hashes.get("/offices/index.html");
    auto csp = parse_csp(compose_page_csp(ctx.csp, ctx.csp_exempt, ctx.assets.global_hashes, page));
    // The value is compared as text, so the order matters: 'self', then the global hashes, then
    // those of the page.
    std::string script = "'self'";
    for (auto h : ctx.assets.global_hashes.hashes) script += " " + std::string(h);
    for (auto h : page) script += " " + std::string(h);
    const std::map<std::string, std::string> expected{
        {"base-uri", "'none'"},
        {"connect-src", "'self' ipc: http://127.0.0.1:* ws://127.0.0.1:*"},
        {"default-src", "'self'"},
        {"font-src", "'self'"},
        {"form-action", "'none'"},
        {"img-src", "'self' data: blob: http://127.0.0.1:*"},
        {"media-src", "'self' blob: http://127.0.0.1:*"},
        {"object-src", "'none'"},
        {"script-src", script},
        {"style-src", "'self' 'unsafe-inline'"},
    };
    EXPECT_EQ(csp, expected);
    EXPECT_EQ(ctx.csp.size(), 10u);
    // A browser ignores 'unsafe-inline' in a directive that also lists a hash. Adding hashes to
    // style-src would therefore block the inline styles it is meant to allow.
    EXPECT_EQ(ctx.csp_exempt, (std::vector<std::string_view>{"style-src"}));

    // An exempt script-src would take no hashes either.
    std::vector<std::string_view> all_exempt{"script-src", "style-src"};
    auto plain = parse_csp(compose_page_csp(ctx.csp, all_exempt, ctx.assets.global_hashes, page));
    EXPECT_EQ(plain["script-src"], "'self'");
}

TEST(AppConfiguration, WindowIdentityAndBundle) {
    AppContext ctx = build_app_context(fixture());
    const auto& c = ctx.config;
    EXPECT_EQ(c.product_name, "Vantry");
    EXPECT_EQ(c.version, "1.7.1");
    EXPECT_EQ(c.identifier, "it.vtry.desktop");
    // Asserted before the window is taken from the context, since the checks below describe the
    // only one there is.
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowConfig& w = ctx.main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Vantry");
    // Compares width and height as a pair, so swapped values fail as well.
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1200, 800));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(800, 600));
    EXPECT_TRUE(w.center);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.incognito || w.zoom_hotkeys);
    EXPECT_EQ(w.title_bar_style, "overlay");
    EXPECT_TRUE(w.hidden_title);
    EXPECT_EQ(c.build.frontend_dist, "../.output/public");
#ifdef NDEBUG
    EXPECT_FALSE(c.build.dev_url);  // compiled out of release builds
#else
    // value_or turns a missing URL into an empty string, so a debug build without one fails the
    // comparison instead of throwing.
    EXPECT_EQ(c.build.dev_url.value_or(""), "http://localhost:3000/");
#endif
    EXPECT_EQ(std::vector<std::string_view>(c.bundle.icons.begin(), c.bundle.icons.end()),
              (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(std::vector<std::string_view>(c.bundle.external_bin.begin(), c.bundle.external_bin.end()),
              (std::vector<std::string_view>{"binaries/vantry-server"}));
    EXPECT_EQ(c.bundle.minimum_system_version, "10.13");
    EXPECT_EQ(c.bundle.dmg.window_width, 660);
    EXPECT_EQ(c.bundle.dmg.app_x, 180);
    EXPECT_EQ(c.bundle.dmg.applications_x, 480);
    EXPECT_EQ(ctx.package.name, "Vantry");
    // The package holds the version as three numbers and the configuration holds it as text. Both
    // have to be raised together, along with these checks.
    EXPECT_EQ(ctx.package.version, (SemVer{1, 7, 1}));
    EXPECT_EQ(ctx.package.description, "A local-network board for grassroots organizing");
    EXPECT_EQ(ctx.package.package_name, "app");
    EXPECT_TRUE(ctx.package.authors.empty());
    EXPECT_EQ(ctx.assets.assets.entries.size(), fixture().assets.entries.size());
}

// Pins the whole table by count, so a grant added or removed anywhere shows up here even if no
// single case below names it.
TEST(Permissions, TheWindowsGrantsByFacility) {
    const PermissionTable& t = permission_table();
    // The 96 of the window's facilities and, for the buttons the page draws
    // on Linux, minimize and close.
    EXPECT_EQ(t.allowed.size(), 98u);
    std::map<std::string, int> per_facility;
    for (const auto& g : t.allowed) {
        // The facility is the text before the colon: window:close counts for window.
        per_facility[std::string(g.command.substr(0, g.command.find(':')))]++;
        EXPECT_EQ(g.window, "main");
        EXPECT_TRUE(g.local_only);
        // The URL opener is the one command with a scope; a scope on any other grant fails here,
        // and so does an opener without one.
        EXPECT_EQ(g.scope.has_value(), g.command == "opener:open_url") << g.command;
    }
    // The counts add up to the 98 above, so a new grant changes both numbers.
    EXPECT_EQ(per_facility, (std::map<std::string, int>{{"app", 8}, {"dialog", 2}, {"event", 4}, {"image", 5},
                                                        {"menu", 22}, {"opener", 1}, {"path", 8}, {"resources", 1},
                                                        {"tray", 12}, {"webview", 4}, {"window", 31}}));
    // The grants must stay ordered by command, so a new one goes in its place and not at the end.
    EXPECT_TRUE(std::is_sorted(t.allowed.begin(), t.allowed.end(),
                               [](const auto& a, const auto& b) { return a.command < b.command; }));
}

// A command passes only if its exact name is granted to that exact window and the page is local. A
// trailing space, the label main2 or an empty label is enough for a refusal, and the dialog and
// opener facilities are granted command by command, not as a whole.
TEST(Permissions, GrantedRefusedAndWrongWindow) {
    const PermissionTable& t = permission_table();
    struct Case {
        std::string_view command;
        std::string_view window;
        bool local;
        bool allowed;
    };
    const Case cases[] = {
        {"window:is_maximized", "main", true, true},
        {"window:is_fullscreen", "main", true, true},
        {"window:toggle_maximize", "main", true, true},
        {"window:start_dragging", "main", true, true},
        {"app:version", "main", true, true},
        {"dialog:open", "main", true, true},
        {"dialog:save", "main", true, true},
        {"opener:open_url", "main", true, true},
        {"event:listen", "main", true, true},
        {"window:minimize", "main", true, true},  // the page draws the window's buttons
        {"window:close", "main", true, true},
        {"window:minimize", "main", false, false},
        {"window:set_title", "main", true, false},
        {"window:set_size", "main", true, false},
        {"window:hide", "main", true, false},
        {"dialog:message", "main", true, false},
        {"dialog:ask", "main", true, false},
        {"dialog:confirm", "main", true, false},
        {"log:log", "main", true, false},
        {"window-state:save_window_state", "main", true, false},
        {"window-state:restore_state", "main", true, false},
        {"opener:reveal_item_in_dir", "main", true, false},
        {"opener:open_path", "main", true, false},
        {"window:is_maximized", "other", true, false},
        {"window:is_maximized", "main2", true, false},
        {"window:is_maximized", "", true, false},
        {"window:is_maximized", "main", false, false},  // a remote page has no grant
        {"", "main", true, false},
        {"window:is_maximized ", "main", true, false},
    };
    for (const auto& c : cases) {
        auto r = check_command(t, c.command, c.window, c.local);
        EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << c.window;
        if (!r) {
            // The refusal has to name the command, so that whoever reads the error can tell which
            // grant was asked for.
            EXPECT_NE(r.error().find(std::string(c.command)), std::string::npos);
        }
    }
}

TEST(Permissions, OpenerScope) {
    const PermissionTable& t = permission_table();
    const std::pair<std::string_view, bool> cases[] = {
        {"https://example.org/", true},
        {"http://192.168.1.4:3883/board/x", true},
        {"https://", true},
        {"mailto:someone@example.org", false},
        {"tel:+15550100", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.org/", false},
        {"ftp://example.org/", false},
        {" https://example.org/", false},
        {"", false},
        {"vantry://localhost/", false},
    };
    for (auto [url, ok] : cases) EXPECT_EQ(scope_admits_url(t, 1, url), ok) << url;
    EXPECT_FALSE(scope_admits_url(t, 2, "https://example.org/"));  // no such scope
}

// A pattern must cover the whole text, and a star stands for any run of characters, slashes and
// the empty run included.
TEST(Permissions, GlobPatterns) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "mainx"));
    EXPECT_TRUE(glob_match("http://*", "http://a/b/c"));
    EXPECT_TRUE(glob_match("*", ""));
    // The first star can take X and the second Yb, which leaves the final c. The matcher may not
    // settle on the first b after Y as the end of the text; with a d at the end no division fits.
    EXPECT_TRUE(glob_match("a*b*c", "aXbYbc"));
    EXPECT_FALSE(glob_match("a*b*c", "aXbYbd"));
    EXPECT_TRUE(glob_match("**", "x"));
    EXPECT_FALSE(glob_match("", "x"));
}

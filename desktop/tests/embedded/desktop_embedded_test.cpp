// The table Vantry carries against the vantry-web installed beside the
// programs: the same files, byte for byte, and a policy for every page.
#include "app_context.hpp"
#include "asset_resolver.hpp"
#include "embedded_assets.hpp"
#include "script_scan.hpp"
#include "shell/asset_answer.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace vantry_desktop::config;

namespace {
// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error, so it shows as a size mismatch in the tests below unless the file is meant
// to be empty.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a Content-Security-Policy hash source, whose single quotes are part of the syntax. A
// SHA-256 digest is 32 bytes, which Base64 turns into 44 characters and a closing NUL, so the
// 64-byte buffer is large enough and can be read as a C string.
std::string sha_source(std::string_view bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    unsigned char b64[64];
    EVP_EncodeBlock(b64, d, int(n));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}
}  // namespace

TEST(EmbeddedFrontEnd, MatchesTheInstalledWebRoot) {
    const fs::path installed = fs::path(VANTRY_WEB_INSTALLED);
    ASSERT_TRUE(fs::is_directory(installed)) << installed;
    const EmbeddedAssets a = embedded_assets();
    std::cout << "embedded from " << a.source_dir << ": " << a.assets.entries.size() << " files\n";
    std::set<std::string> keys;
    // Collects distinct stream addresses. Several keys may share one stream, which is why the
    // check at the end asks for no more streams than keys, not for equal counts.
    std::set<const unsigned char*> streams;
    for (const auto& e : fs::recursive_directory_iterator(installed)) {
        if (!e.is_regular_file()) continue;
        std::string key = "/" + fs::relative(e.path(), installed).generic_string();
        keys.insert(key);
        const AssetEntry* entry = a.assets.find(key);
        ASSERT_TRUE(entry) << key;
        streams.insert(entry->stream);
        auto bytes = a.assets.get(key);
        ASSERT_TRUE(bytes) << key;
        std::string disk = read_file(e.path());
        ASSERT_EQ(bytes->size(), disk.size()) << key;
        EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == disk) << key;
        if (key.ends_with(".html")) {
            auto hashes = a.page_hashes.get(key);
            ASSERT_TRUE(hashes) << key;
            std::vector<std::string> want;
            // The comparison is ordered: one hash per inline script, in the order the scanner
            // returns the bodies. A page without inline scripts must still have an entry, with an
            // empty list.
            for (auto body : inline_script_bodies(disk)) want.push_back(sha_source(body));
            EXPECT_EQ(std::vector<std::string>(hashes->begin(), hashes->end()), want) << key;
        } else {
            EXPECT_FALSE(a.page_hashes.get(key)) << key;
        }
    }
    // The loop has found every installed file in the table, so equal counts also prove that the
    // table has no file the installation lacks.
    EXPECT_EQ(keys.size(), a.assets.entries.size());
    EXPECT_LE(streams.size(), keys.size());
    EXPECT_TRUE(keys.count("/index.html"));
    auto root = resolve_asset(a.assets, "/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->key, "/index.html");
    // No file need exist for a single board's address. It may resolve to the start page or to a
    // page under /board.
    auto board = resolve_asset(a.assets, "/board/k3j4h5g6f7");
    ASSERT_TRUE(board);
    EXPECT_TRUE(board->key == "/index.html" || board->key.starts_with("/board")) << board->key;
}

// What the window's scheme hands WebKit: the installed bytes through the
// stream, the type, and a policy on pages only, carrying the page's hashes.
TEST(EmbeddedFrontEnd, TheSchemeAnswersEveryFileAsInstalled) {
    const fs::path installed = fs::path(VANTRY_WEB_INSTALLED);
    const AppContext ctx = build_app_context(embedded_assets());
    for (const auto& e : fs::recursive_directory_iterator(installed)) {
        if (!e.is_regular_file()) continue;
        const std::string key = "/" + fs::relative(e.path(), installed).generic_string();
        auto answer = vantry_desktop::shell::answer_asset(ctx, key);
        ASSERT_TRUE(answer) << key;
        EXPECT_EQ(answer->key, key);
        std::string got;
        char chunk[8192];
        // The read returns 0 at the end and a negative number on error. Both end the loop, and an
        // error then shows as content that differs from the disk.
        for (gssize n; (n = g_input_stream_read(answer->stream.get(), chunk, sizeof chunk, nullptr, nullptr)) > 0;) {
            got.append(chunk, std::size_t(n));
        }
        const std::string disk = read_file(e.path());
        EXPECT_EQ(answer->size, gint64(disk.size())) << key;
        EXPECT_TRUE(got == disk) << key;
        EXPECT_EQ(answer->content_type, content_type_for(key)) << key;
        if (key.ends_with(".html")) {
            auto hashes = ctx.assets.page_hashes.get(key);
            ASSERT_TRUE(hashes) << key;
            // Only the presence of each hash is checked, so the policy may name other sources too.
            for (std::string_view h : *hashes) EXPECT_NE(answer->csp.find(h), std::string::npos) << key;
        } else {
            EXPECT_TRUE(answer->csp.empty()) << key;
        }
    }
}

/*
 * Checks how stored media are answered over HTTP: which file is chosen, under which type,
 * disposition and caching headers, and which paths are refused. The first test calls the text
 * helpers directly; the others share a fixture that fills a temporary office with small files and
 * fetches them through a running server with curl. The last one uploads a photo first and then
 * reads it back, which joins the storing side to the serving side.
 */
#include "media/serve.hpp"
#include "media_test_host.hpp"

#include <nlohmann/json.hpp>

using namespace media_test;
namespace media = vantry_host::media;

TEST(MediaServeText, DownloadNamesAndTypes) {
    EXPECT_EQ(media::sanitize_download_name("C:\\docs\\memo.pdf"), "memo.pdf");
    EXPECT_EQ(media::sanitize_download_name("a/b/c.txt"), "c.txt");
    // Control characters go wherever they stand, here U+0001, DEL and U+0085 (the bytes C2 85),
    // while spaces and tabs go only from the ends.
    EXPECT_EQ(media::sanitize_download_name("  x\x01\x7f\xc2\x85y.md \t"), "xy.md");
    EXPECT_EQ(media::sanitize_download_name("dir/"), std::nullopt);
    EXPECT_EQ(media::sanitize_download_name(" \x02 "), std::nullopt);
    EXPECT_EQ(media::sanitize_download_name(std::string(200, 'n'))->size(), 120u);
    // Each stray E4 byte turns into one U+FFFD of three bytes, so 120 characters take 360 bytes:
    // the limit counts characters, not bytes.
    EXPECT_EQ(media::sanitize_download_name(std::string(130, '\xe4'))->size(), 120u * 3);  // replacement characters
    EXPECT_EQ(media::encode_filename_star("Plan B.docx"), "Plan%20B.docx");
    // Bytes outside the plain set are escaped one by one, so the two-byte letter gives two
    // escapes.
    EXPECT_EQ(media::encode_filename_star("\xc3\xa4!#$&+-.^_`|~\"%"), "%C3%A4!#$&+-.^_`|~%22%25");

    EXPECT_EQ(media::media_content_type("x.JPG"), "image/jpeg");
    EXPECT_EQ(media::media_content_type("a1b2c3d4e5"), "application/octet-stream");
    EXPECT_EQ(media::media_content_type("a.heic"), "application/octet-stream");
    EXPECT_EQ(media::media_content_type("a.md"), "text/markdown; charset=utf-8");
    // Parameters and outer spaces are ignored when the type is judged, but case is not:
    // "Image/png" is no inline type. SVG is left out although other images are inline.
    for (auto [type, inline_] : std::vector<std::pair<std::string, bool>>{
             {"text/plain", true}, {" text/csv ; charset=utf-8", true}, {"application/pdf", true},
             {"image/png", true}, {"image/svg+xml", false}, {"video/mp4", true}, {"text/html", false},
             {"application/octet-stream", false}, {"Image/png", false}}) {
        EXPECT_EQ(media::is_inline_type(type), inline_) << type;
    }
}

class MediaServe : public testing::Test {
protected:
    // Declared first because board and index are initialized from host.office(), and members are
    // built in the order of declaration.
    MediaHost host;
    fs::path board = host.office() / "boards/default/media";
    fs::path index = host.office() / "index/media";
    // Every byte is alike, so a body comparison proves the length of a range; its position shows
    // in Content-Range.
    std::string video = std::string(1000, 'v');

    void SetUp() override {
        make_image(board / "images/a1b2c3d4e5.jpg", 2500, 1000);
        // Not a real JPEG: the text makes it plain from a reply's body whether the thumbnail or
        // the original was sent.
        write_file(board / "images/a1b2c3d4e5.board.jpg", "thumbnail bytes");
        make_image(board / "images/s000000001.png", 20, 10);
        write_file(board / "images/v000000001.svg", "<svg/>");
        write_file(board / "files/n000000001.md", "# notes");
        write_file(board / "files/d000000001.docx", "docx");
        // The same SVG also lies under images, so that one type can be seen with the headers of
        // both kinds.
        write_file(board / "files/v000000001.svg", "<svg/>");
        write_file(board / "files/b000000001", "bare");
        write_file(board / "videos/m000000001.mp4", video);
        write_file(index / "images/p000000001.png", "index photo");
    }
};

TEST_F(MediaServe, ThumbnailFirstUnlessTheOriginalIsAsked) {
    Reply r = host.get("/media/folders/default/images/a1b2c3d4e5");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "thumbnail bytes");
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.header("cache-control"), "max-age=86400");
    EXPECT_FALSE(r.has("content-disposition"));
    EXPECT_FALSE(r.has("x-content-type-options"));
    // The parameter counts by its presence, not its value: even original=0 asks for the stored
    // file.
    for (const char* q : {"?original=1", "?original=", "?original=0", "?name=x&original"}) {
        SCOPED_TRACE(q);
        Reply o = host.get(std::string("/media/folders/default/images/a1b2c3d4e5") + q);
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, read_file(board / "images/a1b2c3d4e5.jpg"));
    }
    // No thumbnail: the stored file.
    Reply s = host.get("/media/folders/default/images/s000000001");
    EXPECT_EQ(s.header("content-type"), "image/png");
    EXPECT_EQ(s.body, read_file(board / "images/s000000001.png"));
}

TEST_F(MediaServe, HeadersByKindAndName) {
    struct Case {
        std::string path;
        std::string type, disposition, nosniff, csp;
    };
    // This is what Reply::header returns for an absent header, so the table can demand absence as
    // well as a value.
    const std::string none = "(none)";
    // The name parameter affects only the disposition: the docx asked for as memo.pdf keeps its
    // own type. Markdown, text/markdown to media_content_type, goes out as text/plain. Without a
    // name, files still get a disposition but images and videos get none. The name %0A%0D is empty
    // once its control characters are gone, so it acts as if it had not been sent.
    const std::vector<Case> cases = {
        {"/media/folders/default/files/b000000001", "application/octet-stream", "attachment", "nosniff", none},
        {"/media/folders/default/files/n000000001", "text/plain; charset=utf-8", "inline", "nosniff", none},
        {"/media/folders/default/files/n000000001?name=Notes.md", "text/plain; charset=utf-8",
         "inline; filename*=UTF-8''Notes.md", "nosniff", none},
        {"/media/folders/default/files/d000000001?name=Plan%20B.docx",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "attachment; filename*=UTF-8''Plan%20B.docx", "nosniff", none},
        {"/media/folders/default/files/d000000001?name=M%C3%A4rz.docx",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "attachment; filename*=UTF-8''M%C3%A4rz.docx", "nosniff", none},
        {"/media/folders/default/files/d000000001?name=C:%5Cdocs%5Cmemo.pdf",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "attachment; filename*=UTF-8''memo.pdf", "nosniff", none},
        {"/media/folders/default/images/v000000001", "image/svg+xml", none, none, "sandbox"},
        {"/media/folders/default/images/v000000001?name=logo.svg", "image/svg+xml",
         "inline; filename*=UTF-8''logo.svg", none, "sandbox"},
        {"/media/folders/default/files/v000000001", "image/svg+xml", "attachment", "nosniff", "sandbox"},
        {"/media/folders/default/videos/m000000001?name=%0A%0D", "video/mp4", none, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = host.get(c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), c.type);
        EXPECT_EQ(r.header("content-disposition"), c.disposition);
        EXPECT_EQ(r.header("x-content-type-options"), c.nosniff);
        EXPECT_EQ(r.header("content-security-policy"), c.csp);
        EXPECT_EQ(r.header("cache-control"), "max-age=86400");
    }
    Reply n = host.get("/media/folders/default/files/n000000001?name=" + std::string(200, 'x'));
    EXPECT_EQ(n.header("content-disposition"), "inline; filename*=UTF-8''" + std::string(120, 'x'));

    // Index media must be revalidated on each use, unlike folder media, which a client may keep
    // for a day.
    Reply idx = host.get("/media/index/images/p000000001");
    EXPECT_EQ(idx.status, 200);
    EXPECT_EQ(idx.body, "index photo");
    EXPECT_EQ(idx.header("cache-control"), "no-cache");
}

TEST_F(MediaServe, RangesAndConditionsKeepTheMediaHeadersOnlyOnSuccess) {
    Reply part = host.get("/media/folders/default/videos/m000000001", "-H 'Range: bytes=0-99'");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, video.substr(0, 100));
    EXPECT_EQ(part.header("content-range"), "bytes 0-99/1000");
    EXPECT_EQ(part.header("content-type"), "video/mp4");
    EXPECT_EQ(part.header("cache-control"), "max-age=86400");

    // A suffix range counts from the end: the last 10 of 1000 bytes are 990 to 999.
    Reply tail = host.get("/media/folders/default/videos/m000000001", "-H 'Range: bytes=-10'");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, video.substr(990));

    // The range starts past the end. The error must not carry the media headers, or a client could
    // keep it for a day as if it were the video.
    Reply beyond = host.get("/media/folders/default/videos/m000000001", "-H 'Range: bytes=5000-'");
    EXPECT_EQ(beyond.status, 416);
    EXPECT_FALSE(beyond.has("cache-control"));
    EXPECT_NE(beyond.header("content-type"), "video/mp4");

    Reply whole = host.get("/media/folders/default/videos/m000000001");
    ASSERT_TRUE(whole.has("last-modified"));
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    // Sending back the server's own date means the file cannot be newer than the condition, so the
    // answer has to be 304.
    Reply same = host.get("/media/folders/default/videos/m000000001",
                          "-H 'If-Modified-Since: " + whole.header("last-modified") + "'");
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.header("cache-control"), "max-age=86400");
    EXPECT_EQ(same.body, "");

    // With -I curl sends HEAD: the length is that of the full file, yet no body follows.
    Reply head = host.get("/media/folders/default/videos/m000000001", "-I");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "1000");
    EXPECT_EQ(head.body, "");
}

TEST_F(MediaServe, RefusesBadPathsAndAnswersMissingItemsEmpty) {
    const std::string id_text = "Invalid URL: an id is 1 to 64 characters of [0-9a-z]";
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // Escaped slashes do not split the path: ..%2F..%2Foffice still reaches the route as one id
    // and then fails the character rule, hence 400 and not 404. Kinds are matched with their case.
    // A well-formed path to nothing gives 404 with an empty body, as for p000000001, which exists
    // under images but not under videos.
    const std::vector<Case> cases = {
        {"/media/folders/default/images/" + std::string(65, 'a'), 400, id_text},
        {"/media/folders/default/images/A1b2c3d4e5", 400, id_text},
        {"/media/folders/def-ault/images/a1b2c3d4e5", 400, id_text},
        {"/media/folders/default/Images/a1b2c3d4e5", 400,
         "Invalid URL: unknown variant `Images`, expected one of `images`, `videos`, `files`"},
        {"/media/index/image/p000000001", 400,
         "Invalid URL: unknown variant `image`, expected one of `images`, `videos`, `files`"},
        {"/media/folders/default/images/..%2F..%2Foffice", 400, id_text},
        {"/media/folders/%2E%2E/images/a1b2c3d4e5", 400, id_text},
        // A malformed escape is refused, never handed on as sent.
        {"/media/folders/default/images/a1b2%zz", 400, "Invalid URL: invalid percent-encoding in path parameter `id`"},
        {"/media/folders/ab%2/images/a1b2c3d4e5", 400,
         "Invalid URL: invalid percent-encoding in path parameter `folder_id`"},
        {"/media/index/images%/p000000001", 400, "Invalid URL: invalid percent-encoding in path parameter `kind`"},
        {"/media/folders/default/images/zzzzzzzzzz", 404, ""},
        {"/media/folders/nofolder/images/a1b2c3d4e5", 404, ""},
        {"/media/index/videos/p000000001", 404, ""},
        {"/media/folders/default/images/a1b2c3d4e5?name=a&name=b", 400,
         "Failed to deserialize query string: duplicate field `name`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = host.get(c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // An id of 64 characters is well formed (and here simply missing).
    EXPECT_EQ(host.get("/media/folders/default/images/" + std::string(64, 'a')).status, 404);
}

TEST_F(MediaServe, ServesWhatAnUploadStored) {
    // The source lies beside the office, not in it, so the server can only know the photo through
    // the upload.
    make_image(host.office().parent_path() / "up-src/photo.webp", 3000, 1500);
    Reply up = host.curl("-F 'file=@" + (host.office().parent_path() / "up-src/photo.webp").string() +
                         ";type=image/webp' " + host.url("/api/folders/k3v9x0a1bz/media"));
    // Removed before the assertion, which would leave the test early and the folder behind if the
    // upload failed.
    fs::remove_all(host.office().parent_path() / "up-src");
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string id = nlohmann::json::parse(up.body)["id"];
    Reply thumb = host.get("/media/folders/k3v9x0a1bz/images/" + id);
    EXPECT_EQ(thumb.header("content-type"), "image/jpeg");
    // JPEG data begins with FF D8 FF, so the WebP upload got a thumbnail in another format.
    EXPECT_EQ(thumb.body.substr(0, 3), "\xff\xd8\xff");
    Reply original = host.get("/media/folders/k3v9x0a1bz/images/" + id + "?original");
    EXPECT_EQ(original.header("content-type"), "image/webp");
    // A WebP file starts with "RIFF" and a four-byte size, which puts its own tag at offset 8.
    EXPECT_EQ(original.body.substr(8, 4), "WEBP");
}

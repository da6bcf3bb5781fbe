/*
 * Uploads media to a test host over its two routes, one for the index and one for a folder, and
 * then checks the office directory on disk against the reply. Uploads of real files go through
 * curl, while odd or broken requests are assembled by hand and sent raw. A successful reply
 * carries the id from which a test builds the path of the stored file and of its thumbnail.
 * Several tests end by listing the whole office, so anything they prepare has to stay outside it.
 */
#include "media_test_host.hpp"

#include <nlohmann/json.hpp>

#include <sys/mount.h>

using namespace media_test;
using nlohmann::json;

namespace {

class MediaUpload : public testing::Test {
protected:
    MediaHost host;
    // Initialised from host, so it must stay declared after it. The directory is a sibling of the
    // office and not a child, because tests expect the listing of the office to be empty. The
    // process id keeps two test processes that share the parent directory apart.
    fs::path fixtures = host.office().parent_path() / ("fixtures-" + std::to_string(::getpid()));

    void SetUp() override { fs::create_directories(fixtures); }
    // Runs after a failed ASSERT too, so the large images and the sparse file do not pile up.
    void TearDown() override { fs::remove_all(fixtures); }

    // Returns the path so that a test can hand it to curl and later compare the stored file with
    // it. The bytes travel as a std::string with their length, so image data with NUL bytes is
    // fine.
    fs::path fixture(const std::string& name, const std::string& bytes) {
        write_file(fixtures / name, bytes);
        return fixtures / name;
    }
};

}  // namespace

TEST_F(MediaUpload, StoresEveryKindWhereItBelongs) {
    make_image(fixtures / "Big Photo.JPG", 3000, 2000);
    make_image(fixtures / "small.png", 300, 200);
    struct Case {
        std::string route;  // "index" or a folder id
        std::string form;   // curl -F value after "file="
        std::string file_name, mime, kind;
        std::string stored_ext;
        // Pixel size expected of the .board.jpg file; nullopt means that no such file may exist.
        std::optional<std::pair<int, int>> thumbnail;
    };
    const std::string big = (fixtures / "Big Photo.JPG").string();
    const std::string small = (fixtures / "small.png").string();
    const std::string doc = fixture("Report.Final.DOCX", "PK docx bytes").string();
    const std::string clip = fixture("clip.mp4", std::string(5000, 'v')).string();
    const std::string svg = fixture("logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>").string();
    const std::string song = fixture("song.mp3", "ID3").string();
    // The kind follows the mime type, which is compared and returned in lower case, and the
    // extension comes from the file name, so song.mp3 sent as text/plain still ends in .mp3. A
    // folder scales 3000 x 2000 to a width of 2048, and 2000 * 2048 / 3000 = 1365.3 gives 1365;
    // the index scales to 640, and 426.7 gives 427, so heights round to the nearest pixel. The 300
    // x 200 image, the video and the SVG get no thumbnail.
    const std::vector<Case> cases = {
        {"default", "@" + big + ";type=image/jpeg", "Big Photo.JPG", "image/jpeg", "images", ".jpg",
         std::pair{2048, 1365}},
        {"index", "@" + big + ";type=image/jpeg", "Big Photo.JPG", "image/jpeg", "images", ".jpg",
         std::pair{640, 427}},
        {"k3v9x0a1bz", "@" + small + ";type=IMAGE/PNG", "small.png", "image/png", "images", ".png", std::nullopt},
        {"default", "@" + clip + ";type=video/mp4", "clip.mp4", "video/mp4", "videos", ".mp4", std::nullopt},
        {"default", "@" + svg + ";type=image/svg+xml", "logo.svg", "image/svg+xml", "images", ".svg", std::nullopt},
        {"default", "@" + doc + ";type=application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "Report.Final.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "files",
         ".docx", std::nullopt},
        {"index", "@" + song + ";type=audio/mpeg", "song.mp3", "audio/mpeg", "files", ".mp3", std::nullopt},
        {"default", "@" + song + ";type=text/plain; charset=utf-8", "song.mp3", "text/plain; charset=utf-8", "files",
         ".mp3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form + " to " + c.route);
        const std::string path = c.route == "index" ? "/api/index/media" : "/api/folders/" + c.route + "/media";
        // The single quotes keep the space in "Big Photo.JPG" and the semicolon before the type
        // inside one argument.
        Reply r = host.curl("-F 'file=" + c.form + "' " + host.url(path));
        // Fatal, because a refusal may be plain text and json::parse would throw on it.
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        json entry = json::parse(r.body);
        // The five are id, kind, fileName, mime and size, each checked below, so the count rules
        // out a further key.
        ASSERT_EQ(entry.size(), 5u);
        // The parsed object sorts its keys, so their order can be seen only in the raw text.
        EXPECT_EQ(r.body.substr(0, 7), "{\"id\":\"");  // keys in their order
        const std::string id = entry["id"];
        EXPECT_EQ(id.size(), 10u);
        EXPECT_EQ(entry["kind"], c.kind);
        EXPECT_EQ(entry["fileName"], c.file_name);
        EXPECT_EQ(entry["mime"], c.mime);
        const fs::path dir = (c.route == "index" ? host.office() / "index" / "media"
                                                 : host.office() / "boards" / c.route / "media") /
                             c.kind;
        // On disk the client's name survives only as the lower-case extension; the rest is the id
        // from the reply.
        const fs::path stored = dir / (id + c.stored_ext);
        ASSERT_TRUE(fs::exists(stored)) << stored;
        // Takes the path back out of the form value: in "@a.png;type=x" the semicolon is at 6, so
        // five characters from position 1 give "a.png".
        const std::string source = c.form.substr(1, c.form.find(';') - 1);
        EXPECT_EQ(entry["size"], fs::file_size(source));
        // The original is kept byte for byte, also when a thumbnail was made from it.
        EXPECT_EQ(read_file(stored), read_file(source));
        const fs::path thumb = dir / (id + ".board.jpg");
        if (c.thumbnail) {
            EXPECT_EQ(image_size(thumb), *c.thumbnail);
        } else {
            EXPECT_FALSE(fs::exists(thumb));
        }
    }
}

TEST_F(MediaUpload, FindsThePartNamedFile) {
    // A part before "file" is skipped; a part without a file name or type is
    // "upload", application/octet-stream, stored as the bare id under files.
    std::string body = multipart({{"Content-Disposition: form-data; name=\"meta\"", "{\"x\":1}"},
                                  {"Content-Disposition: form-data; name=\"file\"", "plain bytes"},
                                  {"Content-Disposition: form-data; name=\"later\"", "never read"}});
    Reply r = host.raw(post("/api/folders/default/media", body));
    ASSERT_EQ(r.status, 200) << r.body;
    json entry = json::parse(r.body);
    EXPECT_EQ(entry["fileName"], "upload");
    EXPECT_EQ(entry["mime"], "application/octet-stream");
    EXPECT_EQ(entry["kind"], "files");
    // "plain bytes" has 11 characters; the line break before the next boundary is not part of the
    // data.
    EXPECT_EQ(entry["size"], 11);
    EXPECT_EQ(read_file(host.office() / "boards/default/media/files" / std::string(entry["id"])), "plain bytes");

    // An empty file name stays empty.
    r = host.raw(post("/api/index/media",
                      multipart({{"Content-Disposition: form-data; name=\"file\"; filename=\"\"", "x"}})));
    ASSERT_EQ(r.status, 200) << r.body;
    // Differs from the case above: a missing file name becomes "upload", an empty one is returned
    // as it came.
    EXPECT_EQ(json::parse(r.body)["fileName"], "");
}

TEST_F(MediaUpload, RefusesWhatIsNotAnUpload) {
    // Valid in itself, so in the cases that reuse it only the path, the type or the declared
    // length is wrong.
    const std::string good = multipart({{"Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"", "a"}});
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string body;
    };
    // Writes the request head by hand around the valid body, which leaves the content type free to
    // choose and the length correct.
    auto with_type = [&](const std::string& path, const std::string& type) {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good;
    };
    const std::string boundary_text = "Invalid `boundary` for `multipart/form-data` request";
    // Bodies are compared in full, as boundary and escape errors are plain text and the others
    // JSON. The order of checks shows too: a bad folder id sent as text/plain gets the boundary
    // message, so the type is tested before the id. The part name must match exactly, so "File"
    // and "files" both count as missing. The NUL is appended as a char because a plain literal
    // would end there. In the last case the body is tiny, so the declared length alone brings the
    // 413.
    const std::vector<Case> cases = {
        {"json body", with_type("/api/index/media", "application/json"), 400, boundary_text},
        {"no boundary", with_type("/api/index/media", "multipart/form-data"), 400, boundary_text},
        {"bad folder id without multipart", with_type("/api/folders/Bad-Id/media", "text/plain"), 400,
         boundary_text},
        {"capital in folder id", post("/api/folders/Default/media", good), 400, "{\"error\":\"invalid_folder_id\"}"},
        {"hyphen in folder id", post("/api/folders/a-b/media", good), 400, "{\"error\":\"invalid_folder_id\"}"},
        {"65 characters", post("/api/folders/" + std::string(65, 'a') + "/media", good), 400,
         "{\"error\":\"invalid_folder_id\"}"},
        {"malformed escape in folder id", post("/api/folders/ab%4/media", good), 400,
         "Invalid URL: invalid percent-encoding in path parameter `folder_id`"},
        {"part named File", post("/api/index/media", multipart({{"Content-Disposition: form-data; name=\"File\"", "a"}})),
         400, "{\"error\":\"missing_file\"}"},
        {"part named files", post("/api/index/media", multipart({{"Content-Disposition: form-data; name=files", "a"}})),
         400, "{\"error\":\"missing_file\"}"},
        {"no parts", post("/api/index/media", "--b0undary--\r\n"), 400, "{\"error\":\"missing_file\"}"},
        {"NUL in the file name",
         post("/api/index/media",
              multipart({{std::string("Content-Disposition: form-data; name=\"file\"; filename=\"a") + '\0' + ".png\"", "a"}})),
         400, "{\"error\":\"missing_file\"}"},
        {"control character in the file name",
         post("/api/index/media",
              multipart({{"Content-Disposition: form-data; name=\"file\"; filename=\"a\x1b[31m.png\"", "a"}})),
         400, "{\"error\":\"missing_file\"}"},
        {"body cut before the file part", post("/api/index/media", "--b0undary\r\nContent-Dispo", "b0undary", 5000),
         400, "{\"error\":\"missing_file\"}"},
        {"declared length over the limit", post("/api/index/media", good, "b0undary", 104857601), 413,
         "{\"error\":\"too_large\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = host.raw(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // One listing after the loop covers all the refusals; it names files only.
    EXPECT_EQ(files_under(host.office()), std::vector<std::string>{});

    // 64 characters pass, and a case file that does not exist gets its directory.
    const std::string id64(64, 'z');
    Reply r = host.raw(post("/api/folders/" + id64 + "/media", good));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(files_under(host.office() / "boards" / id64 / "media" / "files").size(), 1u);
}

TEST_F(MediaUpload, HostileNamesStayInsideTheKindDirectory) {
    struct Case {
        std::string name, stored_ext;
    };
    // Only the last path component can give an extension, so "/abs/evil.png/.." yields none, and
    // "x.SH" is stored as .sh. The non-ASCII letter in the last name makes its extension drop out
    // altogether. The backslashes in the Windows path do not stop .pdf from being found.
    for (const auto& c : {Case{"../../etc/passwd", ""}, Case{"../../../x.SH", ".sh"}, Case{"/abs/evil.png/..", ""},
                          Case{"..", ""}, Case{"C:\\docs\\memo.pdf", ".pdf"}, Case{"x.p\xc3\xa4g", ""}}) {
        SCOPED_TRACE(c.name);
        std::string disp = "Content-Disposition: form-data; name=\"file\"; filename=\"" + c.name + "\"";
        // Sent as text/plain, so each of them belongs under files whatever its extension says.
        Reply r = host.raw(post("/api/folders/default/media", multipart({{disp + "\r\nContent-Type: text/plain", "z"}})));
        ASSERT_EQ(r.status, 200) << r.body;
        json entry = json::parse(r.body);
        // The name is data for the reply and comes back unchanged, dots and slashes included; only
        // the path on disk ignores it.
        EXPECT_EQ(entry["fileName"], c.name);
        const std::string id = entry["id"];
        EXPECT_TRUE(fs::exists(host.office() / "boards/default/media/files" / (id + c.stored_ext)));
    }
    // Nothing landed anywhere else in the office.
    for (const auto& f : files_under(host.office())) EXPECT_TRUE(f.starts_with("boards/default/media/files/")) << f;
}

TEST_F(MediaUpload, BrokenBodiesLeaveNoFileBehind) {
    // Headers of a file part up to the blank line. What follows is data, and no closing boundary
    // is added.
    const std::string head = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.bin\"\r\n\r\n";
    // Cut off in the middle of the data: the connection ends early.
    std::string cut = head + std::string(700000, 'c');
    // Declares 1000 bytes more than are sent, so the host is still waiting for data when the
    // connection ends.
    Reply r = host.raw(post("/api/folders/default/media", cut, "b0undary", cut.size() + 1000));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid_upload\"}");
    // The data ends without the closing boundary.
    r = host.raw(post("/api/folders/default/media", head + "no end"));
    EXPECT_EQ(r.body, "{\"error\":\"invalid_upload\"}");
    // The directory may stay; no file does.
    EXPECT_EQ(files_under(host.office()), std::vector<std::string>{});

    // The host keeps serving.
    r = host.raw(post("/api/folders/default/media", multipart({{"Content-Disposition: form-data; name=file", "ok"}})));
    EXPECT_EQ(r.status, 200);
}

// A chunked request declares no length, so the host can find the excess only by counting as it
// reads. The limit applies to the file's bytes: the first upload passes although the part headers
// and boundaries make its body longer than 104857600.
TEST_F(MediaUpload, ChunkedFileOfExactlyTheLimitIsStoredOneByteMoreIsNot) {
    const fs::path exact = fixtures / "exact.bin";
    {
        std::ofstream out(exact, std::ios::binary);
        // Seeking to the last position and writing one byte gives a file of 104857600 bytes
        // without writing the rest, which reads as zeros.
        out.seekp(104857600 - 1);
        out.put('e');
    }
    Reply r = host.curl("-H 'Transfer-Encoding: chunked' -F 'file=@" + exact.string() + "' " +
                        host.url("/api/folders/default/media"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["size"], 104857600);
    const std::string id = json::parse(r.body)["id"];
    EXPECT_EQ(fs::file_size(host.office() / "boards/default/media/files" / (id + ".bin")), 104857600u);
    // Clears the accepted upload away, so that the empty listing at the end speaks for the refused
    // one.
    fs::remove(host.office() / "boards/default/media/files" / (id + ".bin"));

    // Grows the same file by a single zero byte, which is enough to pass the limit.
    fs::resize_file(exact, 104857601);
    r = host.curl("-H 'Transfer-Encoding: chunked' -F 'file=@" + exact.string() + "' " +
                  host.url("/api/folders/default/media"));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "{\"error\":\"too_large\"}");
    EXPECT_EQ(files_under(host.office()), std::vector<std::string>{});
}

TEST_F(MediaUpload, AHostileImageGetsNoThumbnailAndTheHostKeepsServing) {
    // A JPEG frame header that claims 60000 x 60000 pixels in a tiny file.
    make_image(fixtures / "seed.jpg", 8, 8);
    std::string bomb = read_file(fixtures / "seed.jpg");
    // FF C0 starts the baseline frame header. Two bytes of marker, two of length and one of
    // precision come before the height and width, so these begin at offset 5. EA 60 is 234 * 256 +
    // 96 = 60000, written once for each.
    auto sof = bomb.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    bomb.replace(sof + 5, 4, "\xea\x60\xea\x60");
    const fs::path bomb_path = fixture("bomb.jpg", bomb);
    // A PNG that says it is a JPEG, and a photograph cut in half.
    make_image(fixtures / "real.png", 2500, 2500);
    const fs::path liar = fixture("liar.jpg", read_file(fixtures / "real.png"));
    make_image(fixtures / "whole.jpg", 3000, 2500);
    std::string whole = read_file(fixtures / "whole.jpg");
    // The first half keeps the header with the full 3000 x 2500 size, but the pixel data stops
    // early.
    const fs::path cut = fixture("cut.jpg", whole.substr(0, whole.size() / 2));
    for (const fs::path& p : {bomb_path, liar, cut}) {
        SCOPED_TRACE(p.filename().string());
        Reply r = host.curl("-F 'file=@" + p.string() + ";type=image/jpeg' " + host.url("/api/folders/default/media"));
        // A thumbnail that cannot be made does not refuse the upload; the original is still stored
        // in full and reported with its size.
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string id = json::parse(r.body)["id"];
        EXPECT_EQ(json::parse(r.body)["size"], fs::file_size(p));
        EXPECT_FALSE(fs::exists(host.office() / "boards/default/media/images" / (id + ".board.jpg")));
    }
    for (const auto& f : files_under(host.office())) EXPECT_EQ(f.find("board.jpg"), std::string::npos) << f;
    // The uncut photograph goes last, to show that the host still accepts an image after the three
    // bad ones.
    Reply r = host.curl("-F 'file=@" + (fixtures / "whole.jpg").string() + ";type=image/jpeg' " +
                        host.url("/api/folders/default/media"));
    EXPECT_EQ(r.status, 200);
}

TEST_F(MediaUpload, OrientationIsUprightInTheThumbnail) {
    // 4000 x 3000 stored pixels that ask to be turned a quarter: upright 3000 x 4000.
    make_image(fixtures / "portrait.jpg", 4000, 3000, 6);
    Reply r = host.curl("-F 'file=@" + (fixtures / "portrait.jpg").string() + ";type=image/jpeg' " +
                        host.url("/api/index/media"));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = json::parse(r.body)["id"];
    // The longer upright side, 4000, becomes 640, and 3000 * 640 / 4000 = 480. Without the turn
    // the result would be 640 x 480.
    EXPECT_EQ(image_size(host.office() / "index/media/images" / (id + ".board.jpg")), std::make_pair(480, 640));
}

TEST_F(MediaUpload, ANearlyFullVolumeRefusesEvenOneByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
    const fs::path small = fixtures / "small-volume";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "tmpfs not available";
    // A host for an office on that volume.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{small};
    // The route reads the free space of its own office: point a second host at it.
    MediaHost tiny;
    // The office path stays the same for the host, but as a link it now leads to the small volume.
    fs::remove_all(tiny.office());
    fs::create_directory_symlink(small, tiny.office());
    Reply r = tiny.raw(post("/api/index/media", multipart({{"Content-Disposition: form-data; name=file", "1"}})));
    // One byte would easily fit into the empty 4 MB volume, so the refusal comes from a margin
    // that must stay free and not from a failed write.
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.body, "{\"error\":\"insufficient_storage\"}");
    EXPECT_EQ(files_under(small), std::vector<std::string>{});
    // fs::remove deletes the link itself and not the directory it points to.
    fs::remove(tiny.office());
}

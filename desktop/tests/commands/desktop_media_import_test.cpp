// Media import and media copies over a real served office: the type and
// extension tables, the board-picture thresholds, the refusals (paths no
// dialog returned, devices, FIFOs, directories, a full disk) and the copies.
#include "app/commands.hpp"
#include "app/media_copy.hpp"
#include "app/media_import.hpp"
#include "served_office.hpp"

// The host's media tests make their pictures the same way.
#include "../../../host/tests/services/test_image.hpp"

#include "media/thumbnail.hpp"

#include <vips/vips.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace app_test;
using app_lib::PathGrantKind;
using test_image::make_image;
using json = nlohmann::json;

namespace {

// Errors end the listing instead of throwing, so a folder that does not exist gives the same empty
// list as an empty one. The tests for "nothing stored" rely on this, as a refused import need not
// have made the folder.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        out.push_back(it->path().filename().string());
    }
    // The order of a directory listing is unspecified.
    std::sort(out.begin(), out.end());
    return out;
}

// Serves an office before each test. Tests about the grants themselves call run_command directly,
// because run would renew the grant on each call.
struct Import : ServedOfficeFixture {
    void SetUp() override { serve(); }
    // The import of a file the dialog returned.
    std::expected<std::string, std::string> run(const std::string& command, const json& args) {
        // filePath must be a string here, or get throws before the command is reached.
        if (args.contains("filePath")) grant(args["filePath"].get<std::string>(), PathGrantKind::OpenFile);
        return app_lib::run_command(fixture.state, command, args.dump());
    }
};

}  // namespace

// Trailing slashes and single dots are passed over to reach the last real name. Where none is
// left, as for "/", an empty path or one ending in "..", the name is "upload". A byte that is not
// valid UTF-8 becomes the replacement character, ef bf bd.
TEST(ImportNames, LastOrdinaryComponent) {
    struct Case { std::string path, name; };
    for (const auto& c : std::vector<Case>{{"/a/b/Holiday.JPG", "Holiday.JPG"}, {"/a/b/", "b"}, {"/a/b/.", "b"},
                                           {"/a/b/./", "b"}, {"/a/..", "upload"}, {"/", "upload"}, {"", "upload"},
                                           {"rel/x.md", "x.md"}, {"/a/\xff.png", "\xef\xbf\xbd.png"}}) {
        EXPECT_EQ(app_lib::import_file_name(c.path), c.name) << c.path;
    }
    // These texts appear after "scope=" in the request log lines that the tests below compare.
    EXPECT_EQ(app_lib::ImportScope{"abc"}.describe(), "Folder(\"abc\")");
    EXPECT_EQ(app_lib::ImportScope{}.describe(), "Index");
    using K = app_lib::MediaImportError::Kind;
    // The two size errors have fixed texts; Read and Write append their detail.
    EXPECT_EQ((app_lib::MediaImportError{K::TooLarge, {}}.text()), "The file is larger than the host takes.");
    EXPECT_EQ((app_lib::MediaImportError{K::DiskFull, {}}.text()), "The host's disk is nearly full.");
    EXPECT_EQ((app_lib::MediaImportError{K::Read, "x"}.text()), "Cannot read the file: x");
    EXPECT_EQ((app_lib::MediaImportError{K::Write, "y"}.text()), "Cannot write the copy: y");
}

TEST_F(Import, KindsTypesAndStoredNames) {
    struct Case {
        std::string file, kind, mime, ext;  // ext: of the stored file, "" for the id alone
    };
    // Only the last extension counts and it is stored in lower case: data.tar.gz ends in .gz, and
    // clip.MOV in .mov. A leading dot starts a name, not an extension, so .profile is stored under
    // the bare id, as is an extension with dashes in it. Unknown types go to files as
    // application/octet-stream.
    const std::vector<Case> cases = {
        {"clip.MOV", "videos", "video/quicktime", ".mov"},
        {"report.pdf", "files", "application/pdf", ".pdf"},
        {"data.tar.gz", "files", "application/octet-stream", ".gz"},
        {".profile", "files", "application/octet-stream", ""},
        {"notes.md", "files", "text/markdown; charset=utf-8", ".md"},
        {"Sheet.XLSX", "files", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
        {"movie.mkv", "videos", "video/x-matroska", ".mkv"},
        {"logo.svg", "images", "image/svg+xml", ".svg"},
        {"noext", "files", "application/octet-stream", ""},
        {"weird.ext-with-dash", "files", "application/octet-stream", ""},
    };
    for (const auto& c : cases) {
        const fs::path src = tmp / "src" / c.file;
        // The content is plain text for each row, the picture and the videos included, so kind and
        // type can only come from the name. It also differs per file, which lets the stored copy
        // be matched to its source.
        write_file(src, "bytes of " + c.file);
        auto r = run("import_media", {{"folderId", "k3v9x0a1bz"}, {"filePath", src.string()}});
        ASSERT_TRUE(r) << c.file << ": " << r.error();
        auto j = json::parse(*r);
        // Looked up in the raw text, since the parsed object no longer shows the order of the
        // keys.
        EXPECT_EQ(r->substr(0, 7), "{\"id\":\"") << "keys in their order";
        EXPECT_NE(r->find("\",\"kind\":\"" + c.kind + "\",\"fileName\":"), std::string::npos) << *r;
        EXPECT_EQ(j["kind"], c.kind) << c.file;
        EXPECT_EQ(j["mime"], c.mime) << c.file;
        EXPECT_EQ(j["fileName"], c.file);
        EXPECT_EQ(j["size"], ("bytes of " + c.file).size());
        const std::string id = j["id"];
        EXPECT_EQ(id.size(), 10u);
        // The stored name is built from the new id and the extension; the original name lives on
        // only in fileName.
        const fs::path stored = office_dir / "boards" / "k3v9x0a1bz" / "media" / c.kind / (id + c.ext);
        EXPECT_EQ(read_file(stored), "bytes of " + c.file) << stored;
    }
    // An empty file, and the same file twice: two items.
    write_file(tmp / "empty.txt", "");
    auto a = run("import_index_media", {{"filePath", (tmp / "empty.txt").string()}});
    auto b = run("import_index_media", {{"filePath", (tmp / "empty.txt").string()}});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(json::parse(*a)["size"], 0);
    // Equal content is not merged: each import gets its own id and its own file, even with no
    // bytes in it.
    EXPECT_NE(json::parse(*a)["id"], json::parse(*b)["id"]);
    EXPECT_EQ(names_in(office_dir / "index" / "media" / "files").size(), 2u);
}

TEST_F(Import, BoardPictureThresholds) {
    struct Case {
        std::string command;
        int side;
        bool picture;
    };
    // Each pair sits on both sides of a limit: a case file's image gets a board picture from 2049
    // on, one in the index from 641 on. A side equal to the limit still gets none.
    for (const auto& c : std::vector<Case>{{"import_media", 2048, false}, {"import_media", 2049, true},
                                           {"import_index_media", 640, false}, {"import_index_media", 641, true}}) {
        const fs::path src = tmp / "pics" / ("Holiday" + std::to_string(c.side) + ".JPG");
        make_image(src, c.side, 8);
        json args = {{"filePath", src.string()}};
        // The index command takes no folder id.
        if (c.command == "import_media") args["folderId"] = "k3v9x0a1bz";
        auto r = run(c.command, args);
        ASSERT_TRUE(r) << r.error();
        auto j = json::parse(*r);
        EXPECT_EQ(j["kind"], "images");
        EXPECT_EQ(j["mime"], "image/jpeg");
        const fs::path dir = c.command == "import_media" ? office_dir / "boards/k3v9x0a1bz/media/images"
                                                         : office_dir / "index/media/images";
        const std::string id = j["id"];
        // The full image is stored whether or not a board picture is made, and .JPG becomes .jpg.
        EXPECT_TRUE(fs::exists(dir / (id + ".jpg")));
        EXPECT_EQ(fs::exists(dir / vantry_host::media::thumbnail_file_name(id)), c.picture)
            << c.command << " " << c.side;
    }
}

TEST_F(Import, RefusalsAndTheirLogLines) {
    ScopedLogCapture log;
    write_file(tmp / "ok.txt", "ok");
    ::mkfifo((tmp / "fifo").c_str(), 0600);
    fs::create_directories(tmp / "adir");
    const std::string missing = (tmp / "missing.png").string();
    struct Case {
        std::string label;
        json args;
        // False for the bad ids too: they must be refused for the id even though no dialog
        // returned the path, which puts the id check before the grant check.
        bool granted;
        std::string error;   // a prefix
        bool failure_line;  // "import_media failed ..." logged
    };
    // Ids with capitals, empty ids and ids of 65 characters are refused alike. The device and the
    // FIFO must be recognised without reading them, because /dev/zero has no end and a FIFO
    // without a writer would block. The directory is the one row that gets as far as a logged
    // failure.
    const std::vector<Case> cases = {
        {"capital id", {{"folderId", "ABC"}, {"filePath", (tmp / "ok.txt").string()}}, false, "No case file has that id.", false},
        {"empty id", {{"folderId", ""}, {"filePath", (tmp / "ok.txt").string()}}, false, "No case file has that id.", false},
        {"long id", {{"folderId", std::string(65, 'a')}, {"filePath", (tmp / "ok.txt").string()}}, false,
         "No case file has that id.", false},
        {"no dialog", {{"folderId", "abc"}, {"filePath", (tmp / "ok.txt").string()}}, false,
         "Cannot read the file: choose it in the file dialog", false},
        {"missing", {{"folderId", "abc"}, {"filePath", missing}}, true, "Cannot read the file: No such file or directory", false},
        {"empty path", {{"folderId", "abc"}, {"filePath", ""}}, true, "Cannot read the file: No such file or directory", false},
        {"device", {{"folderId", "abc"}, {"filePath", "/dev/zero"}}, true, "Cannot read the file: not a regular file", false},
        {"fifo", {{"folderId", "abc"}, {"filePath", (tmp / "fifo").string()}}, true, "Cannot read the file: not a regular file", false},
        {"directory", {{"folderId", "abc"}, {"filePath", (tmp / "adir").string()}}, true, "Cannot read the file: Is a directory", true},
    };
    for (const auto& c : cases) {
        // Empties the capture, so the counts below belong to this case alone.
        log.capture->take();
        if (c.granted) grant(c.args["filePath"].get<std::string>(), PathGrantKind::OpenFile);
        // Called directly so that the grant is given only where the row asks for it.
        auto r = app_lib::run_command(fixture.state, "import_media", c.args.dump());
        ASSERT_FALSE(r) << c.label;
        // rfind from position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.label << ": " << r.error();
        int requests = 0, failures = 0;
        for (const auto& l : log.capture->take()) {
            if (l.target != "app_lib") continue;
            // The scope is part of the prefix, so the line must also name the case file abc.
            if (l.message.starts_with("import_media request scope=Folder(\"abc\") file_path=")) ++requests;
            if (l.message.starts_with("import_media failed src=")) ++failures;
        }
        const bool bad_id = c.error == "No case file has that id.";
        // A bad id is refused before the request is logged. A path without a grant is refused
        // after it, so that attempt does leave a line.
        EXPECT_EQ(requests, bad_id ? 0 : 1) << c.label;
        EXPECT_EQ(failures, c.failure_line ? 1 : 0) << c.label;
        // A failed import spends the grant as well, so choosing a file once allows one attempt,
        // not one success.
        if (c.granted && !bad_id) {
            // The grant was used up: a second try is refused as not chosen.
            auto again = app_lib::run_command(fixture.state, "import_media", c.args.dump());
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), "Cannot read the file: choose it in the file dialog") << c.label;
        }
    }
    // Nothing stays behind in the case file's media.
    for (auto kind : {"images", "videos", "files"}) {
        // A folder that was never made passes too, as names_in returns an empty list for it.
        EXPECT_TRUE(names_in(office_dir / "boards/abc/media" / kind).empty()) << kind;
    }
    // Argument errors come first.
    auto r = app_lib::run_command(fixture.state, "import_media", R"({"filePath":"/x"})");
    ASSERT_FALSE(r);
    // The folder id is missed before the path is looked at, and no grant was needed to get this
    // answer.
    EXPECT_EQ(r.error(), "invalid args `folderId` for command `import_media`: command import_media missing required key folderId");
    r = app_lib::run_command(fixture.state, "import_index_media", R"({"filePath":5})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `filePath` for command `import_index_media`: invalid type: integer `5`, expected a string");
}

TEST(ImportWithoutHost, HostNotStartedAfterTheRequestLine) {
    TempDir tmp;
    StateFixture fixture;
    ScopedLogCapture log;
    write_file(tmp / "a.png", "x");
    // With the grant in place, the refusal can only be about the host.
    app_lib::path_grants().grant((tmp / "a.png").string(), PathGrantKind::OpenFile);
    auto r = app_lib::run_command(fixture.state, "import_index_media", json{{"filePath", (tmp / "a.png").string()}}.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The host has not started yet.");
    auto lines = log.capture->take();
    // Exactly one line: the request is logged before the host check, and no failure line follows
    // it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "import_media request scope=Index file_path=" + (tmp / "a.png").string());
    // Neither the malformed reference nor the ungranted destination is reported, so the host check
    // precedes both.
    r = app_lib::run_command(fixture.state, "save_media_copy", R"({"mediaPath":"nonsense","destination":"/x"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The host has not started yet.");
}

// The free space is measured first: through the probe, and on a real small
// tmpfs where this process may mount one.
TEST_F(Import, DiskNearlyFull) {
    ScopedLogCapture log;
    write_file(tmp / "big.bin", std::string(1000, 'b'));
    std::vector<std::pair<std::string, std::uint64_t>> asked;
    // The probe is given a path and a number of bytes; returning false reports too little room. It
    // holds a reference to asked, so it must not outlive this test.
    app_lib::set_free_space_probe([&](const fs::path& p, std::uint64_t n) {
        asked.emplace_back(p.string(), n);
        return false;
    });
    grant(tmp / "big.bin", PathGrantKind::OpenFile);
    auto r = app_lib::run_command(fixture.state, "import_index_media", json{{"filePath", (tmp / "big.bin").string()}}.dump());
    // Cleared before the first assertion that can leave the test early. Otherwise a failure would
    // leave the probe set for later tests, with a reference to a vector that is gone.
    app_lib::set_free_space_probe({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The host's disk is nearly full.");
    ASSERT_EQ(asked.size(), 1u);
    // The space is asked for once, on the office folder and not on the source's, with the plain
    // size of the file.
    EXPECT_EQ(asked[0].first, office_dir.string());
    EXPECT_EQ(asked[0].second, 1000u);
    EXPECT_TRUE(names_in(office_dir / "index/media/files").empty());
    bool failure_line = false;
    for (const auto& l : log.capture->take()) {
        // The line says import_media although the index command was called; both commands share
        // this text.
        failure_line |= l.message == "import_media failed src=" + (tmp / "big.bin").string() +
                                         " err=The host's disk is nearly full.";
    }
    EXPECT_TRUE(failure_line);
}

TEST(ImportOnTmpfs, SmallVolumeIsNearlyFull) {
    TempDir tmp;
    fs::create_directories(tmp / "mnt");
    // Mounting needs privileges that a test process often lacks, so a failure skips the test
    // instead of failing it.
    if (::mount("tmpfs", (tmp / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "SKIPPED: cannot mount a tmpfs here (" << std::strerror(errno) << "); the probe test covers it";
    }
    // Declared after tmp and so destroyed before it: the volume is detached before the temporary
    // folder is removed. MNT_DETACH lets this work even if something still holds a file open
    // there.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{tmp / "mnt"};
    {
        StateFixture fixture;
        // Only the office lies on the small volume; the web folder and the source file stay
        // outside it.
        auto opened = vantry_host::office::open_office_dir(tmp / "mnt" / "office", "Small");
        ASSERT_TRUE(opened);
        fs::create_directories(tmp / "web");
        auto served = vantry_host::host::start_host_blocking(tmp / "web", *fixture.state.host, *opened, 0, 0, false);
        ASSERT_TRUE(served) << served.error().text();
        write_file(tmp / "one.txt", "1");
        app_lib::path_grants().grant((tmp / "one.txt").string(), PathGrantKind::OpenFile);
        auto r = app_lib::run_command(fixture.state, "import_index_media", json{{"filePath", (tmp / "one.txt").string()}}.dump());
        // Stopped before the result is checked, because a failing ASSERT would return and leave
        // the host running.
        vantry_host::host::stop_host_blocking(*fixture.state.host);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "The host's disk is nearly full.");
    }
}

// ---------------------------------------------------------------- copies

TEST_F(Import, SaveCopiesTheStoredFileNeverTheBoardPicture) {
    const fs::path src = tmp / "Big.png";
    // 2100 is above the 2048 limit for case files, so a board picture exists next to the original
    // and a copy could pick the wrong one. The assertion on .board.jpg below makes sure of that.
    make_image(src, 2100, 10);
    auto r = run("import_media", {{"folderId", "k3v9x0a1bz"}, {"filePath", src.string()}});
    ASSERT_TRUE(r) << r.error();
    const std::string id = json::parse(*r)["id"];
    ASSERT_TRUE(fs::exists(office_dir / "boards/k3v9x0a1bz/media/images" / (id + ".board.jpg")));
    // The reference ends in the bare id, without the extension of the stored file.
    const std::string ref = "/media/folders/k3v9x0a1bz/images/" + id;

    // A query or a fragment does not change which file is meant; all three forms must give the
    // original.
    for (const std::string& suffix : {std::string(), std::string("?original=1"), std::string("#frag")}) {
        // The length of the suffix keeps the names apart: copy0.png, copy11.png and copy5.png.
        const fs::path dest = tmp / "out" / ("copy" + std::to_string(suffix.size()) + ".png");
        fs::create_directories(dest.parent_path());
        write_file(dest, "old content");  // overwritten
        grant(dest, PathGrantKind::SaveFile);
        auto saved = app_lib::run_command(fixture.state, "save_media_copy",
                                          json{{"mediaPath", ref + suffix}, {"destination", dest.string()}}.dump());
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, "null");
        // Compared byte for byte with the source, so a re-encoded picture would fail.
        EXPECT_EQ(read_file(dest), read_file(src)) << suffix;
    }

    struct Case { std::string ref, error; };
    const fs::path dest = tmp / "out" / "x.png";
    // The first four are refused for their form: index media, an unknown kind, an id in capitals,
    // and a full URL instead of a path. The last two are well formed but name an item or a case
    // file that is not there, which gives the other message.
    for (const auto& c : std::vector<Case>{
             {"/media/index/images/" + id, "Not a board's file."},
             {"/media/folders/k3v9x0a1bz/pictures/" + id, "Not a board's file."},
             {"/media/folders/k3v9x0a1bz/images/ABC", "Not a board's file."},
             {"http://127.0.0.1:3883/media/folders/k3v9x0a1bz/images/" + id, "Not a board's file."},
             {"/media/folders/k3v9x0a1bz/images/zzzzzzzzzz", "The host no longer has this file."},
             {"/media/folders/gone000000/images/" + id, "The host no longer has this file."},
         }) {
        // Granted for each row, so that the error can only come from the reference.
        grant(dest, PathGrantKind::SaveFile);
        auto e = app_lib::run_command(fixture.state, "save_media_copy", json{{"mediaPath", c.ref}, {"destination", dest.string()}}.dump());
        ASSERT_FALSE(e) << c.ref;
        EXPECT_EQ(e.error(), c.error) << c.ref;
    }
    // Only to a file the save dialog returned, once.
    const fs::path chosen = tmp / "out" / "chosen.png";
    // The grants given in the loop name x.png, so none of them can cover chosen.png.
    auto e = app_lib::run_command(fixture.state, "save_media_copy", json{{"mediaPath", ref}, {"destination", chosen.string()}}.dump());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "Cannot write " + chosen.string() + ": choose the file in the save dialog");
    EXPECT_FALSE(fs::exists(chosen));
    // Into a directory that does not exist: the system's text.
    const fs::path nowhere = tmp / "no" / "such" / "x.png";
    // The grant allows the path but does not create its folders; the copy fails with the system's
    // own message.
    grant(nowhere, PathGrantKind::SaveFile);
    e = app_lib::run_command(fixture.state, "save_media_copy", json{{"mediaPath", ref}, {"destination", nowhere.string()}}.dump());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "Cannot write " + nowhere.string() + ": No such file or directory");
}

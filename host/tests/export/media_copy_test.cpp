/*
 * Checks how media files get from a board's folder into the export: which references count as
 * board media, which stored file belongs to an id, and how the tree is copied. The file tests work
 * on real files in a temporary directory, because links, pipes and permission bits matter to the
 * result. Lookup and copy must agree on names: both lower the extension, so a link written from
 * the one finds the file written by the other.
 */
#include <gtest/gtest.h>

#include "export/media.hpp"
#include "test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

using namespace vantry_host::backup;
using namespace export_test;

TEST(LowerExtension, LowersOnlyTheLastExtension) {
    // A leading dot does not start an extension, so ".Hidden" stays as it is. Only ASCII letters
    // are lowered: "B1Ç" becomes "b1Ç".
    const std::pair<std::string, std::string> cases[] = {
        {"abc123.JPG", "abc123.jpg"}, {"Report.Final.DOCX", "Report.Final.docx"}, {"README", "README"},
        {".Hidden", ".Hidden"},       {"name.", "name."},                         {"a.B1Ç", "a.b1Ç"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(lower_extension(in), want) << in;
}

TEST(ParseMediaRef, AcceptsOnlyBoardMediaPaths) {
    const auto ok = parse_media_ref("/media/folders/a1b2/images/c3d4");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->folder_id, "a1b2");
    EXPECT_EQ(ok->kind, vantry_host::office::MediaKind::Images);
    EXPECT_EQ(ok->media_id, "c3d4");
    // What follows "?" or "#" is not judged, so slashes and "é" may stand there. An id may have up
    // to 64 characters. The vector type is spelled out because the list mixes literals and
    // std::string values.
    for (const std::string& good : std::vector<std::string>{"/media/folders/a1b2/images/c3d4?name=photo.png", "/media/folders/a1b2/files/c3d4#x",
                                   "/media/folders/a1b2/videos/c3d4?p=/a/b", "/media/folders/" + std::string(64, 'a') +
                                                                                "/files/" + std::string(64, '9'),
                                   "/media/folders/a/images/b?é"}) {
        EXPECT_TRUE(parse_media_ref(good)) << good;
    }
    // The path must match as a whole and by case: a trailing slash, an extra piece, a capital or a
    // 65th character rejects it. Refusing ".." as a folder id keeps a reference from climbing out
    // of the media tree.
    for (const std::string& bad : std::vector<std::string>
         {"/media/folders/a1b2/images/c3d4/", "/media/folders/a1b2/images/c3d4/extra", "/media/folders/a1b2/images",
          "/media/folders/a1b2/images/", "/media/folders//images/c3d4", "/media/folders/a1b2/Images/c3d4",
          "/media/folders/a1b2/image/c3d4", "/media/folders/A1b2/images/c3d4", "?/media/folders/a/images/b",
          "/media/folders/", "/media/index/images/c3d4", "http://h/media/folders/a/images/b",
          "/media/folders/" + std::string(65, 'a') + "/files/x", "/media/folders/a/files/" + std::string(65, 'b'),
          "/media/folders/é/images/b", "/media/folders/../images/b", ""}) {
        EXPECT_FALSE(parse_media_ref(bad)) << bad;
    }
}

TEST(StoredMediaName, FindsTheStoredFileUnderItsExportName) {
    TempDir dir;
    const fs::path images = dir / "images";
    write_file(images / "abc123.JPG", "jpeg");
    // Shares the start of its name with the real item, so a lookup by prefix alone could return
    // either, depending on directory order.
    write_file(images / "abc123.board.jpg", "thumb");
    write_file(images / "only.board.jpg", "thumb");
    write_file(images / "plain", "bytes");
    write_file(images / "bad.\xFF", "bytes");
    EXPECT_EQ(stored_media_name(images, "abc123"), "abc123.jpg");
    EXPECT_EQ(stored_media_name(images, "plain"), "plain");
    EXPECT_EQ(stored_media_name(images, "only"), std::nullopt);  // the thumbnail is never the item
    EXPECT_EQ(stored_media_name(images, "missing"), std::nullopt);
    EXPECT_EQ(stored_media_name(images, "bad"), std::nullopt);  // not UTF-8
    // A directory that does not exist reads as "no such item", not as an error.
    EXPECT_EQ(stored_media_name(dir / "nothing", "abc123"), std::nullopt);
}

TEST(CopyMediaTree, CopiesFlatWithExportNames) {
    TempDir dir;
    const fs::path src = dir / "media";
    write_file(src / "images" / "abc.JPG", "A");
    write_file(src / "images" / "abc.board.jpg", "T");
    write_file(src / "files" / "def.pdf", "D");
    // Files are taken from any depth but land side by side in the target, without their
    // subdirectories.
    write_file(src / "files" / "deeper" / "more" / "g.TXT", "G");
    write_file(src / "videos" / "same.mp4", "first");
    write_file(src / "files" / "same.mp4", "second");
    ::chmod((src / "files" / "def.pdf").c_str(), 0640);
    // Neither this link nor the pipe made next may appear in the output. Opening a pipe to read
    // would block until someone writes to it, so file types must be checked before opening.
    fs::create_symlink(src / "files" / "def.pdf", src / "files" / "link.pdf");
    ::mkfifo((src / "files" / "pipe").c_str(), 0600);

    const fs::path out = dir / "export" / "media";
    // The target may hold an earlier export: files with other names stay, and files with the same
    // name are overwritten.
    write_file(out / "old.txt", "stays");
    write_file(out / "def.pdf", "replaced");
    ::chmod((out / "def.pdf").c_str(), 0600);
    ASSERT_TRUE(copy_media_tree(src, out).has_value());
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"abc.board.jpg", "abc.jpg", "def.pdf", "g.txt", "old.txt",
                                                       "same.mp4"}));
    EXPECT_EQ(read_file(out / "abc.jpg"), "A");
    EXPECT_EQ(read_file(out / "def.pdf"), "D");
    EXPECT_EQ(read_file(out / "old.txt"), "stays");
    struct stat st {};
    ASSERT_EQ(::stat((out / "def.pdf").c_str(), &st), 0);
    // The old target had 0600, so this shows that the mode is carried over when a file is
    // replaced, not only when it is created.
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the source's permission bits
    // Two sources share this name and one overwrites the other. Directory order is not fixed, so
    // either content is right, but never a mix.
    const std::string same = read_file(out / "same.mp4");
    EXPECT_TRUE(same == "first" || same == "second");
}

TEST(CopyMediaTree, MissingEmptyAndLinkedSources) {
    TempDir dir;
    // A missing source is a success that creates nothing, whereas the empty one below still
    // creates its target directory.
    EXPECT_TRUE(copy_media_tree(dir / "none", dir / "out1").has_value());
    EXPECT_FALSE(fs::exists(dir / "out1"));

    fs::create_directories(dir / "empty");
    EXPECT_TRUE(copy_media_tree(dir / "empty", dir / "out2").has_value());
    EXPECT_TRUE(fs::is_directory(dir / "out2"));
    EXPECT_TRUE(names_in(dir / "out2").empty());

    write_file(dir / "real" / "images" / "x.png", "P");
    // A link given as the source itself is followed, unlike the links found inside a tree.
    fs::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_TRUE(copy_media_tree(dir / "linked", dir / "out3").has_value());
    EXPECT_EQ(names_in(dir / "out3"), std::vector<std::string>{"x.png"});
}

TEST(CopyMediaTree, Failures) {
    TempDir dir;
    write_file(dir / "src" / "images" / "x.png", "P");
    write_file(dir / "blocker", "a file where a directory must go");
    auto r = copy_media_tree(dir / "src", dir / "blocker" / "media");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to create media dir: ")) << r.error();
    EXPECT_FALSE(fs::exists(dir / "blocker" / "media"));

    // Root reads files whatever their mode, so the unreadable source would copy without error.
    if (::geteuid() != 0) {
        ::chmod((dir / "src" / "images" / "x.png").c_str(), 0);
        r = copy_media_tree(dir / "src", dir / "out");
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("Failed to copy media file: ")) << r.error();
    }
    // A target that cannot be written (a directory of that name) ends the copy.
    fs::create_directories(dir / "out2" / "x.png");
    ::chmod((dir / "src" / "images" / "x.png").c_str(), 0644);
    // The source is readable again by now, so this failure can come only from the directory that
    // occupies the target's name.
    r = copy_media_tree(dir / "src", dir / "out2");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to copy media file: ")) << r.error();
}

TEST(WriteExportFile, ReplacesWholeFiles) {
    TempDir dir;
    const fs::path p = dir / "x.md";
    // The old text is longer than the new one, so a write that did not truncate would leave its
    // tail behind.
    write_file(p, "a much longer old text");
    ASSERT_TRUE(write_export_file(p, "new").has_value());
    EXPECT_EQ(read_file(p), "new");
    // Missing parent directories are not created, and the error lets a caller tell this case from
    // other failures.
    const auto r = write_export_file(dir / "no" / "such" / "x.md", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_not_found());
}

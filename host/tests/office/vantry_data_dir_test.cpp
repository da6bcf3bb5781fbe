/*
 * Checks that the per-user data directory is derived from HOME or the password database, and that
 * the offices.json in it becomes a register, or no register when the file is missing or damaged.
 * Tests that look the directory up set HOME through a guard, while the others hand
 * read_office_register a temporary directory and so don't depend on the environment. The lookup
 * shows a bad file only as an absent register; the reasons for a refusal are checked on
 * parse_office_register, which takes the text directly.
 */
#include "office/vantry_data_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "office_test_util.hpp"

namespace {

using namespace vantry_host::office;
using office_test::slurp;
using office_test::spit;
using office_test::TempDir;
namespace fs = std::filesystem;

// Sets or clears HOME for one test and restores it afterwards.
class HomeEnv {
public:
    // The environment belongs to the whole process, so a guard has to live across every lookup
    // that should see its value. A null value unsets HOME, while "" leaves it set but empty.
    explicit HomeEnv(const char* value) {
        // Copied into a string before HOME is changed, since setenv and unsetenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv("HOME")) saved_ = old;
        if (value) {
            ::setenv("HOME", value, 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~HomeEnv() {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    // Empty when HOME was not set at all, which the destructor must tell apart from a HOME set to
    // "".
    std::optional<std::string> saved_;
};

// Works out the expected fallback independently of the code under test. It is nullopt when the
// user id has no entry or an empty directory, and home_dir is then expected to have no value
// either.
std::optional<fs::path> passwd_home() {
    struct passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_dir || !*pw->pw_dir) return std::nullopt;
    return fs::path(pw->pw_dir);
}

// Compared byte for byte after reads, and cut short by other tests to get damaged input.
const std::string kRegister =
    "{\"version\":1,\"lastOpenedId\":\"abc123defg\",\"offices\":["
    "{\"id\":\"abc123defg\",\"path\":\"/Users/ana/Office\",\"lastOpenedAt\":1700000000000},"
    "{\"id\":\"zzz\",\"path\":\"/Volumes/usb/Other\",\"lastOpenedAt\":5}]}";

TEST(DesktopDataDir, UnderHomeOrThePasswordDatabase) {
    {
        HomeEnv env("/home/ana");
        EXPECT_EQ(home_dir(), fs::path("/home/ana"));
        EXPECT_EQ(desktop_data_dir(), fs::path("/home/ana/Library/Application Support/it.vtry.desktop"));
    }
    // An empty HOME must count as unset. The cast gives both elements the type const char*; with a
    // bare nullptr the list would have no common element type to deduce.
    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        HomeEnv env(value);
        EXPECT_EQ(home_dir(), passwd_home());
        if (auto home = passwd_home()) {
            EXPECT_EQ(desktop_data_dir(), *home / "Library/Application Support/it.vtry.desktop");
        }
    }
}

TEST(DesktopRegister, ReadsTheRegisterOfTheAccount) {
    TempDir home;
    auto data = home / "Library/Application Support/it.vtry.desktop";
    fs::create_directories(data);
    spit(data / "offices.json", kRegister);
    // Declared after the temporary directory, so HOME is restored before that directory is
    // removed.
    HomeEnv env(home.path().c_str());

    auto lookup = read_desktop_register(std::nullopt);
    EXPECT_FALSE(lookup.given_office);
    EXPECT_EQ(lookup.data_dir, data);
    ASSERT_TRUE(lookup.office_register);
    EXPECT_EQ(lookup.office_register->version, 1u);
    EXPECT_EQ(lookup.office_register->last_opened_id, "abc123defg");
    ASSERT_EQ(lookup.office_register->offices.size(), 2u);
    EXPECT_EQ(lookup.office_register->offices[0],
              (OfficeEntry{"abc123defg", "/Users/ana/Office", 1700000000000}));
    EXPECT_EQ(lookup.office_register->offices[1].path, fs::path("/Volumes/usb/Other"));

    // A given office: the data directory is still found, the file not read.
    auto given = read_desktop_register(fs::path("/srv/office"));
    EXPECT_EQ(given.given_office, fs::path("/srv/office"));
    EXPECT_EQ(given.data_dir, data);
    EXPECT_FALSE(given.office_register);
    EXPECT_EQ(slurp(data / "offices.json"), kRegister);  // never written
}

TEST(DesktopRegister, MissingFileOrNoDataDirGivesNoRegister) {
    TempDir data;
    auto lookup = read_office_register(std::nullopt, data.path());
    EXPECT_EQ(lookup.data_dir, data.path());
    EXPECT_FALSE(lookup.office_register);

    auto none = read_office_register(std::nullopt, std::nullopt);
    EXPECT_FALSE(none.data_dir);
    EXPECT_FALSE(none.office_register);

    // A directory in the file's place fails to read even for root, whom permission bits would not
    // stop.
    fs::create_directory(data / "offices.json");  // unreadable as a file
    EXPECT_FALSE(read_office_register(std::nullopt, data.path()).office_register);
}

TEST(DesktopRegister, ParseTable) {
    const std::string entry = "{\"id\":\"a\",\"path\":\"/p\",\"lastOpenedAt\":1}";
    // The defaults serve the refused rows, whose last three fields are never compared.
    struct Case {
        std::string text;
        bool ok;
        std::optional<std::string> last = std::nullopt;
        std::size_t entries = 0;
        std::uint32_t version = 1;
    };
    // Accepted rows cover free key order, unknown keys, a last id that no entry has, and arrays in
    // place of objects, whose values come in the order version, last id, offices and id, path,
    // time. Both entry forms may share one list. Among the refused rows, 4294967296 is 2^32, one
    // more than the 32-bit version can hold, and 1.0 is refused although it is whole.
    for (const auto& c : std::vector<Case>{
             {"{\"version\":1,\"lastOpenedId\":null,\"offices\":[" + entry + "]}", true, std::nullopt, 1},
             {"{\"offices\":[],\"version\":1}", true, std::nullopt, 0},
             {"{\"version\":7,\"lastOpenedId\":\"nobody\",\"offices\":[]}", true, "nobody", 0, 7},
             {" {\"version\":1,\"offices\":[{\"name\":\"x\",\"lastOpenedAt\":1,\"path\":\"/p\",\"id\":\"a\"}],"
              "\"window\":{\"w\":[1,2,{}]}} \n",
              true, std::nullopt, 1},
             {"[1,null,[[\"a\",\"/p\",1]," + entry + "]]", true, std::nullopt, 2},
             {"[1,\"a\",[]]", true, "a", 0},
             {"{\"lastOpenedId\":null,\"offices\":[]}", false},       // no version
             {"{\"version\":1}", false},                              // no offices
             {"{\"version\":1,\"offices\":[" + entry + ",{\"id\":\"b\",\"path\":\"/q\"}]}", false},
             {"{\"version\":1,\"offices\":[[\"a\",\"/p\"]]}", false},  // array entry of two values
             {"{\"version\":1,\"version\":1,\"offices\":[]}", false},
             {"{\"version\":1,\"offices\":[{\"id\":\"a\",\"id\":\"a\",\"path\":\"/p\",\"lastOpenedAt\":1}]}", false},
             {"{\"version\":-1,\"offices\":[]}", false},
             {"{\"version\":4294967296,\"offices\":[]}", false},
             {"{\"version\":1.0,\"offices\":[]}", false},
             {"{\"version\":null,\"offices\":[]}", false},
             {"{\"version\":\"1\",\"offices\":[]}", false},
             {"{\"version\":1,\"offices\":[{\"id\":\"a\",\"path\":\"/p\",\"lastOpenedAt\":-5}]}", false},
             {"{\"version\":1,\"offices\":[{\"id\":\"a\",\"path\":7,\"lastOpenedAt\":5}]}", false},
             {"{\"version\":1,\"offices\":{}}", false},
             {"{\"version\":1,\"lastOpenedId\":5,\"offices\":[]}", false},
             {"[1,[]]", false},  // array form needs all three
             {"{\"version\":1,\"offices\":[]} x", false},
             {"", false},
             {kRegister.substr(0, kRegister.size() / 2), false},
         }) {
        auto r = parse_office_register(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : ": " + r.error().text());
        if (r && c.ok) {
            EXPECT_EQ(r->last_opened_id, c.last) << c.text;
            EXPECT_EQ(r->offices.size(), c.entries) << c.text;
            EXPECT_EQ(r->version, c.version) << c.text;
        }
    }
}

TEST(DesktopRegister, TypeErrorsNameTheRecords) {
    auto top = parse_office_register("\"x\"");
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().message, "invalid type: string, expected struct OfficeRegister");
    // The expected text names the innermost record being read, so a bad element of the list is
    // reported against OfficeEntry, not OfficeRegister.
    auto entry = parse_office_register("{\"version\":1,\"offices\":[true]}");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message, "invalid type: boolean `true`, expected struct OfficeEntry");
}

TEST(DesktopRegister, DamagedFileReadsAsNoRegisterAndIsLeftAlone) {
    TempDir data;
    // In turn: an empty file; the first 40 bytes, which end just after the quoted last id; 2^20
    // open brackets, which would exhaust the stack of a parser that recursed without a limit; and
    // a whole register behind a UTF-8 byte order mark.
    for (std::string damaged : {std::string(), kRegister.substr(0, 40), std::string(1 << 20, '['),
                                std::string("\xEF\xBB\xBF") + kRegister}) {
        spit(data / "offices.json", damaged);
        auto lookup = read_office_register(std::nullopt, data.path());
        EXPECT_EQ(lookup.data_dir, data.path());
        EXPECT_FALSE(lookup.office_register);
        EXPECT_EQ(slurp(data / "offices.json"), damaged);
    }
}

TEST(DesktopRegister, OfficeEntriesReaderOnItsOwn) {
    vantry_host::json::JsonReader r("[[\"a\",\"/p\",1],{\"lastOpenedAt\":2,\"path\":\"/q\",\"id\":\"b\",\"x\":null}]");
    auto entries = read_office_entries(r);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1], (OfficeEntry{"b", "/q", 2}));
    // Confirms that reading the entries left the reader just past the closing bracket, with
    // nothing unread.
    EXPECT_TRUE(r.finish());
}

}  // namespace

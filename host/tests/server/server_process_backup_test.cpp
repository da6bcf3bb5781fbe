// Scheduled backups of a served office, run as a process.
#include "server_process_util.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>

using namespace vantry_server::test;
namespace fs = std::filesystem;

namespace {

// Directory order is unspecified, so the names are sorted. The stamps in them run from year to
// second, so sorting by name is also sorting by time.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Must come after the directory's contents are made, since adding an entry sets its modification
// time to now again.
void age(const fs::path& p, std::chrono::hours by) {
    auto t = std::chrono::system_clock::now() - by;
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    timeval tv[2] = {{s, 0}, {s, 0}};
    ::utimes(p.c_str(), tv);
}

}  // namespace

TEST(ServerProcessBackup, KeepsTheLastNAndSweepsPartialLeftovers) {
    auto root = fresh_dir("backup");
    auto web = make_web_root(root / "web");
    auto office = root / "office";
    auto backups = root / "backups";
    for (auto s : {"20240101T000000Z", "20240102T000000Z", "20240103T000000Z"}) {
        fs::create_directories(backups / (std::string("vantry-backup-") + s) / "Office");
        age(backups / (std::string("vantry-backup-") + s), std::chrono::hours(48));
    }
    // The partial leftover keeps its fresh time while the incomplete one is aged by two days; both
    // have to be gone at the end.
    fs::create_directories(backups / "vantry-backup-20240104T000000Z.partial" / "Office");
    fs::create_directories(backups / "vantry-backup-20240105T000000Z.incomplete");
    age(backups / "vantry-backup-20240105T000000Z.incomplete", std::chrono::hours(48));

    // Port 0 lets the system pick free ports, so parallel runs do not collide. The interval 1h is
    // reported as 3600 s in the log below.
    Process p(server_program(),
              {"serve", "--office", office.string(), "--create", "--web-root", web.string(), "--http-port", "0",
               "--ws-port", "0", "--no-mdns", "--backup-dir", backups.string(), "--backup-every", "1h",
               "--backup-keep", "2", "--backup-format", "json"});
    // The signal may be sent only after this line appears, or the server could stop before its
    // first backup is done.
    ASSERT_TRUE(p.wait_stderr("Backed up ")) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    // Taken after the exit, so that lines logged later than the backup message are included.
    auto err = p.err();
    EXPECT_NE(err.find("Backing up every 3600 s into " + backups.string() + ", keeping 2"), std::string::npos) << err;
    EXPECT_NE(err.find("Removed the backup " + (backups / "vantry-backup-20240104T000000Z.partial").string()),
              std::string::npos)
        << err;

    auto left = names(backups);
    // Three old backups and the new one make four, and keeping 2 removes those of 1 and 2 January.
    // The leftovers must not take up one of the two places.
    ASSERT_EQ(left.size(), 2u) << err;
    EXPECT_EQ(left[0], "vantry-backup-20240103T000000Z");
    EXPECT_TRUE(left[1].starts_with("vantry-backup-2")) << left[1];
    // The new stamp is not known in advance, so its length is compared; a leftover ending such as
    // .partial would make the name longer.
    EXPECT_EQ(left[1].size(), std::string("vantry-backup-20240103T000000Z").size()) << left[1];
    // The new backup holds the office's directory with the index.
    auto inner = backups / left[1] / "Office";
    EXPECT_TRUE(fs::is_directory(inner)) << err;
    EXPECT_NE(err.find("Backed up 1 case files and the index to " + inner.string()), std::string::npos) << err;
    fs::remove_all(root);
}

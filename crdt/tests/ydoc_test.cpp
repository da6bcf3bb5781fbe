// The ydoc tool as the differential tests and people use it.
#include <crdt/encoding.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The status is the exit code, or -1 if the command could not be started or did not exit normally,
// for example by a signal.
struct Run {
  int status;
  std::string out;
};

// The line goes through the shell, so arguments are split at spaces and must not hold shell
// characters. Error output is thrown away; tests judge failures by status.
Run run(const std::string& args) {
  std::string cmd = std::string(CRDT_YDOC_PATH) + " " + args + " 2>/dev/null";
  Run r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Output is read to its end first, since a tool blocked on a full pipe would never exit and
  // pclose() waits for it.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class Ydoc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(CRDT_YDOC_PATH)) << CRDT_YDOC_PATH;
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("ydoc-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, std::string_view hex) {
    auto bytes = *crdt::from_hex(hex);
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before the tool opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(Ydoc, JsonStateVectorEncodeAndDiff) {
  // Root "note:a:b" (a name with colons) holds text "hi"; root "m" a map {"b":"two"}.
  std::string text = write("t.bin", "010105000401086e6f74653a613a6202686900");
  std::string map = write("m.bin", "010207002101016d0161012801016d016201770374776f0107010001");
  auto j = run("json --root note:a:b:text --root m:map --root none:array --root x:xml " + text + " " + map);
  EXPECT_EQ(j.status, 0);
  // The text after the last colon is the kind, so the name keeps its own colons. Roots that no
  // file mentions print as the empty value of their kind.
  EXPECT_EQ(j.out, "{\"note:a:b\":\"hi\",\"m\":{\"b\":\"two\"},\"none\":[],\"x\":\"\"}\n");

  auto sv = run("state-vector " + text + " " + map);
  // Two clients: 7 at clock 2 and 5 at clock 2.
  EXPECT_EQ(sv.out, "0207020502\n");
  std::string out = (dir_ / "out.bin").string();
  // The files come in the opposite order here, yet the state vector has to match.
  EXPECT_EQ(run("encode " + out + " " + map + " " + text).status, 0);
  EXPECT_EQ(run("state-vector " + out).out, sv.out);
  // 010702 says that client 7 is known up to clock 2, which is all of the map's content.
  EXPECT_EQ(run("diff 010702 " + out + " " + text + " " + map).status, 0);
  EXPECT_EQ(run("json --root m:map " + out).out, "{\"m\":{}}\n");  // only client 5's text is in the diff
}

TEST_F(Ydoc, MalformedInputIsAnErrorExit) {
  std::string bad = write("bad.bin", "0101070084070501016100");
  EXPECT_NE(run("json --root m:map " + bad).status, 0);
  EXPECT_NE(run("state-vector " + (dir_ / "missing.bin").string()).status, 0);
  EXPECT_NE(run("diff zz " + (dir_ / "o.bin").string() + " " + bad).status, 0);
  // An unknown kind is refused while arguments are parsed, before the file is opened.
  EXPECT_NE(run("json --root m:tree " + bad).status, 0);
  EXPECT_NE(run("frobnicate").status, 0);
}

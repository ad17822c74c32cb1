// A home that ignores letter case, as a Mac's does: exFAT through FUSE on a
// loop device, which keeps the case a name was given, folds it on lookup,
// and has neither hard links nor permission bits. Mounted by each test as
// root where a loop device and /dev/fuse are there, skipped otherwise.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> kSystemPath = {
    {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};

runResult sh(const std::string& line) {
  return runProgram({"/bin/sh", "-c", line}, kSystemPath);
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The names `dir` lists, as the file system keeps them.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.insert(e.path().filename().string());
  return names;
}

class CaseHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting exFAT takes root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
        ::access("/dev/loop-control", R_OK | W_OK) != 0)
      GTEST_SKIP() << "no /dev/fuse or no loop device here";
    auto tools = sh("command -v mkfs.exfat && command -v mount.exfat-fuse && "
                    "command -v losetup");
    if (tools.status != 0)
      GTEST_SKIP() << "mkfs.exfat, mount.exfat-fuse or losetup missing "
                      "(Debian packages exfatprogs, exfat-fuse, mount)";
    const std::string image = work_ / "exfat.img";
    fs::resize_file((writeFile(image, ""), image), 64 << 20);
    auto made = sh("mkfs.exfat '" + image + "'");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    auto loop = sh("losetup -f --show '" + image + "'");
    if (loop.status != 0) GTEST_SKIP() << "no free loop device: " << loop.err;
    device_ = trimmed(loop.out);
    mount_ = work_ / "mnt";
    fs::create_directory(mount_);
    auto mounted = sh("mount.exfat-fuse '" + device_ + "' '" + mount_ + "'");
    if (mounted.status != 0) {
      mount_.clear();
      GTEST_SKIP() << "mount.exfat-fuse failed: " << mounted.err;
    }
    home_ = mount_ + "/home";
    fs::create_directory(home_);
    // The premise of every test here: a name reads back in any case.
    writeFile(home_ + "/Probe", "p");
    ASSERT_EQ(slurp(home_ + "/pROBE"), "p");
    fs::remove(home_ + "/Probe");
  }

  void TearDown() override {
    if (!mount_.empty()) {
      // The FUSE daemon may still hold the mount for a moment.
      for (int i = 0; i < 50 && sh("umount '" + mount_ + "'").status != 0; ++i)
        ::usleep(100000);
    }
    if (!device_.empty()) sh("losetup -d '" + device_ + "'");
  }

  void serve(const std::vector<payloadEntry>& entries) {
    server_.on("/cli/payload", answer(200, makePayload(entries),
                                      "application/octet-stream"));
    server_.on("/cli/capture",
               answer(200, R"({"count":0,"dotfiles":1,"sha":"c0ffee","os":"ubuntu"})"));
  }

  runResult tool(const std::vector<std::string>& args) {
    return runTool(args, {{"HOME", home_},
                          {"PATH", "/usr/bin:/bin"},
                          {"TOVALIN_URL", server_.url()},
                          {"TOVALIN_TOKEN", "tok"},
                          {"XDG_STATE_HOME", state_.path()}});
  }

  runResult apply() {
    return tool({"apply", "--os", "ubuntu", "--skip-packages", "--skip-setup"});
  }

  // The names in `dir` below the home, folded, so that a test says which
  // files are there whatever case the file system kept.
  std::set<std::string> foldedNames(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& n : listing(home_ + "/" + dir)) names.insert(lower(n));
    return names;
  }

  tempDir work_, state_;
  testServer server_;
  std::string device_, mount_, home_;
};

// Entries that differ only in case name one destination there: the last is
// placed once, each keeps its line, and the user's file, of whichever case,
// is the backup; nothing the tool wrote itself is backed up.
TEST_F(CaseHome, EntriesDifferingInCasePlaceTheLastAndKeepTheUsersFile) {
  struct row {
    std::string name;
    std::map<std::string, std::string> before{};  // the user's files
    std::vector<payloadEntry> entries;
    std::string out;
    std::string dest;                   // any case
    std::string data;                   // what it ends up holding
    std::optional<std::string> backup;  // what its backup holds
    std::set<std::string> names;        // in the destination's directory, folded
  };
  const std::vector<row> rows = {
      {.name = "the user's file in a third case",
       .before = {{".config/FOO", "user original"}},
       .entries = {{"dotfiles/dot-config/Foo", "first entry"},
                   {"dotfiles/dot-config/foo", "second entry"}},
       .out = "   .config/Foo\n   .config/foo\n",
       .dest = ".config/foo",
       .data = "second entry",
       .backup = "user original",
       .names = {"foo", "foo.tovalin.bak"}},
      {.name = "directories differing in case too",
       .before = {{".config/bar", "user bar"}},
       .entries = {{"dotfiles/dot-config/Bar", "one"},
                   {"dotfiles/dot-Config/bar", "two"},
                   {"dotfiles/dot-CONFIG/BAR", "three"}},
       .out = "   .config/Bar\n   .Config/bar\n   .CONFIG/BAR\n",
       .dest = ".config/bar",
       .data = "three",
       .backup = "user bar",
       .names = {"bar", "bar.tovalin.bak"}},
      {.name = "new files in a new directory",
       .entries = {{"dotfiles/dot-new/A", "a1"}, {"dotfiles/dot-new/a", "a2"}},
       .out = "   .new/A\n   .new/a\n",
       .dest = ".new/a",
       .data = "a2",
       .backup = std::nullopt,
       .names = {"a"}},
      {.name = "one new file under two spellings of a new directory",
       .entries = {{"dotfiles/dot-new/first", "1"},
                   {"dotfiles/dot-new/second", "2"},
                   {"dotfiles/dot-NEW/f", "earlier"},
                   {"dotfiles/dot-new/F", "later"}},
       .out = "   .new/first\n   .new/second\n   .NEW/f\n   .new/F\n",
       .dest = ".new/f",
       .data = "later",
       .backup = std::nullopt,
       .names = {"first", "second", "f"}},
      {.name = "a new file in the home",
       .entries = {{"dotfiles/Notes", "n1"}, {"dotfiles/NOTES", "n2"}},
       .out = "   Notes\n   NOTES\n",
       .dest = "notes",
       .data = "n2",
       .backup = std::nullopt,
       .names = {"notes"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& entry : fs::directory_iterator(home_)) fs::remove_all(entry.path());
    for (const auto& [rel, data] : r.before) writeFile(home_ + "/" + rel, data);
    serve(r.entries);
    auto ran = apply();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, r.out);
    EXPECT_EQ(slurp(home_ + "/" + r.dest), r.data);
    const std::string backup = home_ + "/" + r.dest + ".tovalin.bak";
    EXPECT_EQ(fs::exists(backup) ? std::optional(slurp(backup)) : std::nullopt, r.backup);
    const std::string dir = fs::path(r.dest).parent_path().string();
    EXPECT_EQ(foldedNames(dir), r.names);  // nothing left behind
  }
}

// capture and diff read the local copy under whatever case it was saved.
TEST_F(CaseHome, CaptureAndDiffFindTheLocalCopyInAnyCase) {
  serve({{"dotfiles/dot-config/Tool.conf", "repo\n"}});
  writeFile(home_ + "/.CONFIG/TOOL.CONF", "local\n");

  auto diff = tool({"diff", "--os", "ubuntu", "--skip-packages"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.out.substr(0, diff.out.find('@')),
            ".config/Tool.conf: differs (no record of the last apply)\n"
            "--- repo/dotfiles/dot-config/Tool.conf\n"
            "+++ ~/.config/Tool.conf\n");
  EXPECT_NE(diff.out.find("\n+local\n"), std::string::npos) << diff.out;

  // No apply on record: only --force sends a copy that differs.
  auto captured = tool({"capture", "--os", "ubuntu", "--skip-packages", "--force"});
  EXPECT_EQ(captured.status, 0) << captured.err;
  std::string sent;
  for (const auto& req : server_.requests())
    if (req.path == "/cli/capture") sent = req.body;
  // "local\n" in base64.
  EXPECT_NE(sent.find(R"("dotfiles":{"dot-config/Tool.conf":"bG9jYWwK"})"),
            std::string::npos)
      << sent;

  // Applied, then edited under yet another case: the record of the apply
  // finds the same file.
  ASSERT_EQ(apply().status, 0);
  EXPECT_EQ(slurp(home_ + "/.config/tool.conf"), "repo\n");
  fs::remove(home_ + "/.config/Tool.conf");
  writeFile(home_ + "/.Config/tool.CONF", "edited\n");
  diff = tool({"diff", "--os", "ubuntu", "--skip-packages"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.out.substr(0, diff.out.find('@')),
            ".config/Tool.conf: changed here\n"
            "--- repo/dotfiles/dot-config/Tool.conf\n"
            "+++ ~/.config/Tool.conf\n");
}

// Entries that differ only in case are one tracked file here: capture and
// diff compare the one apply placed last and name the other once.
TEST_F(CaseHome, EntriesDifferingInCaseAreOneTrackedFileForCaptureAndDiff) {
  serve({{"dotfiles/dot-config/Foo", "first\n"}, {"dotfiles/dot-config/foo", "second\n"}});
  ASSERT_EQ(apply().status, 0);
  // Applied again, the file holds the tool's own output: nothing to keep.
  auto again = apply();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "   .config/Foo\n   .config/foo\n");
  EXPECT_EQ(again.err.find("changed since"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find(".config/Foo"), std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists(home_ + "/.config/foo.tovalin.bak"));
  const std::string line = stepLine(
      "dotfiles: dot-config/Foo and dot-config/foo land on one file, ~/.config/foo \u2014 "
      "only dot-config/foo, the one apply places, is compared");
  auto sends = [&] {
    size_t n = 0;
    for (const auto& req : server_.requests()) n += req.path == "/cli/capture";
    return n;
  };

  auto quiet = tool({"capture", "--os", "ubuntu", "--skip-packages"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, line + stepLine("dotfiles: 0 changed of 1 tracked") +
                           "tovalin: nothing to capture: no tracked dotfiles changed\n");
  EXPECT_EQ(sends(), 0u);
  auto diff = tool({"diff", "--os", "ubuntu", "--skip-packages"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.out, "");

  // Through the name it was placed under: FUSE caches each spelling apart.
  writeFile(home_ + "/.config/foo", "edited here\n");
  auto captured = tool({"capture", "--os", "ubuntu", "--skip-packages"});
  EXPECT_EQ(captured.status, 0) << captured.err;
  ASSERT_EQ(sends(), 1u);
  std::string sent;
  for (const auto& req : server_.requests())
    if (req.path == "/cli/capture") sent = req.body;
  // "edited here\n" in base64.
  EXPECT_NE(sent.find(R"("dotfiles":{"dot-config/foo":"ZWRpdGVkIGhlcmUK"})"), std::string::npos)
      << sent;
}

// add refuses a file the repository tracks under another case: here that
// is the same file.
TEST_F(CaseHome, AddTakesAnotherCaseOfATrackedFileForIt) {
  serve({{"dotfiles/dot-config/Tool.conf", "repo\n"}});
  writeFile(home_ + "/.config/tool.conf", "local\n");
  auto r = tool({"add", "--os", "ubuntu", home_ + "/.config/tool.conf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, stepLine("not adding " + home_ +
                            "/.config/tool.conf: the repo tracks it already, as "
                            "dotfiles/dot-config/Tool.conf \u2014 `tovalin capture` sends "
                            "its changes") +
                       "tovalin: nothing sent: 1 path(s) cannot be added\n");
  for (const auto& req : server_.requests()) EXPECT_NE(req.path, "/cli/capture");
}

}  // namespace
}  // namespace tovalin::testing

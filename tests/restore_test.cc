// The backup history and restore through the real binary: applies into a
// temp HOME from a payload served on 127.0.0.1, edits in between, restores,
// interrupts and a full disk; no sequence may lose a file the user had.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

namespace fs = std::filesystem;

class Restore : public ::testing::Test {
 protected:
  Restore() {
    fs::create_symlink("/bin/sh", bin_ / "sh");
    for (const char* tool : {"diff", "head"})
      fs::create_symlink(fs::path("/usr/bin") / tool, bin_ / tool);
  }

  void serve(const std::vector<payloadEntry>& entries) {
    server_.on("/cli/payload",
               answer(200, makePayload(entries), "application/octet-stream"));
  }
  void serveBashrc(const std::string& data) {
    serve({{"dotfiles/dot-bashrc", data, 0644}});
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},         {"PATH", bin_.path()},
            {"TMPDIR", tmp_.path()},        {"TOVALIN_URL", server_.url()},
            {"TOVALIN_TOKEN", "tok"},       {"XDG_STATE_HOME", state_.path()},
            {"NO_COLOR", "1"}};
  }
  runResult tool(const std::vector<std::string>& args) const {
    return runTool(args, env());
  }
  runResult apply(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"apply", "--skip-packages"});
    return tool(args);
  }
  std::string historyDir() const { return state_ / "tovalin/history"; }
  // The environment with the state directory in the home, where the fault
  // shim sees its files too.
  std::map<std::string, std::string> stateInHome() const {
    auto e = env();
    e["XDG_STATE_HOME"] = home_ / ".local/state";
    return e;
  }
  // That environment with the shim loaded, ending the process with SIGKILL
  // at the `at`-th call of `call` below the home (0: none); the calls it
  // counted go to tmp_/count.
  std::map<std::string, std::string> killedAt(const std::string& call,
                                              long at) const {
    auto f = stateInHome();
    f["LD_PRELOAD"] = TOVALIN_FAULT_SHIM;
    // The shim goes ahead of the sanitizer's runtime in ASan builds.
    f["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    f["FAULT_DIR"] = home_.path();
    f["FAULT_AT"] = std::to_string(at);
    f["FAULT_ERRNO"] = "kill";
    f["FAULT_CALL"] = call;
    f["FAULT_COUNT"] = tmp_ / "count";
    return f;
  }
  // The ids of the runs in the history, oldest first.
  std::vector<std::string> runs() const {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(historyDir(), ec))
      ids.push_back(d.path().filename().string());
    // "TIMEZ", then "TIMEZ-2" and on for runs in the same second.
    auto key = [](const std::string& id) {
      size_t z = id.find('Z');
      return std::tuple(id.substr(0, z), id.size(), id);
    };
    std::sort(ids.begin(), ids.end(),
              [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return ids;
  }

  tempDir home_, bin_, tmp_, state_;
  testServer server_;
};

std::string plainStep(const std::string& m) { return "\u25b6 " + m + "\n"; }

// Stock .bashrc, an apply, an edit, a second apply: the stock file and the
// edit are both in the history, and restore brings back each in turn.
TEST_F(Restore, TwoAppliesKeepTheStockFileAndRestoreUndoesEach) {
  writeFile(home_ / ".bashrc", "stock\n", 0640);
  serveBashrc("repo\n");
  ASSERT_EQ(apply().status, 0);
  writeFile(home_ / ".bashrc", "edited\n", 0640);
  auto second = apply();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(slurp(home_ / ".bashrc.tovalin.bak"), "edited\n");
  auto ids = runs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(slurp(historyDir() + "/" + ids[0] + "/files/.bashrc"), "stock\n");
  EXPECT_EQ(slurp(historyDir() + "/" + ids[1] + "/files/.bashrc"), "edited\n");

  auto list = tool({"restore", "--list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find(ids[0] + "  apply of " + server_.url()),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("   ~/.bashrc replaced\n"), std::string::npos);

  auto dry = tool({"restore", "-n"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find(plainStep("would restore ~/.bashrc")),
            std::string::npos)
      << dry.err;
  EXPECT_EQ(slurp(home_ / ".bashrc"), "repo\n");

  auto undo = tool({"restore"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.err.find(plainStep("restored ~/.bashrc")), std::string::npos);
  EXPECT_EQ(slurp(home_ / ".bashrc"), "edited\n");
  EXPECT_EQ(modeOf(home_ / ".bashrc"), 0640);
  // The record says what is there: the edit is not this machine's news.
  auto d = tool({"diff"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out.substr(0, d.out.find('\n')),
            ".bashrc: restored here by `tovalin restore`; the repo's version "
            "is not applied");

  // The first run placed "repo\n"; the file holds the edit: left alone.
  auto refused = tool({"restore", "--run", ids[0]});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(plainStep(
                "~/.bashrc changed since that apply \u2014 left as it is; its "
                "earlier content is in " +
                historyDir() + "/" + ids[0] + "/files/.bashrc")),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(slurp(home_ / ".bashrc"), "edited\n");

  auto forced = tool({"restore", "--run", ids[0], "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(slurp(home_ / ".bashrc"), "stock\n");
  // What --force replaced is kept too.
  ids = runs();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(slurp(historyDir() + "/" + ids[2] + "/files/.bashrc"), "edited\n");
  auto listed = tool({"restore", "--list"}).out;
  EXPECT_NE(listed.find(ids[2] + "  restore of "), std::string::npos)
      << listed;

  auto unknown = tool({"restore", "--run", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "tovalin: no run \"nope\" in the backup history (see `tovalin "
            "restore --list`)\n");
}

// A second restore of the last apply says it was restored already, and
// when, instead of "done."; --list marks such a run.
TEST_F(Restore, ASecondRestoreSaysTheRunWasRestoredAlready) {
  writeFile(home_ / ".bashrc", "stock\n");
  serveBashrc("repo\n");
  ASSERT_EQ(apply().status, 0);
  const std::string id = runs().at(0);
  auto first = tool({"restore"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto list = tool({"restore", "--list"});
  EXPECT_EQ(list.status, 0);
  const std::regex when(" created, restored [0-9-]+ [0-9:]+ UTC\n");
  EXPECT_TRUE(std::regex_search(list.out, when)) << list.out;

  for (std::vector<std::string> args :
       {std::vector<std::string>{"restore"}, {"restore", "-n"}}) {
    auto again = tool(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(std::regex_match(
        again.err,
        std::regex("\u25b6 the last apply, " + id + " of " +
                   std::regex_replace(server_.url(), std::regex("[.]"), "[.]") +
                   " for [a-z]+ \\([0-9-]+ [0-9:]+ UTC\\), was already "
                   "restored [0-9-]+ [0-9:]+ UTC: nothing to do "
                   "\\(`tovalin restore --list` shows the runs; `tovalin "
                   "restore --run ID` undoes an earlier one\\)\n")))
        << again.err;
    EXPECT_EQ(slurp(home_ / ".bashrc"), "stock\n");
  }
  // Named, it is gone through again: nothing left to change.
  auto named = tool({"restore", "--run", id});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(named.err.ends_with(plainStep("done."))) << named.err;

  // A restore that left a file is not marked: the next one tries again.
  ASSERT_EQ(apply().status, 0);
  writeFile(home_ / ".bashrc", "edited\n");
  EXPECT_EQ(tool({"restore"}).status, 1);
  auto retried = tool({"restore"});
  EXPECT_EQ(retried.status, 1);
  EXPECT_NE(retried.err.find("changed since that apply"), std::string::npos)
      << retried.err;
  auto latest = tool({"restore", "--list"}).out;
  EXPECT_EQ(latest.substr(0, latest.find('\n')).find("restored"),
            std::string::npos)
      << latest;
}

TEST_F(Restore, ListRefusesTheFlagsOfARestore) {
  for (auto [flag, name] :
       {std::pair<std::vector<std::string>, std::string>{{"--run", "x"}, "--run"},
        {{"--force"}, "--force"},
        {{"-n"}, "--dry-run"},
        {{"--dry-run"}, "--dry-run"}}) {
    std::vector<std::string> args{"restore", "--list"};
    args.insert(args.end(), flag.begin(), flag.end());
    auto r = tool(args);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "tovalin: --list cannot be combined with " + name + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Restore, RemovesWhatTheApplyCreatedUnlessChangedSince) {
  serve({{"dotfiles/dot-a", "a\n"},
         {"dotfiles/dot-config/b", "b\n"},
         {"dotfiles/dot-c", "c\n"}});
  ASSERT_EQ(apply().status, 0);
  writeFile(home_ / ".c", "mine now\n");
  auto r = tool({"restore"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(home_ / ".a"), "<missing>");
  EXPECT_EQ(slurp(home_ / ".config/b"), "<missing>");
  EXPECT_EQ(slurp(home_ / ".c"), "mine now\n");
  EXPECT_NE(r.err.find(plainStep("removed ~/.a (that apply created it)")),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("~/.c changed since that apply \u2014 left as it is"),
            std::string::npos);
  EXPECT_TRUE(r.err.ends_with("tovalin: 1 file(s) of " + runs()[0] +
                              " could not be restored\n"))
      << r.err;
  // Again: what is undone stays undone, and nothing is lost by asking twice.
  auto again = tool({"restore", "--force"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(slurp(home_ / ".c"), "<missing>");
  EXPECT_EQ(slurp(historyDir() + "/" + runs().back() + "/files/.c"),
            "mine now\n");
}

// What the dry run says each destination goes through, and that the real
// run says the same and leaves an identical file untouched.
TEST_F(Restore, DryRunAndApplyMarkEachDestination) {
  writeFile(home_ / ".same", "same\n", 0644);
  writeFile(home_ / ".other", "mine\n", 0644);
  serve({{"dotfiles/dot-new", "n\n"},
         {"dotfiles/dot-same", "same\n"},
         {"dotfiles/dot-other", "theirs\n"}});
  const std::string first =
      "dotfiles: 1 new, 1 unchanged, 1 replaced \u2014 .new new, .other "
      "replaced (backup: .other.tovalin.bak)";
  struct stat before {};
  ASSERT_EQ(::stat((home_ / ".same").c_str(), &before), 0);
  for (bool dry : {true, false}) {
    auto r = apply(dry ? std::vector<std::string>{"-n"}
                       : std::vector<std::string>{});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(plainStep(first)), std::string::npos) << r.err;
    // The destination lines stay bare paths, in order.
    EXPECT_EQ(r.out, "   .new\n   .same\n   .other\n");
  }
  struct stat after {};
  ASSERT_EQ(::stat((home_ / ".same").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(slurp(home_ / ".same.tovalin.bak"), "<missing>");

  // Changed here since, and changed in the repository: each says so.
  writeFile(home_ / ".other", "edited\n", 0644);
  ::unlink((home_ / ".new").c_str());
  serve({{"dotfiles/dot-new", "n2\n"},
         {"dotfiles/dot-same", "same2\n"},
         {"dotfiles/dot-other", "theirs2\n"}});
  auto d = tool({"diff"});
  EXPECT_NE(d.out.find(".new: missing here\n"), std::string::npos) << d.out;
  auto r = apply({"-n"});
  EXPECT_NE(r.err.find(plainStep(
                "dotfiles: 1 new, 1 replaced, 1 changed here \u2014 .new new, "
                ".same replaced, .other changed here (kept in "
                ".other.tovalin.bak and the history)")),
            std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(home_ / ".other"), "edited\n");
}

// Runs beyond the last 10 and older than 30 days go, but the oldest copy of
// each path (what the user had before the tool) stays.
TEST_F(Restore, HistoryKeepsTenRunsAndThePreToolOriginal) {
  writeFile(home_ / ".bashrc", "stock\n");
  for (int i = 0; i < 12; ++i) {
    serveBashrc(fmt::format("repo {}\n", i));
    ASSERT_EQ(apply().status, 0);
  }
  EXPECT_EQ(runs().size(), 12u) << "none is older than 30 days yet";
  // Age every run by 40 days.
  const std::regex time("\"time\":([0-9]+)");
  for (const auto& id : runs()) {
    std::string path = historyDir() + "/" + id + "/manifest";
    std::string text = slurp(path);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, time));
    long aged = std::stol(m[1]) - 40L * 24 * 60 * 60;
    writeFile(path, std::regex_replace(text, time,
                                       fmt::format("\"time\":{}", aged),
                                       std::regex_constants::format_first_only),
              0600);
  }
  const std::string oldest = runs()[0];
  serveBashrc("repo last\n");
  ASSERT_EQ(apply().status, 0);
  auto ids = runs();
  // The 10 newest, and the oldest for its copy of the stock file.
  ASSERT_EQ(ids.size(), 11u);
  EXPECT_EQ(ids[0], oldest);
  EXPECT_EQ(slurp(historyDir() + "/" + oldest + "/files/.bashrc"), "stock\n");
  auto back = tool({"restore", "--run", oldest, "--force"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(slurp(home_ / ".bashrc"), "stock\n");
}

// What a home holds, for comparing it before and after: each file's
// content and bits, each directory, each link's target. Backups beside the
// files, the tool's state and the temporary names a killed run may leave
// are not the user's files.
std::map<std::string, std::string> snapshot(const std::string& home) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(home);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), home).string();
    std::string name = it->path().filename().string();
    if (rel == ".local") {
      it.disable_recursion_pending();
      continue;
    }
    if (name.ends_with(".tovalin.bak") ||
        (name.starts_with(".tovalin-") && name.ends_with(".tmp")))
      continue;
    if (it->is_symlink()) {
      seen[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      seen[rel] = "directory";
    } else {
      seen[rel] = fmt::format("{:o} {}", modeOf(it->path()), slurp(it->path()));
    }
  }
  return seen;
}

// An apply ended with SIGKILL at each write, link and rename it makes in
// the home (its state directory in there too): restore then puts the home
// back as it was, every file it created gone with the directories made for
// them, every file it replaced as before.
TEST_F(Restore, AKilledApplyIsUndoneWhole) {
  serve({{"dotfiles/dot-a", "repo a\n"},
         {"dotfiles/dot-same", "same\n"},
         {"dotfiles/dot-n1", "n1\n"},
         {"dotfiles/dot-cfg/sub/n2", "n2\n"},
         {"dotfiles/dot-cfg/sub/n3", "n3\n", 0755},
         {"dotfiles/dot-cfg/n4", "n4\n"},
         {"dotfiles/dot-old/n5", "n5\n"}});
  auto lay = [&] {
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    writeFile(home_ / ".a", "mine a\n", 0600);
    writeFile(home_ / ".same", "same\n");
    writeFile(home_ / ".old/keep", "keep\n");
  };
  auto e = stateInHome();
  auto faulty = [&](const std::string& call, long at) {
    return killedAt(call, at);
  };
  lay();
  const auto before = snapshot(home_.path());
  for (const std::string call : {"write", "link", "rename"}) {
    lay();
    auto counting = runTool({"apply", "--skip-packages"}, faulty(call, 0));
    ASSERT_EQ(counting.status, 0) << counting.err;
    const long calls = std::stol(slurp(tmp_ / "count"));
    EXPECT_GT(calls, 0) << call;
    for (long k = 1; k <= calls; ++k) {
      std::string when = fmt::format("killed at {} {} of {}", call, k, calls);
      lay();
      auto killed = runTool({"apply", "--skip-packages"}, faulty(call, k));
      EXPECT_EQ(killed.status, 128 + SIGKILL) << when << "\n" << killed.err;
      auto undone = runTool({"restore"}, e);
      if (undone.status != 0) {
        EXPECT_EQ(undone.err,
                  "tovalin: nothing to restore: no apply in the backup "
                  "history\n")
            << when;
      }
      EXPECT_EQ(snapshot(home_.path()), before) << when << "\n" << undone.err;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A restore ended with SIGKILL at each write and rename it makes in the
// home: every file stays whole, and a second restore finishes the undo.
TEST_F(Restore, AKilledRestoreIsFinishedByTheNext) {
  serve({{"dotfiles/dot-a", "repo a\n"},
         {"dotfiles/dot-b", "repo b\n"},
         {"dotfiles/dot-n1", "n1\n"},
         {"dotfiles/dot-cfg/n2", "n2\n"}});
  auto lay = [&] {
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    writeFile(home_ / ".a", "mine a\n", 0600);
    writeFile(home_ / ".b", "mine b\n", 0640);
    auto applied = runTool({"apply", "--skip-packages"}, stateInHome());
    ASSERT_EQ(applied.status, 0) << applied.err;
  };
  fs::create_directories(home_.path());
  writeFile(home_ / ".a", "mine a\n", 0600);
  writeFile(home_ / ".b", "mine b\n", 0640);
  const auto before = snapshot(home_.path());
  for (const std::string call : {"write", "rename"}) {
    lay();
    auto counting = runTool({"restore"}, killedAt(call, 0));
    ASSERT_EQ(counting.status, 0) << counting.err;
    EXPECT_EQ(snapshot(home_.path()), before);
    const long calls = std::stol(slurp(tmp_ / "count"));
    EXPECT_GT(calls, 0) << call;
    for (long k = 1; k <= calls; ++k) {
      std::string when = fmt::format("killed at {} {} of {}", call, k, calls);
      lay();
      auto killed = runTool({"restore"}, killedAt(call, k));
      EXPECT_EQ(killed.status, 128 + SIGKILL) << when << "\n" << killed.err;
      for (const char* name : {".a", ".b"}) {
        std::string now = slurp(home_ / name);
        EXPECT_TRUE(now == std::string("mine ") + name[1] + "\n" ||
                    now == std::string("repo ") + name[1] + "\n")
            << when << ": " << name << " holds " << now;
      }
      auto again = runTool({"restore"}, stateInHome());
      EXPECT_EQ(again.status, 0) << when << "\n" << again.err;
      EXPECT_EQ(snapshot(home_.path()), before) << when << "\n" << again.err;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A replaced file removed since holds nothing of the apply's to keep: its
// earlier content comes back, a directory made for it included.
TEST_F(Restore, PutsBackAReplacedFileRemovedSince) {
  writeFile(home_ / ".a", "mine a\n");
  writeFile(home_ / ".cfg/b", "mine b\n", 0600);
  serve({{"dotfiles/dot-a", "repo a\n"}, {"dotfiles/dot-cfg/b", "repo b\n"}});
  ASSERT_EQ(apply().status, 0);
  fs::remove(home_ / ".a");
  fs::remove_all(home_ / ".cfg");

  auto r = tool({"restore"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(plainStep("restored ~/.a")), std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(home_ / ".a"), "mine a\n");
  EXPECT_EQ(slurp(home_ / ".cfg/b"), "mine b\n");
  EXPECT_EQ(fs::status(home_ / ".cfg/b").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Restore changes nothing through a symbolic link, at the file or above
// it: what the link leads to is not what the apply placed there.
TEST_F(Restore, FollowsNoSymbolicLink) {
  writeFile(home_ / ".a", "mine a\n");
  serve({{"dotfiles/dot-a", "repo a\n"}, {"dotfiles/dot-cfg/x", "x\n"}});
  ASSERT_EQ(apply().status, 0);
  // The same contents elsewhere, and links to them where apply placed.
  tempDir elsewhere;
  writeFile(elsewhere / "a", "repo a\n");
  writeFile(elsewhere / "cfg/x", "x\n");
  fs::remove(home_ / ".a");
  fs::create_symlink(elsewhere / "a", home_ / ".a");
  fs::remove_all(home_ / ".cfg");
  fs::create_symlink(elsewhere / "cfg", home_ / ".cfg");

  auto r = tool({"restore"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(plainStep(
                "~/.a left as it is: ~/.a is a symbolic link, which restore "
                "does not follow; its earlier content is in " +
                historyDir() + "/" + runs()[0] + "/files/.a")),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(plainStep(
                "~/.cfg/x left as it is: ~/.cfg is a symbolic link, which "
                "restore does not follow")),
            std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(elsewhere / "a"), "repo a\n");
  EXPECT_EQ(slurp(elsewhere / "cfg/x"), "x\n");
  EXPECT_TRUE(fs::is_symlink(home_ / ".a"));
  EXPECT_TRUE(fs::is_symlink(home_ / ".cfg"));
}

// The directories an apply made go with its files, once empty; one that
// was there before, or that holds a file of the user's, stays.
TEST_F(Restore, RemovesTheDirectoriesTheApplyMadeOnceEmpty) {
  writeFile(home_ / ".keep/old", "old\n");
  serve({{"dotfiles/dot-cfg/sub/x", "x\n"},
         {"dotfiles/dot-cfg/y", "y\n"},
         {"dotfiles/dot-keep/z", "z\n"}});
  ASSERT_EQ(apply().status, 0);
  writeFile(home_ / ".cfg/mine", "mine\n");

  auto dry = tool({"restore", "-n"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find(plainStep("would remove ~/.cfg/sub/")),
            std::string::npos)
      << dry.err;
  EXPECT_EQ(dry.err.find("would remove ~/.cfg/\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_ / ".cfg/sub/x"));

  auto r = tool({"restore"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(plainStep(
                "removed ~/.cfg/sub/ (that apply made it; it is empty now)")),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(home_ / ".cfg/sub"));
  EXPECT_EQ(slurp(home_ / ".cfg/mine"), "mine\n");
  EXPECT_FALSE(fs::exists(home_ / ".keep/z"));
  EXPECT_EQ(slurp(home_ / ".keep/old"), "old\n");

  // Once the user's file has gone too, asking again removes the rest.
  fs::remove(home_ / ".cfg/mine");
  EXPECT_NE(tool({"restore", "-n"}).err.find("would remove ~/.cfg/\n"),
            std::string::npos);
  EXPECT_EQ(tool({"restore"}).status, 0);
  EXPECT_FALSE(fs::exists(home_ / ".cfg"));
  EXPECT_TRUE(fs::is_directory(home_ / ".keep"));
}

// A file restore put back is named as such by diff and capture, not as the
// repository's change; capture still sends nothing of it, and a file the
// repository did change keeps its label.
TEST_F(Restore, DiffAndCaptureNameARestoredFile) {
  writeFile(home_ / ".bashrc", "stock\n");
  serveBashrc("repo 1\n");
  ASSERT_EQ(apply().status, 0);
  ASSERT_EQ(tool({"restore"}).status, 0);
  ASSERT_EQ(slurp(home_ / ".bashrc"), "stock\n");
  const std::string label =
      ".bashrc: restored here by `tovalin restore`; the repo's version is not "
      "applied\n";
  for (const std::string repo : {"repo 1\n", "repo 2\n"}) {
    SCOPED_TRACE(repo);
    serveBashrc(repo);
    auto d = tool({"diff", "--skip-packages"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out.starts_with(label)) << d.out;
    auto c = tool({"capture", "--skip-packages"});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find(plainStep(
                  "not sent: .bashrc restored here by `tovalin restore`; the "
                  "repo's version is not applied \u2014 `tovalin apply` "
                  "takes it")),
              std::string::npos)
        << c.err;
    EXPECT_EQ(c.err.find("changed in the repo"), std::string::npos) << c.err;
  }
  for (const auto& r : server_.requests())
    EXPECT_EQ(r.path.find("capture"), std::string::npos) << r.path;

  // Applied again, a change in the repository has its own label again.
  ASSERT_EQ(apply().status, 0);
  serveBashrc("repo 3\n");
  auto later = tool({"diff", "--skip-packages"});
  EXPECT_TRUE(later.out.starts_with(".bashrc: changed in the repo\n"))
      << later.out;
}

// Apply, restore, apply, restore: what restore put back is the user's, so
// the apply after it keeps it (backup and history) and the second restore
// brings it back again; a capture in between does not send it.
TEST_F(Restore, WhatRestorePutBackIsKeptByTheNextApply) {
  writeFile(home_ / ".bashrc", "stock\n", 0640);
  serveBashrc("repo 1\n");
  ASSERT_EQ(apply().status, 0);
  ASSERT_EQ(tool({"restore"}).status, 0);
  ASSERT_EQ(slurp(home_ / ".bashrc"), "stock\n");
  // The only copy beside the file goes: the history must hold it.
  fs::remove(home_ / ".bashrc.tovalin.bak");
  auto d = tool({"diff"});
  EXPECT_EQ(d.out.find("changed here"), std::string::npos) << d.out;

  for (const std::string repo : {"repo 1\n", "repo 2\n"}) {
    SCOPED_TRACE(repo);
    serveBashrc(repo);
    const std::string marks = plainStep(
        "dotfiles: 1 replaced \u2014 .bashrc replaced (backup: "
        ".bashrc.tovalin.bak)");
    auto dry = apply({"-n"});
    EXPECT_NE(dry.err.find(marks), std::string::npos) << dry.err;
    auto again = apply();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find(marks), std::string::npos) << again.err;
    EXPECT_EQ(slurp(home_ / ".bashrc.tovalin.bak"), "stock\n");
    EXPECT_EQ(slurp(historyDir() + "/" + runs().back() + "/files/.bashrc"),
              "stock\n");
    auto undo = tool({"restore"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(slurp(home_ / ".bashrc"), "stock\n");
    EXPECT_EQ(modeOf(home_ / ".bashrc"), 0640);
    fs::remove(home_ / ".bashrc.tovalin.bak");
  }
}

// Starts the tool with `args` without waiting; its output goes to files.
pid_t start(const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env,
            const std::string& outDir) {
  std::vector<std::string> all = {TOVALIN_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> pairs;
  for (const auto& [k, v] : env) pairs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& p : pairs) envp.push_back(p.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (outDir + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (outDir + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// An apply of a few hundred files over the user's own, stopped by SIGINT or
// SIGTERM at random points: it ends by that signal, leaves no temporary
// file, every file is whole, diff claims no change here, and the next apply
// finishes with every original kept.
TEST_F(Restore, InterruptedApplyLosesNothingAndClaimsNothing) {
  constexpr int kFiles = 300;
  std::vector<payloadEntry> entries;
  for (int i = 0; i < kFiles; ++i) {
    entries.push_back({fmt::format("dotfiles/dot-d{}/f{}", i % 7, i),
                       fmt::format("repo {}\n", i)});
  }
  entries.push_back({"setup.sh", "sleep 2 & wait\n"});
  serve(entries);
  std::mt19937 random(20261215);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    fs::remove_all(state_ / "tovalin");
    for (int i = 0; i < kFiles; i += 3)
      writeFile(home_ / fmt::format(".d{}/f{}", i % 7, i),
                fmt::format("mine {}\n", i));
    const int sig = round % 2 == 0 ? SIGINT : SIGTERM;
    pid_t pid = start({"apply", "--skip-packages"}, env(), tmp_.path());
    ASSERT_GT(pid, 0);
    // From the placing line on, at a random moment.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurp(tmp_ / "err").find("placing") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int>(0, 30000)(random)));
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string err = slurp(tmp_ / "err");
    // Either it stopped for the signal, or it was through before it came.
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    }
    // No setup directory, scratch or temporary file is left.
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "out" || name == "err") << e.path();
    }
    for (const auto& e : fs::recursive_directory_iterator(home_.path()))
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    auto d = tool({"diff"});
    EXPECT_EQ(d.out.find("changed here"), std::string::npos) << d.out;
    auto again = apply({"--skip-setup"});
    EXPECT_EQ(again.status, 0) << again.err;
    for (int i = 0; i < kFiles; ++i) {
      std::string dest = home_ / fmt::format(".d{}/f{}", i % 7, i);
      EXPECT_EQ(slurp(dest), fmt::format("repo {}\n", i));
      if (i % 3 == 0) {
        EXPECT_EQ(slurp(dest + ".tovalin.bak"), fmt::format("mine {}\n", i));
      }
    }
  }
}

// `tovalin diff | head -1`: the pipe closes early, and the scratch
// directory still goes.
TEST_F(Restore, DiffIntoAClosedPipeLeavesNoScratchDirectory) {
  std::vector<payloadEntry> entries;
  for (int i = 0; i < 200; ++i) {
    entries.push_back({fmt::format("dotfiles/dot-f{}", i),
                       std::string(2000, 'r') + "\n"});
    writeFile(home_ / fmt::format(".f{}", i), std::string(2000, 'h') + "\n");
  }
  serve(entries);
  auto r = runProgram({"/bin/sh", "-c", "\"$0\" diff | head -c 10", TOVALIN_BIN},
                      env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 10u);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(tmp_.path(), ec)) << r.err;
}

// A home on a small file system that fills up part-way: the apply says how
// far it got before the error, and every file the user had is whole.
TEST_F(Restore, AFullDiskStopsWithASummaryAndLosesNothing) {
  if (::mount("tovalin-test", home_.path().c_str(), "tmpfs", 0,
              "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct unmount {
    std::string path;
    ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } guard{home_.path()};
  writeFile(home_ / ".keep", "mine\n");
  std::vector<payloadEntry> entries = {{"dotfiles/dot-keep", "theirs\n"}};
  for (int i = 0; i < 1200; ++i)
    entries.push_back({fmt::format("dotfiles/dot-f{}", i),
                       std::string(4000, 'x')});
  serve(entries);
  auto r = apply();
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.err, m,
      std::regex("\u25b6 placed ([0-9,]+) of 1,201 dotfiles; the rest were left "
                 "as they were\ntovalin: [^\n]*No space left on device\n$")))
      << r.err;
  EXPECT_EQ(slurp(home_ / ".keep"), "theirs\n");
  EXPECT_EQ(slurp(home_ / ".keep.tovalin.bak"), "mine\n");
  auto d = tool({"diff"});
  EXPECT_EQ(d.out.find("changed here"), std::string::npos) << d.out;
}

}  // namespace
}  // namespace tovalin::testing

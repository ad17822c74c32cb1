// Placement under failure: the tovalin binary applies a payload into a temp
// HOME while a preloaded shim fails one of its system calls, or kills it,
// and the user's files are checked after every run and every retry.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "record.h"
#include "store.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kUmask = 022;

// One destination of a test home: what the user had there, and what the
// payload brings.
struct dotfile {
  std::string rel;                         // below HOME
  std::string repo;                        // below "dotfiles/" in the payload
  std::optional<std::string> before;       // the user's own content
  int beforeMode = 0644;
  std::optional<std::string> olderBackup;  // left by an earlier apply
  int olderBackupMode = 0644;
  std::string data;
  unsigned mode = 0644;
  std::string linkTo;  // when set, rel is a link to this file below HOME

  int finalMode() const {
    int bits = static_cast<int>(mode == 0 ? 0644 : mode);
    return before ? bits & (beforeMode | 0700) : bits & ~kUmask;
  }
  // What the backup holds once the placement is done.
  std::optional<std::string> finalBackup() const {
    if (!before) return olderBackup;
    if (*before == data) return olderBackup;
    return before;
  }
};

std::optional<std::string> contentOf(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return slurp(path);
}

std::string show(const std::optional<std::string>& s) {
  return s ? "\"" + *s + "\"" : "<none>";
}

struct inode {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const inode&) const = default;
};

std::optional<inode> inodeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return inode{st.st_dev, st.st_ino};
}

class Placement : public ::testing::Test {
 protected:
  // Empties the home and puts the user's side of `files` in it.
  // The home as the user had it before any apply: no record of one either.
  void lay(const std::vector<dotfile>& files) {
    for (const auto& dir : {home_.path(), state_.path()}) {
      for (const auto& entry : fs::directory_iterator(dir))
        fs::remove_all(entry.path());
    }
    for (const auto& f : files) {
      std::string dest = home_ / f.rel;
      std::string file = f.linkTo.empty() ? dest : home_ / f.linkTo;
      if (f.before) writeFile(file, *f.before, f.beforeMode);
      if (!f.linkTo.empty()) {
        fs::create_directories(fs::path(dest).parent_path());
        fs::create_symlink(file, dest);
      }
      if (f.olderBackup)
        writeFile(dest + ".tovalin.bak", *f.olderBackup, f.olderBackupMode);
    }
  }

  void serve(const std::vector<dotfile>& files) {
    std::vector<payloadEntry> entries;
    for (const auto& f : files)
      entries.push_back({"dotfiles/" + f.repo, f.data, f.mode});
    server_.on("/cli/payload", answer(200, makePayload(entries),
                                      "application/octet-stream"));
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},
            {"TOVALIN_URL", server_.url()},
            {"TOVALIN_TOKEN", "tok"},
            {"XDG_STATE_HOME", state_.path()},
            // The shim goes ahead of the sanitizer's runtime in ASan builds.
            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  }

  // The same environment with the shim loaded, failing call `at` (0: none).
  std::map<std::string, std::string> faulty(long at, const std::string& err,
                                            const std::string& only = "") const {
    auto e = env();
    e["LD_PRELOAD"] = TOVALIN_FAULT_SHIM;
    e["FAULT_DIR"] = home_.path();
    e["FAULT_AT"] = std::to_string(at);
    e["FAULT_ERRNO"] = err;
    if (!only.empty()) e["FAULT_CALL"] = only;
    return e;
  }

  runResult apply(const std::map<std::string, std::string>& e) const {
    return runProgram({"/bin/sh", "-c",
                       fmt::format("umask {:03o}; exec \"$0\" \"$@\"", kUmask),
                       TOVALIN_BIN, "apply", "--os", "ubuntu",
                       "--skip-packages", "--skip-setup"},
                      e);
  }

  // How many calls the shim counts in a clean apply of `files`.
  long countCalls(const std::vector<dotfile>& files) {
    lay(files);
    auto e = faulty(0, "5");
    e["FAULT_COUNT"] = state_ / "count";
    auto r = apply(e);
    EXPECT_EQ(r.status, 0) << r.err;
    expectPlaced(files, "counting run");
    return std::stol(slurp(state_ / "count"));
  }

  // Every file in the home is one of `files`, a backup, a file a link leads
  // to, or (when `temps`) a temporary file left by a killed run, named so
  // that it passes for neither a dotfile nor a backup.
  void expectOnlyKnownNames(const std::vector<dotfile>& files, bool temps,
                            const std::string& when) {
    std::set<std::string> known;
    for (const auto& f : files) {
      known.insert(f.rel);
      known.insert(f.rel + ".tovalin.bak");
      if (!f.linkTo.empty()) known.insert(f.linkTo);
    }
    static const std::regex temp(R"(\.tovalin-[a-z0-9]{12}\.tmp)");
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (entry.is_directory() && !entry.is_symlink()) continue;
      std::string rel = fs::relative(entry.path(), home_.path()).string();
      if (known.contains(rel)) continue;
      bool isTemp =
          std::regex_match(entry.path().filename().string(), temp);
      EXPECT_TRUE(temps && isTemp) << when << ": stray file " << rel;
    }
  }

  // What the user had is whole at the destination or at its backup, each
  // holding one whole version, never more open than it was.
  void expectSafe(const std::vector<dotfile>& files, bool temps,
                  const std::string& when) {
    for (const auto& f : files) {
      SCOPED_TRACE(when + ": " + f.rel);
      std::string dest = home_ / f.rel;
      std::string backup = dest + ".tovalin.bak";
      if (!f.linkTo.empty()) {
        EXPECT_TRUE(fs::is_symlink(dest));
      }
      auto d = contentOf(dest);
      auto b = contentOf(backup);
      if (f.before) {
        EXPECT_TRUE(d == f.before || b == f.before) << show(d) << " " << show(b);
      }
      EXPECT_TRUE(d == f.before || d == f.data) << show(d);
      // Over a new file that an earlier run placed, a later one cannot tell
      // it from the user's and backs it up.
      EXPECT_TRUE(b == f.olderBackup || b == f.before ||
                  (!f.before && b == f.data))
          << show(b);
      if (d == f.data && d != f.before) {
        EXPECT_EQ(modeOf(dest), f.finalMode());
      }
      if (d && d == f.before && d != f.data) {
        EXPECT_EQ(modeOf(dest), f.beforeMode);
      }
      if (b && b == f.before && b != f.olderBackup) {
        EXPECT_EQ(modeOf(backup) & ~f.beforeMode, 0) << std::oct << modeOf(backup);
      }
    }
    expectOnlyKnownNames(files, temps, when);
  }

  // The end state of a whole placement; `retried` when it followed a run
  // that stopped part of the way.
  void expectPlaced(const std::vector<dotfile>& files, const std::string& when,
                    bool retried = false, bool temps = false) {
    for (const auto& f : files) {
      SCOPED_TRACE(when + ": " + f.rel);
      std::string dest = home_ / f.rel;
      std::string backup = dest + ".tovalin.bak";
      if (!f.linkTo.empty()) {
        EXPECT_TRUE(fs::is_symlink(dest));
      }
      EXPECT_EQ(contentOf(dest), f.data);
      EXPECT_EQ(modeOf(dest), f.finalMode()) << std::oct << f.finalMode();
      auto b = contentOf(backup);
      if (retried && !f.before) {
        EXPECT_TRUE(b == f.olderBackup || b == f.data) << show(b);
      } else if (retried && f.before == f.data) {
        // The stopped run's record says the tool put this content there: the
        // retry leaves the file as it is, whether or not the stopped run got
        // to back it up.
        EXPECT_TRUE(b == f.finalBackup() || !b) << show(b);
      } else {
        EXPECT_EQ(b, f.finalBackup());
      }
      if (f.before && b) {
        EXPECT_EQ(modeOf(backup) & ~f.beforeMode, 0) << std::oct << modeOf(backup);
        EXPECT_NE(inodeOf(backup), inodeOf(dest)) << "a backup shares the file";
      }
    }
    expectOnlyKnownNames(files, temps, when);
  }

  // Fails each call of a clean apply in turn (at least `atLeast` of them),
  // with one errno or another; `stopped` checks more after a run that
  // failed. A retry always finishes the placement.
  void failEachCallInTurn(
      const std::vector<dotfile>& files, long calls, long atLeast,
      const std::function<void(const std::string&)>& stopped = {}) {
    ASSERT_GT(calls, atLeast);
    const int errs[] = {EIO, ENOSPC, EDQUOT};
    for (long k = 1; k <= calls; ++k) {
      int err = errs[k % 3];
      std::string when =
          fmt::format("call {} failing with {}", k, strerror(err));
      lay(files);
      auto r = apply(faulty(k, std::to_string(err)));
      if (r.status == 0) {
        expectPlaced(files, when);  // a failure that loses nothing may pass
      } else {
        EXPECT_EQ(r.status, 1) << when << "\n" << r.err;
        EXPECT_TRUE(r.err.ends_with(std::string(": ") + strerror(err) + "\n"))
            << when << "\n" << r.err;
        expectSafe(files, false, when);
        if (stopped) stopped(when);
      }
      auto again = apply(env());
      EXPECT_EQ(again.status, 0) << when << "\n" << again.err;
      expectPlaced(files, when + ", then retried", true);
      if (::testing::Test::HasFailure()) break;  // one broken call is enough
    }
  }

  tempDir home_, state_;
  testServer server_;
};

// A few files of every kind: new ones (one in new directories), private
// ones, one with an older backup, one already holding the new content, one
// behind a link.
std::vector<dotfile> smallHome() {
  auto file = [](std::string name, std::optional<std::string> before,
                 int beforeMode, std::string data, unsigned mode = 0644) {
    dotfile f;
    f.rel = "." + name;
    f.repo = "dot-" + name;
    f.before = std::move(before);
    f.beforeMode = beforeMode;
    f.data = std::move(data);
    f.mode = mode;
    return f;
  };
  std::vector<dotfile> files = {
      file("bashrc", "user bashrc\n", 0644, "repo bashrc\n"),
      file("netrc", "machine secret\n", 0600, "repo netrc\n"),
      file("config/git/config", "user git\n", 0600,
           "repo git, longer than the user's\n"),
      file("same", "same\n", 0640, "same\n"),
      file("vimrc", std::nullopt, 0, "repo vimrc\n"),
      file("local/bin/tool", std::nullopt, 0, "#!/bin/sh\n", 0755),
      file("profile", "user profile\n", 0644, "repo profile\n"),
  };
  files[0].olderBackup = "older\n";
  files[0].olderBackupMode = 0600;
  files[6].linkTo = "dots/profile";
  return files;
}

TEST_F(Placement, EveryFailedCallLeavesTheUserFilesWholeAndARetryFinishes) {
  auto files = smallHome();
  serve(files);
  failEachCallInTurn(files, countCalls(files), 30);
}

// A larger home: a third new, the rest there before, private or not, some
// unchanged, some with older backups.
std::vector<dotfile> largerHome(int n) {
  std::vector<dotfile> files;
  for (int i = 0; i < n; ++i) {
    dotfile f;
    std::string dir = fmt::format("d{}/", i % 7);
    f.rel = "." + dir + fmt::format("f{}", i);
    f.repo = "dot-" + dir + fmt::format("f{}", i);
    f.data = fmt::format("repository content {}\n", i) + std::string(i % 300, 'r');
    f.mode = i % 5 == 0 ? 0755 : 0644;
    switch (i % 6) {
      case 0:
      case 1:
        break;
      case 2:
        f.before = fmt::format("user {}\n", i);
        f.beforeMode = 0600;
        break;
      case 3:
        f.before = f.data;
        break;
      case 4:
        f.before = std::string(i % 500, 'u');
        f.olderBackup = "older\n";
        break;
      default:
        f.before = fmt::format("user {}, longer than the repository's\n", i) +
                   std::string(400, 'u');
        f.beforeMode = 0640;
    }
    files.push_back(f);
  }
  return files;
}

// Ended with SIGKILL at random calls (a fixed seed, so a failure repeats),
// up to three times in a row before a clean retry.
TEST_F(Placement, KilledAtAnyMomentLosesNothing) {
  auto files = largerHome(90);
  serve(files);
  long calls = countCalls(files);
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<long> pick(1, calls);
  for (int round = 0; round < 5; ++round) {
    lay(files);
    for (int kill = 0; kill < 3; ++kill) {
      long k = pick(rng);
      std::string when = fmt::format("round {}, kill {} at call {}", round, kill, k);
      auto r = apply(faulty(k, "kill"));
      // A run that had less left to do than k calls ends by itself.
      EXPECT_TRUE(r.status == 128 + SIGKILL || r.status == 0) << when << "\n" << r.err;
      expectSafe(files, true, when);
    }
    auto again = apply(env());
    EXPECT_EQ(again.status, 0) << again.err;
    expectPlaced(files, fmt::format("round {} retried", round), true, true);
    if (::testing::Test::HasFailure()) break;
  }
}

// A run stopped after it wrote ahead, before it placed anything: what it
// only meant to place vouches for nothing. The user's own file, and one made
// after the run, are no changes "here" since an apply, nor changed since
// one, to diff, capture or the next apply.
TEST_F(Placement, AStoppedApplyVouchesOnlyForWhatItPlaced) {
  dotfile mine;
  mine.rel = ".vimrc";
  mine.repo = "dot-vimrc";
  mine.before = "the user's vimrc\n";
  mine.data = "the repository's vimrc\n";
  dotfile later = mine;
  later.rel = ".later";
  later.repo = "dot-later";
  later.before.reset();
  later.data = "the repository's later\n";
  const std::vector<dotfile> files = {later, mine};
  serve(files);
  lay(files);
  auto killed = apply(faulty(1, "kill"));
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  EXPECT_EQ(contentOf(home_ / ".vimrc"), mine.before);
  EXPECT_EQ(contentOf(home_ / ".later"), std::nullopt);
  {
    // The run did write ahead, or this would show nothing.
    auto store = stateStore::openAt(state_ / "tovalin/state.db");
    ASSERT_TRUE(store) << store.error().message;
    auto all = store->entries(server_.url(), "ubuntu");
    ASSERT_TRUE(all);
    ASSERT_TRUE(all->contains("dot-vimrc"));
    EXPECT_EQ(all->at("dot-vimrc"),
              (recordEntry{std::nullopt, {contentDigest(mine.data)}, std::nullopt}));
  }
  writeFile(home_ / ".later", "made by the user since\n");

  auto withDiff = env();
  withDiff["PATH"] = std::getenv("PATH");
  auto diff = runProgram({TOVALIN_BIN, "diff", "--os", "ubuntu"}, withDiff);
  EXPECT_EQ(diff.status, 0) << diff.err;
  for (const char* name : {".later", ".vimrc"}) {
    EXPECT_NE(diff.out.find(std::string(name) +
                            ": differs (no record of the last apply)\n"),
              std::string::npos)
        << diff.out;
  }
  EXPECT_EQ(diff.out.find("changed here"), std::string::npos) << diff.out;

  auto again = apply(env());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("changed since the last apply"), std::string::npos)
      << again.err;
  EXPECT_EQ(contentOf(home_ / ".vimrc.tovalin.bak"), mine.before);
  EXPECT_EQ(contentOf(home_ / ".later.tovalin.bak"), "made by the user since\n");
  EXPECT_EQ(contentOf(home_ / ".vimrc"), mine.data);
}

// Trees the run makes, with a user's file between them: a new file there is
// written ahead of its turn, on another thread, and given its name in turn.
std::vector<dotfile> newTrees() {
  std::vector<dotfile> files;
  auto add = [&](const std::string& name, std::optional<std::string> before,
                 unsigned mode) {
    dotfile f;
    f.rel = ".new/" + name;
    f.repo = "dot-new/" + name;
    f.before = std::move(before);
    f.data = "repository " + name + "\n" + std::string(files.size() * 7, 'r');
    f.mode = mode;
    files.push_back(f);
  };
  for (int i = 0; i < 12; ++i)
    add(fmt::format("a/f{:02}", i), std::nullopt, i % 3 == 0 ? 0600 : 0644);
  add("mid", "the user's mid\n", 0644);
  for (int i = 0; i < 12; ++i)
    add(fmt::format("z/deep/f{:02}", i), std::nullopt, i % 4 == 0 ? 0755 : 0);
  return files;  // in the payload's order
}

// Placement goes in the payload's order: past the first file not placed,
// none is.
void expectInOrder(const std::vector<dotfile>& files, const std::string& root,
                   const std::string& when) {
  std::string gap;
  for (const auto& f : files) {
    bool placed = contentOf(root + "/" + f.rel) == f.data;
    if (!placed && gap.empty()) gap = f.rel;
    EXPECT_TRUE(!placed || gap.empty())
        << when << ": " << f.rel << " placed, " << gap << " not";
  }
}

// A killed run cannot remove what it made ahead: past the first file not
// placed, only new files stand, each whole (the caller checks), each told
// to the history as made before it was, and none vouched for by the record.
void expectInOrderOrMadeAhead(const std::vector<dotfile>& files,
                              const std::string& root, const std::string& state,
                              const std::string& url, const std::string& when) {
  std::set<std::string> made;  // what the run's manifest says it made
  std::error_code ec;
  for (const auto& run :
       fs::directory_iterator(state + "/tovalin/history", ec)) {
    std::istringstream lines(slurp(run.path() / "manifest"));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("what", "") == "created")
        made.insert(j.value("path", ""));
    }
  }
  auto store = stateStore::openAt(state + "/tovalin/state.db");
  ASSERT_TRUE(store) << store.error().message;
  auto record = store->entries(url, "ubuntu");
  ASSERT_TRUE(record);
  std::string gap;
  for (const auto& f : files) {
    bool placed = contentOf(root + "/" + f.rel) == f.data;
    if (!placed && gap.empty()) gap = f.rel;
    if (!placed || gap.empty()) continue;
    SCOPED_TRACE(when + ": " + f.rel + " placed, " + gap + " not");
    EXPECT_FALSE(f.before);
    EXPECT_TRUE(made.contains(f.rel));
    auto entry = record->find(f.repo);
    EXPECT_TRUE(entry == record->end() || !entry->second.placed);
  }
}

TEST_F(Placement, NewFilesWrittenAheadStopInOrderAndLeaveNothing) {
  auto files = newTrees();
  serve(files);
  long calls = countCalls(files);
  failEachCallInTurn(files, calls, 75, [&](const std::string& when) {
    expectInOrder(files, home_.path(), when);
  });

  // A file that cannot be written at all, however often tried: the run
  // ends there, and what comes after it stays as it was.
  for (const std::string stuck : {"new/a/f05", "new/mid", "new/z/deep/f00",
                                  "new/z/deep/f07"}) {
    std::string when = "every call on " + stuck + " failing";
    lay(files);
    auto e = faulty(1, std::to_string(ENOSPC));
    e["FAULT_MATCH"] = stuck;
    e["FAULT_EVERY"] = "1";
    auto r = apply(e);
    EXPECT_EQ(r.status, 1) << when;
    EXPECT_TRUE(r.err.find(stuck + ": No space left on device\n") !=
                std::string::npos)
        << when << "\n" << r.err;
    expectSafe(files, false, when);
    expectInOrder(files, home_.path(), when);
    for (const auto& f : files) {
      if (f.rel.ends_with(stuck)) {
        EXPECT_EQ(contentOf(home_ / f.rel), f.before) << when;
      }
    }
  }

  std::mt19937 rng(20261215);
  std::uniform_int_distribution<long> pick(1, calls);
  for (int round = 0; round < 8; ++round) {
    long k = pick(rng);
    std::string when = fmt::format("killed at call {}", k);
    lay(files);
    auto r = apply(faulty(k, "kill"));
    EXPECT_TRUE(r.status == 128 + SIGKILL || r.status == 0) << when << "\n" << r.err;
    expectSafe(files, true, when);
    expectInOrderOrMadeAhead(files, home_.path(), state_.path(), server_.url(),
                             when);
  }
}

// Each worker holds a descriptor while it makes a file: however low the
// limit on them, a new tree of many files is placed whole.
TEST_F(Placement, ManyNewFilesUnderALowLimitOfOpenFiles) {
  std::vector<dotfile> files;
  for (int i = 0; i < 300; ++i) {
    dotfile f;
    f.rel = fmt::format(".tree/f{:03}", i);
    f.repo = fmt::format("dot-tree/f{:03}", i);
    f.data = fmt::format("file {}\n", i);
    files.push_back(f);
  }
  serve(files);
  for (int limit : {16, 64, 200}) {
    lay(files);
    auto r = runProgram(
        {"/bin/sh", "-c", fmt::format("ulimit -n {}; exec \"$0\" \"$@\"", limit),
         TOVALIN_BIN, "apply", "--os", "ubuntu", "--skip-packages",
         "--skip-setup"},
        env());
    EXPECT_EQ(r.status, 0) << "ulimit -n " << limit << "\n" << r.err;
    expectPlaced(files, fmt::format("ulimit -n {}", limit));
  }
}

// A new tree of `n` files in `dirs` directories, listed one directory after
// another in turn: files of several directories are made at once.
std::vector<dotfile> wideTree(int n, int dirs) {
  std::vector<dotfile> files;
  for (int i = 0; i < n; ++i) {
    dotfile f;
    std::string path = fmt::format("wide/d{}/f{:04}", i % dirs, i);
    f.rel = "." + path;
    f.repo = "dot-" + path;
    f.data = fmt::format("file {}\n", i) + std::string(i % 900, 'w');
    files.push_back(f);
  }
  return files;
}

// A run that failed or was stopped placed the first `placed` of `files`
// (all new) and nothing else, as its summary line says; the record vouches
// for those alone, and restore would remove those alone.
void expectPlacedFirst(const std::vector<dotfile>& files, const runResult& r,
                       const std::string& home, const std::string& state,
                       const std::map<std::string, std::string>& env,
                       const std::string& url, const std::string& when) {
  SCOPED_TRACE(when);
  std::smatch m;
  static const std::regex summary(
      "placed ([0-9,]+) of ([0-9,]+) dotfiles; the rest were left as they were\n");
  ASSERT_TRUE(std::regex_search(r.err, m, summary)) << r.err;
  auto count = [](std::string text) {
    std::erase(text, ',');
    return static_cast<size_t>(std::stoul(text));
  };
  const size_t placed = count(m[1]);
  EXPECT_EQ(count(m[2]), files.size());
  std::set<std::string> removable;
  for (size_t i = 0; i < files.size(); ++i) {
    auto now = contentOf(home + "/" + files[i].rel);
    if (i < placed) {
      EXPECT_EQ(now, files[i].data) << files[i].rel;
      removable.insert("would remove ~/" + files[i].rel);
    } else {
      EXPECT_EQ(now, std::nullopt) << files[i].rel;
    }
  }
  auto store = stateStore::openAt(state + "/tovalin/state.db");
  ASSERT_TRUE(store) << store.error().message;
  auto record = store->entries(url, "ubuntu");
  ASSERT_TRUE(record);
  for (size_t i = 0; i < files.size(); ++i) {
    auto entry = record->find(files[i].repo);
    bool vouched = entry != record->end() && entry->second.placed &&
                   *entry->second.placed == contentDigest(files[i].data);
    EXPECT_EQ(vouched, i < placed) << files[i].rel;
  }
  auto restore = runProgram({TOVALIN_BIN, "restore", "-n"}, env);
  std::set<std::string> listed;
  std::istringstream lines(restore.err);
  for (std::string line; std::getline(lines, line);) {
    // Directories the run made are listed too, and end in "/".
    if (auto at = line.find("would remove ~/");
        at != std::string::npos && !line.ends_with("/"))
      listed.insert(line.substr(at));
  }
  EXPECT_EQ(listed, removable) << restore.err;
  auto runs = runProgram({TOVALIN_BIN, "restore", "--list"}, env);
  // A run stopped before its first file may have left no history at all.
  bool none = placed == 0 && runs.err.find("the backup history is empty") !=
                                 std::string::npos;
  EXPECT_TRUE(none || runs.out.find(fmt::format(": 0 replaced, {} created",
                                                placed)) != std::string::npos)
      << runs.out << runs.err;
}

// A full disk under one directory, well into a run: the files made ahead in
// the others are taken back, and what the run says it placed is exact.
TEST_F(Placement, AFailureAmidNewFilesMadeAtOnceLeavesAnExactPrefix) {
  auto files = wideTree(400, 8);
  serve(files);
  for (long at : {1, 40, 120}) {
    std::string when = fmt::format("every call in d3 failing from its {}th", at);
    lay(files);
    auto e = faulty(at, std::to_string(ENOSPC));
    e["FAULT_MATCH"] = "wide/d3";
    e["FAULT_EVERY"] = "1";
    auto r = apply(e);
    ASSERT_EQ(r.status, 1) << when << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with(": No space left on device\n")) << r.err;
    expectOnlyKnownNames(files, false, when);
    expectPlacedFirst(files, r, home_.path(), state_.path(), env(),
                      server_.url(), when);
    auto again = apply(env());
    EXPECT_EQ(again.status, 0) << again.err;
    expectPlaced(files, when + ", then retried");
    if (::testing::Test::HasFailure()) break;
  }
}

// Stopped by SIGINT or SIGTERM at some moment of a run that makes many new
// files at once: it stops between two files, with an exact summary.
TEST_F(Placement, AStopAmidNewFilesMadeAtOnceLeavesAnExactPrefix) {
  auto files = wideTree(3000, 12);
  serve(files);
  int stopped = 0;
  for (int round = 0; round < 8; ++round) {
    const char* sig = round % 2 == 0 ? "INT" : "TERM";
    std::string when = fmt::format("SIG{} after {} ms", sig, 8 * round);
    lay(files);
    auto r = runProgram(
        {"/bin/sh", "-c",
         fmt::format("umask {:03o}; \"$0\" \"$@\" & pid=$!; sleep {}; "
                     "kill -{} $pid; wait $pid",
                     kUmask, 0.008 * round, sig),
         TOVALIN_BIN, "apply", "--os", "ubuntu", "--skip-packages",
         "--skip-setup"},
        env());
    if (r.status == 0) {
      expectPlaced(files, when + ": through before the signal");
      continue;
    }
    ++stopped;
    expectOnlyKnownNames(files, false, when);
    if (r.err.find(" of 3,000 dotfiles; ") != std::string::npos) {
      expectPlacedFirst(files, r, home_.path(), state_.path(), env(),
                        server_.url(), when);
    } else if (r.err.find("dotfiles: 3,000 new") != std::string::npos) {
      expectPlaced(files, when + ": placed before the signal");
    } else {
      EXPECT_EQ(r.err.find("placing "), std::string::npos) << when << r.err;
      EXPECT_EQ(contentOf(home_ / files[0].rel), std::nullopt) << when;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(stopped, 0) << "no run was stopped";
}

TEST_F(Placement, TwoAppliesAtOnceKeepEveryOriginal) {
  std::vector<dotfile> files;
  for (int i = 0; i < 300; ++i) {
    dotfile f;
    f.rel = fmt::format(".d{}/f{}", i % 9, i);
    f.repo = fmt::format("dot-d{}/f{}", i % 9, i);
    f.before = fmt::format("user file {}\n", i);
    f.beforeMode = i % 2 == 0 ? 0600 : 0644;
    f.data = fmt::format("repository file {}\n", i);
    files.push_back(f);
  }
  serve(files);
  lay(files);
  runResult first;
  std::thread other([&] { first = apply(env()); });
  runResult second = apply(env());
  other.join();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  // The later run found the repository's content in place and kept the
  // backups of the user's own files as the first run left them.
  expectPlaced(files, "after both");
}

TEST_F(Placement, AReadErrorEndsThePlacementBeforeAnythingChanges) {
  std::vector<dotfile> files(2);
  files[0].rel = ".a";
  files[0].repo = "dot-a";
  files[0].before = "mine\n";
  files[0].beforeMode = 0600;
  files[0].data = "theirs\n";
  files[1].rel = ".b";
  files[1].repo = "dot-b";
  files[1].data = "b\n";
  serve(files);
  lay(files);
  auto r = apply(faulty(1, std::to_string(EIO), "read"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("tovalin: read " + (home_ / ".a") +
                              ": Input/output error\n"))
      << r.err;
  EXPECT_EQ(slurp(home_ / ".a"), "mine\n");
  EXPECT_EQ(modeOf(home_ / ".a"), 0600);
  EXPECT_EQ(contentOf(home_ / ".a.tovalin.bak"), std::nullopt);
  EXPECT_EQ(contentOf(home_ / ".b"), std::nullopt);
  expectOnlyKnownNames(files, false, "after the read error");
}

// Entries that land on one destination: each gets its line, the last one is
// placed, and the backup keeps what the user had, not an earlier entry.
TEST_F(Placement, CollidingEntriesPlaceTheLastAndBackUpTheUsersFile) {
  writeFile(home_ / ".bashrc", "mine\n", 0600);
  writeFile(home_ / "cfg/a", "user a\n", 0644);
  fs::create_directory_symlink("cfg", home_ / ".config");
  server_.on("/cli/payload",
             answer(200,
                    makePayload({{"dotfiles/.bashrc", "first\n"},
                                 {"dotfiles/x", "x1\n"},
                                 {"dotfiles/dot-bashrc", "second\n"},
                                 {"dotfiles/./x", "x2\n"},
                                 {"dotfiles/dot-config/a", "through the link\n"},
                                 {"dotfiles/cfg/a", "direct\n"}}),
                    "application/octet-stream"));
  auto r = apply(env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "   .bashrc\n   x\n   .bashrc\n   x\n   .config/a\n   cfg/a\n");
  EXPECT_EQ(slurp(home_ / ".bashrc"), "second\n");
  EXPECT_EQ(slurp(home_ / ".bashrc.tovalin.bak"), "mine\n");
  EXPECT_EQ(slurp(home_ / "x"), "x2\n");
  EXPECT_EQ(contentOf(home_ / "x.tovalin.bak"), std::nullopt);
  // Two names for one file, seen only on the disk: the second placement
  // finds the file the first one made and leaves the backup alone.
  EXPECT_EQ(slurp(home_ / "cfg/a"), "direct\n");
  EXPECT_EQ(slurp(home_ / "cfg/a.tovalin.bak"), "user a\n");
  EXPECT_TRUE(fs::is_symlink(home_ / ".config"));
}

// On a file system that keeps case apart, names that differ only in case are
// two files, each placed and backed up on its own.
TEST_F(Placement, NamesDifferingInCaseAreTwoFilesWhereCaseCounts) {
  writeFile(home_ / "cfg/Foo", "user Foo\n");
  writeFile(home_ / "cfg/foo", "user foo\n");
  server_.on("/cli/payload",
             answer(200,
                    makePayload({{"dotfiles/cfg/Foo", "new Foo\n"},
                                 {"dotfiles/cfg/foo", "new foo\n"},
                                 {"dotfiles/Cfg/foo", "elsewhere\n"}}),
                    "application/octet-stream"));
  auto r = apply(env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(home_ / "cfg/Foo"), "new Foo\n");
  EXPECT_EQ(slurp(home_ / "cfg/Foo.tovalin.bak"), "user Foo\n");
  EXPECT_EQ(slurp(home_ / "cfg/foo"), "new foo\n");
  EXPECT_EQ(slurp(home_ / "cfg/foo.tovalin.bak"), "user foo\n");
  EXPECT_EQ(slurp(home_ / "Cfg/foo"), "elsewhere\n");
}

}  // namespace
}  // namespace tovalin::testing

/*
 * Drives captures end to end against real git repositories in temporary directories, and judges
 * them by file contents, file modes and git's own output. The usual path is open the work tree,
 * plan, run the checks, apply; the capture() helper runs it whole, while tests of refusals and
 * failures call the steps themselves so that they can change the repository between two of them.
 * Every test of the fixture starts from a repository with one commit, whose id serves as the point
 * to reset to or to find HEAD back at. Opening the tree a second time plays the part of a server
 * restart.
 */
#include "commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "pending.h"
#include "server_harness.h"

namespace tovalin {
namespace {

using testing::gitIn;
using testing::slurp;
using testing::tempDir;
using testing::writeFile;

// git ends the id with a newline, which is cut off here so that the result compares equal to the
// ids that answers carry.
std::string head(const std::string& repo) {
  std::string sha = gitIn(repo, {"rev-parse", "HEAD"});
  return sha.substr(0, sha.size() - 1);
}

// Each call goes through openWorkTree, so it also empties the scratch directory and finishes a
// noted capture; tests call it again where they want that effect. A failure is recorded with
// EXPECT, as ASSERT cannot be used in a function that returns a value, and an empty tree is handed
// back.
workTree openTree(const std::string& repo) {
  auto tree = openWorkTree(repo, "main");
  EXPECT_TRUE(tree) << tree.error().message;
  return tree ? *tree : workTree{};
}

// Plans, checks and applies `req`, failing the test on an error.
captureAnswer capture(const std::string& repo, const captureRequest& req) {
  // The order matters: the plan records what the work tree holds now, the checks compare that
  // state with git, and only then is anything written. A failed check marks the test as failed but
  // does not stop the apply; a failed plan does, since there is nothing to dereference.
  auto tree = openTree(repo);
  auto plan = planCapture(repo, req);
  EXPECT_TRUE(plan) << plan.error().message;
  if (!plan) return {};
  auto trackable = checkTrackable(tree, *plan);
  EXPECT_TRUE(trackable) << trackable.error().message;
  auto untouched = checkUntouched(tree, *plan);
  EXPECT_TRUE(untouched) << untouched.error().message;
  // No laterRemoval is passed, so the scratch files are gone by the time this returns and callers
  // may look at the scratch directory at once.
  auto answer = applyCapture(tree, *plan, "alice");
  EXPECT_TRUE(answer) << answer.error().message;
  return answer ? *answer : captureAnswer{};
}

// googletest builds a new fixture object for each test, so no test sees the commits or files of
// another.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two entries with a comment between them: the count of this list is 2, and tests can see
    // whether an edit keeps the comment in its place.
    writeFile(repo_ / "packages/ubuntu.txt", "git\n# editor\nvim\n");
    // The executable mode is there to be kept: a capture that replaced this file with a default
    // 0644 one would show up in the mode checks.
    writeFile(repo_ / "dotfiles/dot-x", "old x\n", 0755);
    gitIn(repo_.path(), {"init", "-q", "-b", "main"});
    gitIn(repo_.path(), {"add", "-A"});
    gitIn(repo_.path(), {"commit", "-q", "-m", "start"});
    start_ = head(repo_.path());
  }
  // The count keeps git's newline, so it is compared with "1\n" for the starting commit alone and
  // "2\n" after one capture.
  std::string commits() {
    return gitIn(repo_.path(), {"rev-list", "--count", "HEAD"});
  }
  tempDir repo_;
  std::string start_;
};

TEST_F(Capture, ReplacesMergesOrKeepsThePackageList) {
  using names = std::vector<std::string>;
  // One request and what it must leave behind. No `packages` means the list was not sent, which
  // differs from an empty list: the first keeps both names, the second drops them. `removed`
  // stands last with a default so that rows without a removal can omit it.
  struct row {
    std::optional<names> packages;
    bool merge;
    const char* wantText;
    int64_t wantCount;
    bool commits;
    std::optional<names> removed = std::nullopt;
  };
  // Lines of names that stay keep their place and comments; new names go
  // last.
  const row cases[] = {
      {std::nullopt, false, "git\n# editor\nvim\n", 2, false},
      {names{"curl"}, false, "# editor\ncurl\n", 1, true},
      {names{"git", "curl"}, true, "git\n# editor\nvim\ncurl\n", 3, true},
      // The same names: the list and its comment stay, nothing is committed.
      {names{"vim", "git"}, false, "git\n# editor\nvim\n", 2, false},
      // One machine's changes: an addition and a removal.
      {names{"curl"}, true, "git\n# editor\ncurl\n", 2, true, names{"vim"}},
      {std::nullopt, false, "# editor\nvim\n", 1, true, names{"git"}},
      // A removal the list never held changes nothing.
      {names{}, true, "git\n# editor\nvim\n", 2, false, names{"htop"}},
      // Nothing sent is an empty list: only the comment stays.
      {names{}, false, "# editor\n", 0, true},
  };
  // Every row starts again from the first commit, so the expected text never builds on the row
  // before and the commit count can only be 1 or 2. For the row with an addition and a removal:
  // git and vim, plus curl, minus vim, gives git and curl, a count of 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantText);
    gitIn(repo_.path(), {"reset", "-q", "--hard", start_});
    captureRequest req{"ubuntu", c.merge, c.packages, {}, c.removed};
    auto answer = capture(repo_.path(), req);
    EXPECT_EQ(slurp(repo_ / "packages/ubuntu.txt"), c.wantText);
    EXPECT_EQ(answer.count, c.wantCount);
    EXPECT_EQ(answer.dotfiles, 0);
    EXPECT_EQ(answer.os, "ubuntu");
    // Holds with and without a commit: the answer names the new commit or, when nothing changed,
    // the HEAD that was there.
    EXPECT_EQ(answer.sha, head(repo_.path()));
    EXPECT_EQ(commits(), c.commits ? "2\n" : "1\n");
    // An empty status needs HEAD, the owner's index and the work tree to agree, so this also shows
    // that the written list was recorded in the index.
    EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain"}), "");
  }
  // Reads the commit of the last row, the empty list, hence 0 packages. A row added after it
  // changes the message expected here.
  auto message = gitIn(repo_.path(), {"log", "-1", "--format=%an <%ae>%n%s"});
  EXPECT_EQ(
      message,
      "alice <alice@localhost>\ncapture ubuntu: 0 packages, 0 dotfiles\n");
}

TEST_F(Capture, WritesChangedDotfilesAndCommitsOnlyTheCapturedPaths) {
  // Work of the owner's own, staged and not: it stays out of the commit.
  writeFile(repo_ / "notes.txt", "mine\n");
  // One file is staged and the other stays untracked, as the commit could pick up either by a
  // different mistake: committing the owner's index, or adding the whole work tree.
  gitIn(repo_.path(), {"add", "notes.txt"});
  writeFile(repo_ / "todo.txt", "later\n");

  // The names are sent out of order, and the new list is expected sorted, "a" before "cask:b". The
  // second dotfile needs two directories that do not exist yet.
  captureRequest req{"macos",
                     false,
                     std::vector<std::string>{"cask:b", "a"},
                     {{"dot-x", "captured\n"},
                      {"dot-config/new/deep", "new\n"}}};
  auto answer = capture(repo_.path(), req);
  EXPECT_EQ(answer.count, 2);
  EXPECT_EQ(answer.dotfiles, 2);
  EXPECT_EQ(answer.os, "macos");
  EXPECT_EQ(answer.sha, head(repo_.path()));
  EXPECT_EQ(
      gitIn(repo_.path(), {"show", "--format=%s", "--name-status", "HEAD"}),
      "capture macos: 2 packages, 2 dotfiles\n\n"
      "A\tdotfiles/dot-config/new/deep\n"
      "M\tdotfiles/dot-x\n"
      "A\tpackages/macos.txt\n");
  // The owner's two files are the only lines: still staged and still untracked, while the captured
  // paths already match in the index.
  EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain"}),
            "A  notes.txt\n?? todo.txt\n");
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-x"), "captured\n");
  EXPECT_EQ(gitIn(repo_.path(), {"show", "HEAD:dotfiles/dot-x"}), "captured\n");
  // The first six characters of this listing are the mode in the index. It must agree with the
  // 0755 on disk, or git would report a mode change after the capture.
  EXPECT_EQ(gitIn(repo_.path(), {"ls-files", "-s", "dotfiles/dot-x"}).substr(0, 6),
            "100755");
  EXPECT_EQ(slurp(repo_ / "packages/macos.txt"), "a\ncask:b\n");
  EXPECT_EQ(testing::modeOf(repo_ / "dotfiles/dot-x"), 0755);
  EXPECT_EQ(testing::modeOf(repo_ / "dotfiles/dot-config/new/deep"), 0644);
  // No temporary file is left beside the ones written, nor in the scratch
  // directory.
  EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain", "--ignored",
                                 "dotfiles", "packages"}),
            "");
  EXPECT_TRUE(std::filesystem::is_empty(repo_ / ".git/tovalin-server"));

  // The same capture again changes nothing: no commit, HEAD answered.
  auto again = capture(repo_.path(), req);
  // Planning compares the request with the files there, so a repeat finds no changed file; the
  // count still tells the length of the whole list, not of a change.
  EXPECT_EQ(again.sha, answer.sha);
  EXPECT_EQ(again.dotfiles, 0);
  EXPECT_EQ(again.count, 2);
}

// Without commits there is no HEAD to build on, so the first repository checks that a commit
// without a parent can be made. The second sends nothing, so no commit comes about and the answer
// has no id to carry.
TEST_F(Capture, MakesTheFirstCommitOfAnEmptyRepository) {
  tempDir fresh;
  gitIn(fresh.path(), {"init", "-q", "-b", "main"});
  auto answer = capture(fresh.path(), {"omarchy",
                                       true,
                                       std::vector<std::string>{"git"},
                                       {{"dot-bashrc", "x"}}});
  EXPECT_EQ(answer.sha, head(fresh.path()));
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.dotfiles, 1);

  tempDir none;
  gitIn(none.path(), {"init", "-q", "-b", "main"});
  auto nothing = capture(none.path(), {"omarchy", false, std::nullopt, {}});
  EXPECT_EQ(nothing.sha, "");  // no commit to name
  EXPECT_EQ(nothing.count, 0);
}

TEST_F(Capture, RefusesPathsThatLeadOutOfPlaceAndWritesNothing) {
  tempDir outside;
  writeFile(repo_ / "dotfiles/file", "f");
  ::mkdir((repo_ / "dotfiles/dir").c_str(), 0755);
  ::symlink(outside.path().c_str(), (repo_ / "dotfiles/link").c_str());
  ::symlink((outside / "target").c_str(),
            (repo_ / "dotfiles/dot-link").c_str());
  // The first two paths run through something in the middle, a plain file and a link; the last two
  // end on a directory and a link. The link of "link/x" leads to a real directory, so following it
  // would succeed: it has to be refused for being a link.
  const std::pair<const char*, const char*> cases[] = {
      {"file/x", "dotfiles/file in the repository is not a directory"},
      {"link/x", "dotfiles/link in the repository is not a directory"},
      {"dir", "dotfiles/dir in the repository is not a regular file"},
      {"dot-link", "dotfiles/dot-link in the repository is not a regular file"},
  };
  for (const auto& [path, want] : cases) {
    captureRequest req{"ubuntu",
                       false,
                       std::vector<std::string>{"new"},
                       {{"dot-ok", "ok"}, {path, "x"}}};
    // Each request also carries a good dotfile and a changed package list. One bad path fails the
    // whole plan, and the checks after the loop show that the good parts were not written either.
    auto plan = planCapture(repo_.path(), req);
    ASSERT_FALSE(plan) << path;
    EXPECT_EQ(plan.error().message, want);
  }
  EXPECT_EQ(slurp(repo_ / "packages/ubuntu.txt"), "git\n# editor\nvim\n");
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-ok"), "<missing>");
  EXPECT_EQ(slurp(outside / "x"), "<missing>");
  EXPECT_EQ(slurp(outside / "target"), "<missing>");
  EXPECT_EQ(commits(), "1\n");
}

TEST_F(Capture, ADirectorySwappedForALinkAfterThePlanIsNeverFollowed) {
  tempDir outside;
  writeFile(repo_ / "dotfiles/dot-config/a", "a");
  gitIn(repo_.path(), {"add", "-A"});
  gitIn(repo_.path(), {"commit", "-q", "-m", "config"});
  std::string before = head(repo_.path());
  // The plan and the check both pass here, while the folder is still a real one. What they found
  // cannot be relied on at the time of writing, so applyCapture has to look at each directory
  // again.
  auto tree = openTree(repo_.path());
  auto plan = planCapture(repo_.path(), {"ubuntu",
                                         false,
                                         std::nullopt,
                                         {{"dot-x", "new x"},
                                          {"dot-config/a", "new a"},
                                          {"dot-config/b", "new b"}}});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(checkUntouched(tree, *plan));
  // Between the plan and the write, the folder becomes a link out.
  std::filesystem::rename(repo_ / "dotfiles/dot-config", outside / "moved");
  ASSERT_EQ(::symlink(outside.path().c_str(),
                      (repo_ / "dotfiles/dot-config").c_str()),
            0);
  auto answer = applyCapture(tree, *plan, "alice");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with(
      "dotfiles/dot-config in the repository is not a directory"))
      << answer.error().message;
  // The folder's real file now lies in "moved" under the link's target; a file directly in the
  // target could only have come from writing through the link.
  EXPECT_EQ(slurp(outside / "a"), "<missing>");
  EXPECT_EQ(slurp(outside / "b"), "<missing>");
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-x"), "old x\n");
  EXPECT_EQ(head(repo_.path()), before);
}

TEST_F(Capture, TenThousandLongPathsGoToGitByStandardInput) {
  // On command lines, these paths would pass the system's limit on the
  // arguments of one program (2.5 MB against 2 MiB); the replay of an
  // interrupted capture as well. One content for most, so the test waits
  // for paths, not for objects.
  const std::string dir = "dot-many/" + std::string(200, 'd') + "/";
  // Each path is 229 characters with "dotfiles/" in front: 9, then 210 for the directory, then 10
  // for the name. Ten thousand of them make 2,290,000 bytes, above 2 MiB, which is 2,097,152.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 10000; ++i) {
    files.emplace(fmt::format("{}file-{:05}", dir, i),
                  i % 5000 == 7 ? fmt::format("{}\n", i) : "same\n");
  }
  // Quotes, a newline and a carriage return in a name would break any list of paths read line by
  // line or with quoting; this one comes through only when names are passed on byte for byte.
  files.emplace("dot-odd/\"quoted\nname\r", "odd\n");
  auto answer = capture(repo_.path(), {"ubuntu", false, std::nullopt, files});
  EXPECT_EQ(answer.dotfiles, 10001);
  std::string captured = head(repo_.path());
  EXPECT_EQ(answer.sha, captured);
  EXPECT_EQ(slurp(repo_ / ("dotfiles/" + dir + "file-09999")), "same\n");
  EXPECT_EQ(slurp(repo_ / ("dotfiles/" + dir + "file-05007")), "5007\n");
  EXPECT_EQ(gitIn(repo_.path(),
                  {"show", "HEAD:dotfiles/dot-odd/\"quoted\nname\r"}),
            "odd\n");
  EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain"}), "");

  // As a kill right after the branch moved leaves it: the files not yet
  // in the work tree.
  std::filesystem::rename(repo_ / "dotfiles/dot-many",
                          repo_ / ".git/moved-away");
  auto tree = openTree(repo_.path());
  // The note says that main goes from start_ to the captured commit, and main is already there.
  // The next opening therefore takes the capture as committed but not written, and restores the
  // files moved away above.
  ASSERT_TRUE(notePending(tree, start_, captured, "refs/heads/main"));
  EXPECT_EQ(openTree(repo_.path()).finished, captured);
  // Files 7 and 5007 are the two with content of their own (i % 5000 == 7), so this one shows that
  // the replay matches contents to paths.
  EXPECT_EQ(slurp(repo_ / ("dotfiles/" + dir + "file-00007")), "7\n");
  EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain"}), "");
}

TEST_F(Capture, ManyFilesShareTheHashingAndEachKeepsItsOwnContent) {
  // Enough files for several git processes to share the hashing, each with
  // a content of its own; half of them replace files there, which the
  // capture leaves to be removed after it.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 2400; ++i) {
    // The directory follows from the number, which the paths checked below rely on: 1200 % 7 is 3,
    // so f1200 lies in d3, and 2399 % 7 is 5, so f2399 lies in d5.
    std::string rel = fmt::format("dot-share/d{}/f{:04}", i % 7, i);
    if (i % 2 == 0) writeFile(repo_ / ("dotfiles/" + rel), "old\n");
    files.emplace(rel, fmt::format("content {}\n", i));
  }
  gitIn(repo_.path(), {"add", "-A"});
  gitIn(repo_.path(), {"commit", "-q", "-m", "half"});
  auto tree = openTree(repo_.path());
  auto plan = planCapture(repo_.path(), {"ubuntu", false, std::nullopt, files});
  ASSERT_TRUE(plan) << plan.error().message;
  // Has to live past the wait at the end of the test: its destructor leaves what is still queued
  // in place, and the scratch directory would then not become empty.
  laterRemoval later;
  auto answer = applyCapture(tree, *plan, "alice", &later);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->dotfiles, 2400);
  // What was committed is what each file holds, and the owner's index knows
  // them all.
  EXPECT_EQ(gitIn(repo_.path(), {"diff", "HEAD", "--name-only"}), "");
  EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain"}), "");
  EXPECT_EQ(gitIn(repo_.path(), {"show", "HEAD:dotfiles/dot-share/d3/f1200"}),
            "content 1200\n");
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-share/d5/f2399"), "content 2399\n");
  // The scratch directory, old files and all, is emptied soon after.
  for (int i = 0; i < 200 && !std::filesystem::is_empty(tree.scratch); ++i)
    ::usleep(50 * 1000);
  // The wait above gives the removing thread up to 200 times 50 ms, ten seconds, and ends as soon
  // as the directory is empty.
  EXPECT_TRUE(std::filesystem::is_empty(tree.scratch));
}

TEST_F(Capture, ADirectoryPutWhereAFileGoesAfterThePlanIsLeftWhole) {
  auto tree = openTree(repo_.path());
  auto plan = planCapture(repo_.path(),
                          {"ubuntu", false, std::nullopt, {{"dot-x", "new x"}}});
  ASSERT_TRUE(plan) << plan.error().message;
  // The plan still says that a regular file is there. Moving the new file over its place must fail
  // on a directory, and the owner's file inside must survive both the attempt and the undo.
  std::filesystem::remove(repo_ / "dotfiles/dot-x");
  writeFile(repo_ / "dotfiles/dot-x/mine", "mine\n");
  laterRemoval later;
  auto answer = applyCapture(tree, *plan, "alice", &later);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find("Is a directory"), std::string::npos)
      << answer.error().message;
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-x/mine"), "mine\n");
  EXPECT_EQ(head(repo_.path()), start_);
}

TEST_F(Capture, HashesEachFileWithTheAttributesOfItsPath) {
  // The two rules sit at different depths, so the right one is found only when git is told the
  // path a file will have, not that of a temporary copy. "text" turns CRLF into LF in the stored
  // object; "raw" matches no rule and keeps its CRLF.
  writeFile(repo_ / ".gitattributes", "*.txt text eol=lf\n");
  writeFile(repo_ / "dotfiles/dot-config/.gitattributes", "*.crlf text\n");
  gitIn(repo_.path(), {"add", "-A"});
  gitIn(repo_.path(), {"commit", "-q", "-m", "attributes"});
  capture(repo_.path(), {"ubuntu",
                         false,
                         std::nullopt,
                         {{"dot-config/a.crlf", "one\r\ntwo\r\n"},
                          {"notes.txt", "three\r\n"},
                          {"raw", "four\r\n"}}});
  EXPECT_EQ(gitIn(repo_.path(), {"show", "HEAD:dotfiles/dot-config/a.crlf"}),
            "one\ntwo\n");
  EXPECT_EQ(gitIn(repo_.path(), {"show", "HEAD:dotfiles/notes.txt"}),
            "three\n");
  EXPECT_EQ(gitIn(repo_.path(), {"show", "HEAD:dotfiles/raw"}), "four\r\n");
}

TEST_F(Capture, RefusesPathsGitCannotTrackBeforeWritingAnything) {
  auto tree = openTree(repo_.path());
  // Spellings that some file systems treat as ".git": another case, a trailing dot or space, and
  // the short name git~1. On disk here they are ordinary names, which is why the plan accepts them
  // and only checkTrackable refuses.
  for (const char* path :
       {".GIT/config", ".Git", "x/.git./config", "x/git~1/c", "x/.git /c"}) {
    captureRequest req{"ubuntu",
                       false,
                       std::vector<std::string>{"new"},
                       {{"dot-ok", "ok"}, {path, "x"}}};
    auto plan = planCapture(repo_.path(), req);
    ASSERT_TRUE(plan) << path;
    auto checked = checkTrackable(tree, *plan);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().message, "Invalid path 'dotfiles/" +
                                           std::string(path) +
                                           "': git cannot track that path");
  }
  EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain", "--ignored"}), "");
  EXPECT_EQ(commits(), "1\n");
}

TEST_F(Capture, BothChecksBeforeWritingAnswerEachForItself) {
  // git itself marks a merge under way with this file, so writing it is enough; no real merge is
  // needed.
  writeFile(repo_ / ".git/MERGE_HEAD", start_ + "\n");
  auto tree = openTree(repo_.path());
  auto plan = planCapture(
      repo_.path(), {"ubuntu", false, std::nullopt, {{"x/.GIT/c", "x"}}});
  ASSERT_TRUE(plan);
  // The path is untrackable and a merge is marked, so both checks must fail, each with its own
  // message; stopping at the first would leave the other result without its error.
  auto checks = checkTrackableAndUntouched(tree, *plan);
  ASSERT_FALSE(checks.trackable);
  EXPECT_EQ(checks.trackable.error().message,
            "Invalid path 'dotfiles/x/.GIT/c': git cannot track that path");
  ASSERT_FALSE(checks.untouched);
  EXPECT_EQ(checks.untouched.error().message,
            "a merge is in progress in the work tree; finish or abort it "
            "first");
  ::unlink((repo_ / ".git/MERGE_HEAD").c_str());
  auto clean = checkTrackableAndUntouched(
      tree, *planCapture(repo_.path(),
                         {"ubuntu", false, std::nullopt, {{"dot-x", "y"}}}));
  EXPECT_TRUE(clean.trackable && clean.untouched);
}

// The checks run beside the capture's first steps; a refusal there leaves
// the branch, the work tree and the object store as they were, also for a
// capture that would change nothing.
TEST_F(Capture, ChecksBesideTheFirstStepsRefuseBeforeAnythingIsWritten) {
  writeFile(repo_ / ".git/MERGE_HEAD", start_ + "\n");
  // Counts the loose objects. Hashing a file into the object store would raise the number even if
  // no commit followed, so an equal count shows that the refusal came before that.
  std::string objects = gitIn(repo_.path(), {"count-objects"});
  auto tree = openTree(repo_.path());
  for (const char* data : {"a new x\n", "old x\n"}) {
    auto plan = planCapture(repo_.path(),
                            {"ubuntu", false, std::nullopt, {{"dot-x", data}}});
    ASSERT_TRUE(plan);
    writeChecks checks;
    laterRemoval later;
    auto answer = applyCapture(tree, *plan, "alice", &later, &checks);
    EXPECT_TRUE(checks.trackable) << data;
    // Only the changed content must make the apply itself fail. For the content already there the
    // test leaves the answer open and relies on the refusal in `checks`, asserted next for both.
    if (std::string_view(data) != "old x\n") {
      EXPECT_FALSE(answer) << data;
    }
    ASSERT_FALSE(checks.untouched) << data;
    EXPECT_EQ(checks.untouched.error().message,
              "a merge is in progress in the work tree; finish or abort it "
              "first");
    EXPECT_EQ(head(repo_.path()), start_);
    EXPECT_EQ(slurp(repo_ / "dotfiles/dot-x"), "old x\n");
    EXPECT_EQ(gitIn(repo_.path(), {"count-objects"}), objects) << data;
  }
  ::unlink((repo_ / ".git/MERGE_HEAD").c_str());
  auto plan = planCapture(repo_.path(),
                          {"ubuntu", false, std::nullopt, {{"dot-x", "y\n"}}});
  ASSERT_TRUE(plan);
  writeChecks checks;
  auto answer = applyCapture(tree, *plan, "alice", nullptr, &checks);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(checks.trackable && checks.untouched);
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-x"), "y\n");
  EXPECT_NE(head(repo_.path()), start_);
}

TEST_F(Capture, RefusesToCaptureOverTheOwnersUncommittedWork) {
  struct row {
    std::vector<std::vector<std::string>> git;  // how the owner left it
    const char* file;                           // written first, if any
    std::string want;
  };
  // In order: edited but not staged, edited and staged, untracked, the package list edited, and
  // dropped from the index while the file stays. Each row touches one path the request below
  // captures, so each must be refused by that name.
  const row cases[] = {
      {{}, "dotfiles/dot-x", "dotfiles/dot-x has uncommitted changes"},
      {{{"add", "dotfiles/dot-x"}},
       "dotfiles/dot-x",
       "dotfiles/dot-x has uncommitted changes"},
      {{}, "dotfiles/dot-new", "dotfiles/dot-new has uncommitted changes"},
      {{}, "packages/ubuntu.txt", "packages/ubuntu.txt has uncommitted changes"},
      {{{"rm", "-q", "--cached", "dotfiles/dot-x"}},
       nullptr,
       "dotfiles/dot-x has uncommitted changes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    gitIn(repo_.path(), {"reset", "-q", "--hard", start_});
    // The reset leaves untracked files alone, so dot-new from an earlier row would stay and be
    // reported in the wrong row without this.
    gitIn(repo_.path(), {"clean", "-qfdx"});
    // Written before the git commands run, as "add" has to stage this content and not the
    // committed one.
    if (c.file != nullptr) writeFile(repo_ / c.file, "the owner's line\n");
    for (const auto& g : c.git) gitIn(repo_.path(), g);
    std::string before = gitIn(repo_.path(), {"status", "--porcelain"});
    auto tree = openTree(repo_.path());
    auto plan = planCapture(repo_.path(),
                            {"ubuntu",
                             false,
                             std::vector<std::string>{"curl"},
                             {{"dot-x", "sent"}, {"dot-new", "sent"}}});
    ASSERT_TRUE(plan);
    auto checked = checkUntouched(tree, *plan);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              c.want + " in the work tree; commit or undo them first");
    EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain"}), before);
    if (c.file != nullptr) {
      EXPECT_EQ(slurp(repo_ / c.file), "the owner's line\n");
    }
  }
}

TEST_F(Capture, RefusesDuringAMergeRebaseCherryPickOrRevert) {
  const std::pair<const char*, const char*> cases[] = {
      {"MERGE_HEAD", "a merge"},
      {"rebase-merge", "a rebase"},
      {"rebase-apply", "a rebase"},
      {"CHERRY_PICK_HEAD", "a cherry-pick"},
      {"REVERT_HEAD", "a revert"},
  };
  auto tree = openTree(repo_.path());
  // An empty request: an operation in progress is refused even when the capture would change no
  // path.
  auto plan = planCapture(repo_.path(), {"ubuntu", false, std::nullopt, {}});
  ASSERT_TRUE(plan);
  for (const auto& [mark, what] : cases) {
    // In a real rebase the two rebase marks are directories; a plain file does here, as the check
    // goes by their presence.
    writeFile(repo_ / (std::string(".git/") + mark), start_ + "\n");
    auto checked = checkUntouched(tree, *plan);
    ASSERT_FALSE(checked) << mark;
    EXPECT_EQ(checked.error().message,
              std::string(what) +
                  " is in progress in the work tree; finish or abort it "
                  "first");
    std::filesystem::remove_all(repo_ / (std::string(".git/") + mark));
  }
  EXPECT_TRUE(checkUntouched(tree, *plan));
}

TEST_F(Capture, IgnoreRulesNeverStopACapture) {
  writeFile(repo_ / ".gitignore", "*\n");
  // The rule ignores every path, this file included, so it can only be added by force.
  gitIn(repo_.path(), {"add", "-f", ".gitignore"});
  gitIn(repo_.path(), {"commit", "-q", "-m", "ignore all"});
  auto first = capture(repo_.path(),
                       {"ubuntu",
                        false,
                        std::vector<std::string>{"curl"},
                        {{"dot-config/.gitignore", "*\n"}, {"dot-new", "n"}}});
  EXPECT_EQ(first.dotfiles, 2);
  // By now dot-config holds a captured .gitignore that ignores everything beside it, so this file
  // is ignored by two rules and must still be committed.
  auto second = capture(repo_.path(),
                        {"ubuntu", false, std::nullopt, {{"dot-config/x", "x"}}});
  EXPECT_EQ(second.dotfiles, 1);
  EXPECT_EQ(gitIn(repo_.path(), {"ls-tree", "-r", "--name-only", "HEAD"}),
            ".gitignore\ndotfiles/dot-config/.gitignore\ndotfiles/dot-config/"
            "x\ndotfiles/dot-new\ndotfiles/dot-x\npackages/ubuntu.txt\n");
  EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain"}), "");
}

TEST_F(Capture, AFailureAfterTheCommitPutsEverythingBack) {
  // The owner's index is locked, so recording the files there fails after
  // the branch moved and the work tree was written.
  writeFile(repo_ / ".git/index.lock", "");
  auto tree = openTree(repo_.path());
  auto plan = planCapture(repo_.path(),
                          {"ubuntu",
                           false,
                           std::vector<std::string>{"curl"},
                           {{"dot-x", "new x"}, {"dot-config/a/b", "new"}}});
  ASSERT_TRUE(plan);
  auto answer = applyCapture(tree, *plan, "alice");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with(
      "git update-index: Unable to create '" + repo_.path() +
      "/.git/index.lock': File exists"))
      << answer.error().message;
  ::unlink((repo_ / ".git/index.lock").c_str());
  EXPECT_EQ(head(repo_.path()), start_);
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-x"), "old x\n");
  // Content alone is not enough for an undo: the file must also be executable again, or git would
  // report it as changed.
  EXPECT_EQ(testing::modeOf(repo_ / "dotfiles/dot-x"), 0755);
  EXPECT_EQ(slurp(repo_ / "packages/ubuntu.txt"), "git\n# editor\nvim\n");
  // The directories made for dot-config/a/b go as well, not just the file in them.
  EXPECT_FALSE(std::filesystem::exists(repo_ / "dotfiles/dot-config"));
  EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain", "--ignored"}), "");
  EXPECT_TRUE(std::filesystem::is_empty(repo_ / ".git/tovalin-server"));
}

// The undo of a failed capture walks the way down as the writes did: a
// folder swapped for a link after the files were written (here by a git
// that does so, then fails) is never written through.
TEST_F(Capture, PuttingAFailedCaptureBackNeverFollowsALinkSwappedIn) {
  writeFile(repo_ / "dotfiles/dot-config/a", "old a\n");
  gitIn(repo_.path(), {"add", "-A"});
  gitIn(repo_.path(), {"commit", "-q", "-m", "config"});
  std::string before = head(repo_.path());
  tempDir bin, outside, moved;
  // Stands in front of git and passes everything on, except the call that records paths in the
  // owner's index. That call swaps the folder for a link and fails, which sets off the undo at a
  // moment when the files are already written.
  testing::writeScript(
      bin.path(), "git",
      "case \"$*\" in *'update-index -z --index-info'*)\n"
      "  mv '" + repo_ / "dotfiles/dot-config" + "' '" + moved / "config" +
          "'\n"
      "  ln -s '" + outside.path() + "' '" + repo_ / "dotfiles/dot-config" +
          "'\n"
      "  echo 'swapped' >&2; exit 1;;\n"
      "esac\n"
      "exec /usr/bin/git \"$@\"\n");
  const char* path = std::getenv("PATH");
  testing::scopedEnv withGit("PATH",
                             (bin.path() + ":" + (path ? path : "")).c_str());
  auto tree = openTree(repo_.path());
  auto plan = planCapture(
      repo_.path(),
      {"ubuntu", false, std::nullopt,
       {{"dot-x", "new x"}, {"dot-config/a", "new a"}, {"dot-config/b", "b"}}});
  ASSERT_TRUE(plan);
  auto answer = applyCapture(tree, *plan, "alice");
  ASSERT_FALSE(answer);
  // Both paths below the swapped folder are named, the replaced one and the new one, as neither
  // can be reached without the link. The failure of one path does not keep dot-x from being put
  // back.
  EXPECT_EQ(answer.error().message,
            "git update-index: swapped; not put back: dotfiles/dot-config/a, "
            "dotfiles/dot-config/b");
  // Nothing reached the link's target; the rest is put back.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-x"), "old x\n");
  EXPECT_EQ(head(repo_.path()), before);
}

TEST_F(Capture, OpeningTheWorkTreeFinishesACaptureAKilledRunCommitted) {
  // As a kill right after the branch moved leaves it: the commit on the
  // branch, the work tree and the index as they were.
  gitIn(repo_.path(), {"checkout", "-q", "-b", "side"});
  writeFile(repo_ / "dotfiles/dot-x", "captured x\n", 0755);
  writeFile(repo_ / "dotfiles/dot-new/deep", "new\n");
  gitIn(repo_.path(), {"add", "-A"});
  gitIn(repo_.path(), {"commit", "-q", "-m", "capture"});
  std::string captured = head(repo_.path());
  gitIn(repo_.path(), {"checkout", "-q", "main"});
  gitIn(repo_.path(), {"branch", "-q", "-D", "side"});
  auto tree = openTree(repo_.path());
  // A note whose branch never moved is left alone.
  ASSERT_TRUE(notePending(tree, start_, captured, "refs/heads/main"));
  EXPECT_EQ(openTree(repo_.path()).finished, "");
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-x"), "old x\n");

  ASSERT_TRUE(notePending(tree, start_, captured, "refs/heads/main"));
  // Moves the branch alone, without touching the index or the files, which is the state between
  // the commit and the writes.
  gitIn(repo_.path(), {"update-ref", "refs/heads/main", captured});
  auto reopened = openTree(repo_.path());
  EXPECT_EQ(reopened.finished, captured);
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-x"), "captured x\n");
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-new/deep"), "new\n");
  EXPECT_EQ(gitIn(repo_.path(), {"status", "--porcelain", "--ignored"}), "");
  EXPECT_TRUE(std::filesystem::is_empty(reopened.scratch));
  // Finishing happens once: a later start must not write the same capture again over what the
  // owner has done since.
  EXPECT_EQ(openTree(repo_.path()).finished, "");
}

TEST_F(Capture, OpeningTheWorkTreeRemovesWhatAKilledRunLeft) {
  // These writes also create the scratch directory before it is opened, so the 0700 checked at the
  // end has to hold for a directory that was already there, not only for a new one.
  writeFile(repo_ / ".git/tovalin-server/file-Ab12Cd", "half a capture");
  writeFile(repo_ / ".git/tovalin-server/index-Xy34Zw", "");
  auto tree = openTree(repo_.path());
  EXPECT_EQ(tree.gitDir, repo_.path() + "/.git");
  EXPECT_EQ(tree.scratch, repo_.path() + "/.git/tovalin-server");
  EXPECT_TRUE(std::filesystem::is_empty(tree.scratch));
  EXPECT_EQ(testing::modeOf(tree.scratch), 0700);
}

}  // namespace
}  // namespace tovalin

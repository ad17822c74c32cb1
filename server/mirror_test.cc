#include "mirror.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "server_harness.h"

namespace tovalin {
namespace {

using testing::gitIn;
using testing::tempDir;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class Mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeExampleRepo(repo_.path());
    gitIn(dir_.path(), {"init", "-q", "--bare", "backup.git"});
    gitIn(repo_.path(), {"remote", "add", "backup", dir_ / "backup.git"});
  }
  std::string head() const { return trimmed(gitIn(repo_.path(), {"rev-parse", "HEAD"})); }
  std::string commit(const std::string& text) {
    testing::writeFile(repo_ / "dotfiles/dot-note", text);
    gitIn(repo_.path(), {"add", "dotfiles/dot-note"});
    gitIn(repo_.path(), {"commit", "-q", "-m", text});
    return head();
  }
  // The backup's main, or "" when it has none.
  std::string backupMain() const {
    tempDir scratch;
    std::string out;
    try {
      out = gitIn(scratch.path(), {"--git-dir", dir_ / "backup.git", "rev-parse",
                                   "--verify", "--quiet", "refs/heads/main"});
    } catch (...) {
      return "";
    }
    return trimmed(out);
  }
  tempDir repo_, dir_;
};

TEST_F(Mirror, PushesTheBranchAsItStandsAfterEachAsk) {
  mirror m(repo_.path(), "main", "backup");
  m.push();
  m.idle();
  EXPECT_EQ(backupMain(), head());
  std::string second = commit("one");
  std::string third = commit("two");
  m.push();
  m.push();  // folds into the push under way or the one after it
  m.idle();
  EXPECT_EQ(backupMain(), third);
  EXPECT_NE(second, third);
}

TEST_F(Mirror, AFailedPushLeavesTheCommitAndTheNextOneCatchesUp) {
  // A path where no repository is yet.
  const std::string later = dir_ / "later.git";
  {
    mirror m(repo_.path(), "main", later);
    std::string first = commit("one");
    m.push();
    m.idle();
    EXPECT_EQ(head(), first);  // the local commit stays
  }
  gitIn(dir_.path(), {"init", "-q", "--bare", "later.git"});
  mirror m(repo_.path(), "main", later);
  std::string second = commit("two");
  m.push();
  m.idle();
  tempDir scratch;
  EXPECT_EQ(trimmed(gitIn(scratch.path(), {"--git-dir", later, "rev-parse", "refs/heads/main"})),
            second);
  EXPECT_EQ(trimmed(gitIn(scratch.path(),
                          {"--git-dir", later, "rev-list", "--count", "refs/heads/main"})),
            "3");  // the example's commit and both since
}

TEST_F(Mirror, TheRemoteIsCheckedAtStart) {
  EXPECT_TRUE(checkRemote(repo_.path(), "backup"));
  EXPECT_TRUE(checkRemote(repo_.path(), dir_ / "anything.git"));
  EXPECT_TRUE(checkRemote(repo_.path(), "git@example.com:me/config.git"));
  const std::pair<std::string, std::string> bad[] = {
      {"backpu", "--push: " + repo_.path() + " has no remote named backpu"},
      {"", "--push needs a git remote, not \"\""},
      {"--mirror", "--push needs a git remote, not \"--mirror\""},
  };
  for (const auto& [remote, message] : bad) {
    auto checked = checkRemote(repo_.path(), remote);
    ASSERT_FALSE(checked) << remote;
    EXPECT_EQ(checked.error().message, message);
  }
}

}  // namespace
}  // namespace tovalin

/*
 * Runs mirror and checkRemote on real repositories in temporary directories, with a bare one as
 * the remote. The push tests ask, wait in idle for the worker thread to finish, and only then look
 * at the remote. For a host that never answers, a fake ssh is put first on PATH, and the tests
 * then read the log and check that its process is gone. In those tests the mirror lives in an
 * inner block, so its thread has been joined before the captured log is read.
 */
#include "mirror.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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
  // The remote is bare because git by default refuses a push to the branch checked out in a
  // repository with a work tree.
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
    // An empty directory to run in, so that --git-dir alone decides which repository is asked.
    tempDir scratch;
    std::string out;
    try {
      out = gitIn(scratch.path(), {"--git-dir", dir_ / "backup.git", "rev-parse",
                                   "--verify", "--quiet", "refs/heads/main"});
    } catch (...) {
      // rev-parse --verify fails when the branch does not exist, which is the state before a first
      // push.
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
  // Only the newest commit will do: a push that stopped at the first of the two would leave the
  // backup at second, which the next check shows to be a different commit.
  EXPECT_EQ(backupMain(), third);
  EXPECT_NE(second, third);
}

TEST_F(Mirror, AFailedPushLeavesTheCommitAndTheNextOneCatchesUp) {
  // A path where no repository is yet.
  const std::string later = dir_ / "later.git";
  {
    // This mirror is destroyed before the repository is created, so the push that succeeds later
    // comes from a new one that knows nothing of the failure.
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

// An ssh on PATH that notes its process id and arguments, then never
// answers: a remote host that has gone silent.
class SilentRemote : public Mirror {
 protected:
  // Both ssh variables are cleared because mirror::run adds its own ssh command only when neither
  // is set; with one inherited from the caller, the fake might never run and the options checked
  // below would be absent.
  void SetUp() override {
    Mirror::SetUp();
    // The arguments are written under another name and then moved into place, so a reader never
    // finds the file half written. exec keeps the shell's process id for sleep, so the id noted is
    // that of the process that must be ended.
    testing::writeFile(bin_ / "ssh",
                       "#!/bin/sh\necho \"$$ $*\" >\"" + (dir_ / "ssh-args.new") +
                           "\"\nmv \"" + (dir_ / "ssh-args.new") + "\" \"" +
                           (dir_ / "ssh-args") + "\"\nexec sleep 60\n",
                       0755);
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin_.path() + ":" + oldPath_).c_str(), 1);
    ::unsetenv("GIT_SSH_COMMAND");
    ::unsetenv("GIT_SSH");
  }
  // The environment belongs to the whole process, so the tests that run next would otherwise find
  // the fake ssh too.
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  // The fake ssh's process id, once it started, waiting for it a while.
  pid_t sshStarted() {
    // 200 tries 50 ms apart, about ten seconds in all.
    for (int i = 0; i < 200; ++i) {
      std::string args = testing::slurp(dir_ / "ssh-args");
      // stoi stops at the space after the process id, so "1234 -o BatchMode=yes" gives 1234.
      if (args != "<missing>") return std::stoi(args);
      ::poll(nullptr, 0, 50);
    }
    return -1;
  }
  // True once `pid` is gone, waiting for it a while.
  static bool ended(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      // Signal 0 delivers nothing and only asks whether the process exists. Other errors, such as
      // a lack of permission, mean that it does, so ESRCH alone counts as gone.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      ::poll(nullptr, 0, 50);
    }
    return false;
  }
  tempDir bin_;
  std::string oldPath_;
};

TEST_F(SilentRemote, APushMeetsItsTimeLimit) {
  ::testing::internal::CaptureStderr();
  {
    // One second against the fake's sixty, so it is the limit that ends the push.
    mirror m(repo_.path(), "main", "git@example.invalid:me/config.git",
             std::chrono::seconds(1));
    m.push();
    m.idle();
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("push of main to git@example.invalid:me/config.git ended "
                     "unfinished after 1 s (tried again after the next "
                     "capture)\n"),
            std::string::npos)
      << log;
  std::string args = testing::slurp(dir_ / "ssh-args");
  // The spaces at both ends make the match cover whole arguments: a timeout of 150 would not pass
  // for 15.
  EXPECT_NE(args.find(" -o BatchMode=yes -o ConnectTimeout=15 "),
            std::string::npos)
      << args;
  pid_t ssh = std::stoi(args);
  EXPECT_TRUE(ended(ssh));
}

TEST_F(SilentRemote, AStopEndsAPushUnderWayAndSaysSo) {
  ::testing::internal::CaptureStderr();
  pid_t ssh = -1;
  {
    // The default limit of 300 s is far off, so only the destructor at the end of this block can
    // end the push, once its grace of three seconds has passed.
    mirror m(repo_.path(), "main", "git@example.invalid:me/config.git");
    m.push();
    // Waiting here makes sure the push has got as far as ssh before the stop begins.
    ssh = sshStarted();
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  // This must end the test on failure: -1 given to kill stands for all the processes it may
  // signal, not for one.
  ASSERT_GT(ssh, 0);
  EXPECT_NE(log.find("push of main to git@example.invalid:me/config.git ended "
                     "unfinished: the server is stopping\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(ended(ssh));
}

TEST_F(Mirror, TheRemoteIsCheckedAtStart) {
  EXPECT_TRUE(checkRemote(repo_.path(), "backup"));
  // No such repository exists, yet the "/" is enough: a path or URL is accepted without being
  // tried.
  EXPECT_TRUE(checkRemote(repo_.path(), dir_ / "anything.git"));
  EXPECT_TRUE(checkRemote(repo_.path(), "git@example.com:me/config.git"));
  const std::pair<std::string, std::string> bad[] = {
      {"backpu", "--push: " + repo_.path() + " has no remote named backpu"},
      {"", "--push needs a git remote, not \"\""},
      {"--mirror", "--push needs a git remote, not \"--mirror\""},
  };
  // The empty name and the one with a leading dash are refused before git is run; "backpu" gets as
  // far as git remote get-url.
  for (const auto& [remote, message] : bad) {
    auto checked = checkRemote(repo_.path(), remote);
    ASSERT_FALSE(checked) << remote;
    EXPECT_EQ(checked.error().message, message);
  }
}

}  // namespace
}  // namespace tovalin

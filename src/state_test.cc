/*
 * Checks where the state directory is placed, how it is created, and that its lock keeps a second
 * holder out until the first lets go or dies. The directory and lock tests work on real files in
 * temporary directories. Paths come from process-wide environment variables, which each case sets
 * before calling in.
 */
#include "state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin {
namespace {

using testing::scopedEnv;
using testing::tempDir;

TEST(StatePath, PrefersAnAbsoluteXdgStateHome) {
  struct row {
    const char* xdg;
    const char* home;
    const char* want;
  };
  // An empty XDG_STATE_HOME counts as relative, as its first character is not a slash, so the HOME
  // path is used.
  const row cases[] = {
      {"/x/state/", "/home/u", "/x/state/tovalin"},
      {"relative/state", "/home/u", "/home/u/.local/state/tovalin"},
      {"", "/home/u/", "/home/u/.local/state/tovalin"},
      {nullptr, "/home/u", "/home/u/.local/state/tovalin"},
      {"/x", nullptr, "/x/tovalin"},
      {nullptr, "", ""},
      {"relative", nullptr, ""},
  };
  for (const auto& c : cases) {
    scopedEnv xdg("XDG_STATE_HOME", c.xdg);
    scopedEnv home("HOME", c.home);
    // A null pointer must not be streamed as a C string, so a dash stands in.
    EXPECT_EQ(statePath(), c.want) << (c.xdg ? c.xdg : "-") << " "
                                   << (c.home ? c.home : "-");
  }
}

TEST(StateDir, IsMadePrivateWhenMissing) {
  tempDir home;
  scopedEnv xdg("XDG_STATE_HOME", nullptr);
  scopedEnv h("HOME", home.path().c_str());
  // A fixed mask keeps the modes below independent of the caller's: 0700 with 022 masked out stays
  // 0700.
  mode_t oldMask = ::umask(022);
  auto dir = stateDir();
  ::umask(oldMask);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, home / ".local/state/tovalin");
  for (const char* rel : {".local", ".local/state", ".local/state/tovalin"})
    EXPECT_EQ(testing::modeOf(home / rel), 0700) << rel;

  scopedEnv none("HOME", nullptr);
  auto missing = stateDir();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "$HOME is not defined");

  testing::writeFile(home / "file", "");
  // An absolute value skips the check of HOME, which is unset here, so the error comes from making
  // the directory below a regular file.
  scopedEnv blocked("XDG_STATE_HOME", (home / "file").c_str());
  auto refused = stateDir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "mkdir " + (home / "file/tovalin") + ": Not a directory");
}

// Two open file descriptions of the lock file in one process conflict as two
// runs do: the second waits, says so once, and goes on when the first ends.
TEST(RunLock, SecondHolderWaitsUntilTheFirstLetsGo) {
  tempDir dir;
  auto first = runLock::take(dir.path(), [] { ADD_FAILURE() << "waited"; });
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(testing::modeOf(dir / "lock") & 0077, 0);

  std::promise<void> waiting;
  std::atomic<bool> taken = false;
  int calls = 0;
  std::thread second([&] {
    auto held = runLock::take(dir.path(), [&] {
      ++calls;
      waiting.set_value();
    });
    EXPECT_TRUE(held);
    taken = true;
  });
  waiting.get_future().wait();
  // Not a race: the callback runs only after the non-blocking attempt failed, and first still
  // holds the lock.
  EXPECT_FALSE(taken);
  *first = runLock();  // lets go
  second.join();
  EXPECT_TRUE(taken);
  // A plain int is enough, since join() orders the thread's write before this read.
  EXPECT_EQ(calls, 1);
}

// A holder killed outright leaves nothing behind that keeps the next run out.
TEST(RunLock, KilledHolderReleasesIt) {
  tempDir dir;
  std::string path = dir / "lock";
  // The child writes its byte only once it has the lock, so the parent cannot get there first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the child of a test process.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // With the parent's write end closed, a child that exits early gives end of file here instead of
  // a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  bool killed = false;
  // Killing from the callback proves the lock was contended, and leaves only the child's death to
  // release it.
  auto held = runLock::take(dir.path(), [&] {
    killed = ::kill(child, SIGKILL) == 0;
  });
  // Reaped before the assertions, so that a failing one leaves no zombie.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(*held);
  EXPECT_TRUE(killed);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(RunLock, RefusesALockFileThatIsNoFile) {
  tempDir dir;
  // Opening the FIFO does not block, and the file type check refuses it before any lock is tried.
  ASSERT_EQ(::mkfifo((dir / "lock").c_str(), 0600), 0);
  auto held = runLock::take(dir.path(), [] {});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "open " + (dir / "lock") + ": not a regular file");
}

}  // namespace
}  // namespace tovalin

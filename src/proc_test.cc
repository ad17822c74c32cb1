/*
 * Runs real child processes through the functions of proc.h and compares their output and error
 * texts exactly. The fixture puts a temporary directory first on PATH, and the tests write small
 * shell scripts there under the names to be looked up. The system directories follow, for tools
 * such as ls and head that the scripts call.
 */
#include "proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin {
namespace {

using testing::tempDir;

class Proc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. An unset PATH comes back
    // as an empty one.
    oldPath_ = p ? p : "";
    ::setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  tempDir bin_;
  std::string oldPath_;
};

TEST_F(Proc, RunCmdReportsHowTheChildEnded) {
  testing::writeScript(bin_.path(), "exits", "exit \"$1\"\n");
  // The shell kills itself, so the child ends by a signal and not by an exit status.
  testing::writeScript(bin_.path(), "dies", "kill -9 $$\n");
  EXPECT_TRUE(runCmd({"exits", "0"}));
  auto three = runCmd({"exits", "3"});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message, "exit status 3");
  auto killed = runCmd({"dies"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message, "signal: Killed");
  auto missing = runCmd({"no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "exec: \"no-such-program\": executable file not found in $PATH");
}

TEST_F(Proc, RunCmdRunsInTheGivenDirectoryWithoutOurDescriptors) {
  tempDir work;
  // No O_CLOEXEC on purpose, and a number ls would not pick for its own use.
  int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD takes the lowest free number from 50 up, and the duplicate has no close-on-exec flag,
  // so only the spawn code can keep it from the child.
  int leaked = ::fcntl(opened, F_DUPFD, 50);
  ::close(opened);
  ASSERT_GE(leaked, 50);
  testing::writeScript(bin_.path(), "probe",
                       "pwd > \"$1\"; ls /proc/self/fd >> \"$1\"\n");
  ASSERT_TRUE(runCmd({"probe", work / "out"}, work.path()));
  ::close(leaked);
  std::string out = testing::slurp(work / "out");
  // The script's first line is its working directory; the descriptor listing follows.
  EXPECT_EQ(out.substr(0, out.find('\n')), work.path());
  // The listing shows 0, 1, 2 and the descriptor ls itself opened.
  EXPECT_EQ(out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out;
}

TEST_F(Proc, CaptureOutputKeepsStdoutAndDrainsAChattyStderr) {
  // 1 MiB on standard error would fill its pipe and stall a reader that only
  // reads standard output.
  testing::writeScript(bin_.path(), "chatty",
                       "head -c 1048576 /dev/zero >&2; read x && echo got-input; echo b a\n");
  auto out = captureOutput({"chatty"});
  ASSERT_TRUE(out) << out.error().message;
  // `read` fails at once on the null device, so "got-input" is never printed.
  EXPECT_EQ(*out, "b a\n");  // standard input is empty

  testing::writeScript(bin_.path(), "failing", "echo partial; exit 2\n");
  auto failed = captureOutput({"failing"});
  // "partial" was captured, yet a non-zero exit yields only the error.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "exit status 2");

  testing::writeScript(bin_.path(), "complains",
                       "echo out; echo why >&2; exit 1\n");
  std::string why;
  auto complained = captureOutput({"complains"}, &why);
  ASSERT_FALSE(complained);
  // The child's own words are kept although the call failed.
  EXPECT_EQ(why, "why\n");
}

TEST_F(Proc, OpenBrowserStartsXdgOpenWithoutWaiting) {
  tempDir work;
  // Written under another name and then moved, so the wait below never reads a half-written file.
  // That wait lasts at most 500 times 10 ms, about 5 seconds.
  testing::writeScript(bin_.path(), "xdg-open",
                       "echo \"$1\" > \"" + (work / "url.tmp") + "\"; mv \"" +
                           (work / "url.tmp") + "\" \"" + (work / "url") + "\"\n");
  ASSERT_TRUE(openBrowser("https://example.test/?tab=settings"));
  // The opener runs on its own; wait for its file rather than for it.
  for (int i = 0; i < 500 && testing::slurp(work / "url") == "<missing>"; ++i) ::usleep(10000);
  EXPECT_EQ(testing::slurp(work / "url"), "https://example.test/?tab=settings\n");

  ::setenv("PATH", "/nonexistent", 1);
  // The lookup fails before any child starts, so even a call that does not wait can report it.
  auto missing = openBrowser("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "exec: \"xdg-open\": executable file not found in $PATH");
}

TEST_F(Proc, OpenBrowserStartsOpenOnAMac) {
  EXPECT_EQ(urlOpener("Darwin"), "open");
  // "darwin" is here because the comparison minds case.
  for (const char* kernel : {"Linux", "darwin", "FreeBSD", ""})
    EXPECT_EQ(urlOpener(kernel), "xdg-open") << kernel;
  tempDir work;
  // Both on the path: the kernel's name alone picks one.
  testing::writeScript(bin_.path(), "xdg-open", "exit 1\n");
  testing::writeScript(bin_.path(), "open",
                       "echo \"$1\" > \"" + (work / "url.tmp") + "\"; mv \"" +
                           (work / "url.tmp") + "\" \"" + (work / "url") + "\"\n");
  ASSERT_TRUE(openBrowser("https://example.test/tokens", "Darwin"));
  for (int i = 0; i < 500 && testing::slurp(work / "url") == "<missing>"; ++i) ::usleep(10000);
  EXPECT_EQ(testing::slurp(work / "url"), "https://example.test/tokens\n");

  ::setenv("PATH", bin_.path().c_str(), 1);
  ::unlink((bin_ / "open").c_str());
  // PATH now holds only the scripts' directory, where xdg-open remains: the error shows there is
  // no falling back to it.
  auto missing = openBrowser("x", "Darwin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "exec: \"open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tovalin

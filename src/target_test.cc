/*
 * Checks how the target system is chosen: a given name is accepted or refused as it stands, and an
 * empty one leads to detection. Detection depends on the kernel name and on finding pacman, so
 * each test sets PATH itself.
 */
#include "target.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform.h"

namespace tovalin {
namespace {

TEST(ResolveOS, TakesAGivenNameAsItIs) {
  testing::scopedEnv path("PATH", "");
  for (const char* os : {"omarchy", "macos", "ubuntu"}) EXPECT_EQ(resolveOS(os).value(), os);
  // Names are compared exactly, so capitals, a leading space or a near name all fail.
  for (const char* bad : {"Ubuntu", "mac", "arch", "--prune", " ubuntu"}) {
    auto got = resolveOS(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "--os must be omarchy, macos or ubuntu");
  }
}

TEST(ResolveOS, DetectsOmarchyByPacmanOnly) {
  testing::tempDir bin;
  testing::scopedEnv path("PATH", "");
  EXPECT_EQ(resolveOS("").value(), "ubuntu");
  // Only the program's presence counts; the script need never run.
  testing::writeScript(bin.path(), "pacman", "exit 0\n");
  ::setenv("PATH", ("/nonexistent:" + bin.path()).c_str(), 1);
  EXPECT_EQ(resolveOS("").value(), "omarchy");
}

TEST(DetectOS, TakesADarwinKernelForAMacWhateverThePath) {
  testing::tempDir bin;
  testing::writeScript(bin.path(), "pacman", "exit 0\n");
  testing::scopedEnv path("PATH", bin.path().c_str());
  // The pacman on PATH would mean "omarchy", but the kernel is checked first.
  EXPECT_EQ(detectOS("Darwin"), "macos");
  // Any other kernel (or none known) goes by pacman, as before.
  for (const char* kernel : {"Linux", "darwin", "FreeBSD", ""})
    EXPECT_EQ(detectOS(kernel), "omarchy") << kernel;
  ::setenv("PATH", "", 1);
  EXPECT_EQ(detectOS("Darwin"), "macos");
  EXPECT_EQ(detectOS("Linux"), "ubuntu");
}

TEST(DetectOS, ResolveOSAsksThisMachinesKernel) {
  testing::scopedEnv path("PATH", "");
  EXPECT_EQ(resolveOS("").value(), detectOS(kernelName()));
  // The tests run on Linux: its kernel's name reaches the rule as uname()
  // gives it.
  EXPECT_EQ(kernelName(), "Linux");
}

}  // namespace
}  // namespace tovalin

#include "target.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin {
namespace {

TEST(ResolveOS, TakesAGivenNameAsItIs) {
  testing::scopedEnv path("PATH", "");
  for (const char* os : {"omarchy", "macos", "ubuntu"}) EXPECT_EQ(resolveOS(os).value(), os);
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
  testing::writeScript(bin.path(), "pacman", "exit 0\n");
  ::setenv("PATH", ("/nonexistent:" + bin.path()).c_str(), 1);
  EXPECT_EQ(resolveOS("").value(), "omarchy");
}

}  // namespace
}  // namespace tovalin

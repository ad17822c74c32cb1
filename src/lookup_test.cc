/*
 * Puts temporary directories on PATH and checks which path findProgram returns, or that it returns
 * none. Each test fills its directories before a scopedPath puts them on PATH for one scope. PATH
 * and the working directory belong to the whole process, so tests that change them cannot share it
 * at the same time.
 */
#include "lookup.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin {
namespace {

using testing::tempDir;

// Sets PATH for one test and puts the old value back.
struct scopedPath {
  std::string old;
  // Kept apart from `old`, so that a PATH that was set but empty comes back empty, not unset.
  bool had;
  explicit scopedPath(const char* value) {
    const char* p = std::getenv("PATH");
    had = p != nullptr;
    if (had) old = p;
    if (value == nullptr) {
      ::unsetenv("PATH");
    } else {
      ::setenv("PATH", value, 1);
    }
  }
  ~scopedPath() {
    if (had) {
      ::setenv("PATH", old.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
};

// Directory `a` is searched first and holds both names, but a/tool has no execute permission and
// a/dir is a directory, so both searches go on to `b`.
TEST(FindProgram, TakesTheFirstExecutableOnThePath) {
  tempDir a, b;
  testing::writeFile(a / "tool", "not executable", 0644);
  testing::writeScript(b.path(), "tool", "exit 0\n");
  ::mkdir((a / "dir").c_str(), 0755);
  testing::writeScript(b.path(), "dir", "exit 0\n");
  scopedPath p((a.path() + ":" + b.path()).c_str());
  EXPECT_EQ(findProgram("tool"), b / "tool");
  EXPECT_EQ(findProgram("dir"), b / "dir");  // a directory never matches
  EXPECT_EQ(findProgram("absent"), std::nullopt);
  EXPECT_EQ(findProgram(b / "tool"), b / "tool");  // a slash skips the search
}

TEST(FindProgram, EmptyOrUnsetPathFindsNothing) {
  {
    scopedPath p("");
    EXPECT_EQ(findProgram("sh"), std::nullopt);
  }
  {
    scopedPath p(nullptr);
    EXPECT_EQ(findProgram("sh"), std::nullopt);
  }
}

TEST(FindProgram, AHitThroughARelativeEntryCountsAsNotFound) {
  tempDir cwd, later;
  testing::writeScript(cwd.path(), "tool", "exit 0\n");
  testing::writeScript(later.path(), "tool", "exit 0\n");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  // The empty entry is tried as "./tool", like ".", so both paths end the search there although
  // `later` has a tool too.
  for (std::string path : {":" + later.path(), "." + std::string(":") + later.path()}) {
    scopedPath p(path.c_str());
    EXPECT_EQ(findProgram("tool"), std::nullopt) << path;
  }
  {
    // Not there through the relative entry: the search goes on.
    testing::writeScript(later.path(), "other", "exit 0\n");
    scopedPath p((".:" + later.path()).c_str());
    EXPECT_EQ(findProgram("other"), later / "other");
  }
  ASSERT_EQ(::chdir(old), 0);
}

}  // namespace
}  // namespace tovalin

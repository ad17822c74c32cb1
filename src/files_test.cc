#include "files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin {
namespace {

using testing::tempDir;

TEST(CleanPath, WorksInTheTextAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/", "/home/u"},       {"/home//u/./.config", "/home/u/.config"},
      {"/home/u/a/../b", "/home/u/b"}, {"/..", "/"},
      {"a/../..", ".."},             {"", "."},
      {"/home/u/...", "/home/u/..."},  {"//", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(IsWithin, ComparesWholeElements) {
  EXPECT_TRUE(isWithin("/home/u", "/home/u"));
  EXPECT_TRUE(isWithin("/home/u/", "/home/u/.bashrc"));
  EXPECT_FALSE(isWithin("/home/u", "/home/user"));
  EXPECT_FALSE(isWithin("/home/u", "/home"));
  EXPECT_TRUE(isWithin("/", "/etc"));
}

TEST(ReadFile, ReadsRegularFilesAndRefusesTheRest) {
  tempDir dir;
  testing::writeFile(dir / "f", std::string("a\0b", 3));
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
  auto got = readFile(dir / "link");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("a\0b", 3));

  testing::writeFile(dir / "empty", "");
  EXPECT_EQ(readFile(dir / "empty").value(), "");

  // A FIFO without a writer would block a plain open forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  auto fifo = readFile(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "open " + (dir / "fifo") + ": not a regular file");

  auto isDir = readFile(dir.path());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message, "read " + dir.path() + ": Is a directory");

  auto missing = readFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + (dir / "nope") + ": No such file or directory");

  EXPECT_FALSE(readFile("/dev/null"));
}

TEST(MakeParentDirs, MakesWhatIsMissingAndStopsAtAFile) {
  tempDir dir;
  mode_t oldMask = ::umask(022);
  ASSERT_TRUE(makeParentDirs(dir / "a/b/file", 0700));
  EXPECT_EQ(testing::modeOf(dir / "a"), 0700);
  EXPECT_EQ(testing::modeOf(dir / "a/b"), 0700);
  EXPECT_EQ(testing::modeOf(dir / "a/b/file"), -1);
  ::chmod((dir / "a").c_str(), 0755);
  ASSERT_TRUE(makeParentDirs(dir / "a/c/file", 0700));
  EXPECT_EQ(testing::modeOf(dir / "a"), 0755);  // left as it was

  testing::writeFile(dir / "f", "");
  auto blocked = makeParentDirs(dir / "f/sub/file", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "mkdir " + (dir / "f/sub") + ": Not a directory");
  ::umask(oldMask);
}

}  // namespace
}  // namespace tovalin

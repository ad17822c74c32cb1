/*
 * Tests the file helpers against a real file system, while path cleaning and element comparison
 * are checked on plain strings. readFile serves as the yardstick for fileReader: its own test
 * fixes the exact messages, and the reader is then compared with it. The umask and TMPDIR belong
 * to the whole process, so they have to be put back after a change.
 */
#include "files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin {
namespace {

using testing::tempDir;

// An excess ".." is kept in a relative path and dropped at the root: "a/b/../../.." uses up b and
// a and leaves "..", while "/a/../../b//" gives "/b". Three dots are an ordinary name.
TEST(CleanPath, WorksInTheTextAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/", "/home/u"},
      {"/home//u/./.config", "/home/u/.config"},
      {"/home/u/a/../b", "/home/u/b"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"", "."},
      {"/home/u/...", "/home/u/..."},
      {"//", "/"},
      {"../a/../../b/.", "../../b"},
      {"a/b/../../..", ".."},
      {"/a/../../b//", "/b"},
      {"./", "."},
      {"a/..", "."},
      {"..a/.b/..", "..a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// "/home/user" begins with the text "/home/u" but has a different second element, so a plain
// prefix test would get it wrong. The root is the other trap, as it already ends in its slash.
TEST(IsWithin, ComparesWholeElements) {
  EXPECT_TRUE(isWithin("/home/u", "/home/u"));
  EXPECT_TRUE(isWithin("/home/u/", "/home/u/.bashrc"));
  EXPECT_FALSE(isWithin("/home/u", "/home/user"));
  EXPECT_FALSE(isWithin("/home/u", "/home"));
  EXPECT_TRUE(isWithin("/", "/etc"));
}

TEST(BelowHome, SpellsTheResolvedHomeAsTheHome) {
  tempDir dir;
  // The temporary directory may itself be reached through a link; without resolving it first, the
  // expected strings might not match the resolved home.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directory(real + "/real");
  std::filesystem::create_directory_symlink(real + "/real", real + "/home");
  const std::string home = real + "/home";
  EXPECT_EQ(belowHome(real + "/real/.x/y", home), home + "/.x/y");
  EXPECT_EQ(belowHome(real + "/real", home), home);
  EXPECT_EQ(belowHome(home + "/.x", home), home + "/.x");
  // "realm" starts with "real", so this fails if the match stops inside an element.
  EXPECT_EQ(belowHome(real + "/realm/.x", home), real + "/realm/.x");
  EXPECT_EQ(belowHome("/elsewhere/.x", home), "/elsewhere/.x");
  EXPECT_EQ(belowHome(real + "/real/.x", real + "/missing"),
            real + "/real/.x");
}

TEST(ReadFile, ReadsRegularFilesAndRefusesTheRest) {
  tempDir dir;
  // The length is given because a C string would end at the NUL; the read must return all three
  // bytes.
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

  // A directory is reported under "read" with the system's own wording, unlike the FIFO, which is
  // refused under "open".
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
  // With mask 022 the requested 0700 comes out as 0700, whatever mask the test was started under.
  mode_t oldMask = ::umask(022);
  ASSERT_TRUE(makeParentDirs(dir / "a/b/file", 0700));
  EXPECT_EQ(testing::modeOf(dir / "a"), 0700);
  EXPECT_EQ(testing::modeOf(dir / "a/b"), 0700);
  EXPECT_EQ(testing::modeOf(dir / "a/b/file"), -1);
  ::chmod((dir / "a").c_str(), 0755);
  ASSERT_TRUE(makeParentDirs(dir / "a/c/file", 0700));
  EXPECT_EQ(testing::modeOf(dir / "a"), 0755);  // left as it was

  testing::writeFile(dir / "f", "");
  // The message names the directory that was asked for, "f/sub", although "f" is what stands in
  // the way.
  auto blocked = makeParentDirs(dir / "f/sub/file", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "mkdir " + (dir / "f/sub") + ": Not a directory");
  ::umask(oldMask);
}

TEST(FileReader, ReadsAsReadFileDoes) {
  tempDir dir;
  testing::writeFile(dir / "d/a", "one");
  testing::writeFile(dir / "d/b", "");
  testing::writeFile(dir / "e/c", "three");
  ASSERT_EQ(::symlink((dir / "e").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "d/fifo").c_str(), 0644), 0);
  // These include a file used as a directory ("d/a/x"), two names in one missing directory, so
  // that the second meets a remembered failure, and a path without a slash.
  const std::string paths[] = {
      dir / "d/a",     dir / "d/b",    dir / "d/fifo", dir / "d/nope",
      dir / "d",       dir / "e/c",    dir / "link/c", dir / "d/a/x",
      dir / "gone/a",  dir / "gone/b", dir / "d//a",   dir / "d/",
      "relative-file", "/dev/null",
  };
  fileReader reader;
  // Twice, so the second round meets every directory already open.
  for (int round = 0; round < 2; ++round) {
    for (const auto& path : paths) {
      auto want = readFile(path);
      auto got = reader.read(path);
      ASSERT_EQ(bool(got), bool(want)) << path;
      if (want) {
        EXPECT_EQ(*got, *want) << path;
      } else {
        EXPECT_EQ(got.error().message, want.error().message) << path;
      }
    }
  }
  // Equal failures would satisfy the loop as well, so one read through the link is checked for its
  // content.
  EXPECT_EQ(reader.read(dir / "link/c").value(), "three");
}

TEST(PrivateTempDir, IsMadeUnderTmpdirAndGoesWithItsContents) {
  tempDir tmp;
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {tmp.path().c_str(), tmp.path()},
  };
  for (const auto& [value, parent] : cases) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    testing::scopedEnv env("TMPDIR", value);
    // Declared outside the block so the name can still be checked after the destructor has run.
    std::string path;
    {
      privateTempDir dir;
      EXPECT_EQ(dir.path(), "");
      mode_t oldMask = ::umask(022);
      auto made = dir.make("tovalin-test-");
      ::umask(oldMask);
      ASSERT_TRUE(made) << made.error().message;
      path = dir.path();
      EXPECT_TRUE(path.starts_with(parent + "/tovalin-test-")) << path;
      // "/tovalin-test-" is 14 characters and the random suffix 6, hence 20.
      EXPECT_EQ(path.size(), parent.size() + 20) << path;
      EXPECT_EQ(testing::modeOf(path), 0700);
      testing::writeFile(path + "/sub/file", "x");
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
}

TEST(PrivateTempDir, AMissingTmpdirFailsAndASecondMakeReplacesTheFirst) {
  tempDir tmp;
  testing::scopedEnv env("TMPDIR", (tmp / "missing").c_str());
  privateTempDir dir;
  auto made = dir.make("p-");
  ASSERT_FALSE(made);
  // The system fills in the name it tried, failed or not.
  const std::string& message = made.error().message;
  const std::string tried = "mkdtemp " + tmp.path() + "/missing/p-";
  const std::string cause = ": No such file or directory";
  EXPECT_TRUE(message.starts_with(tried)) << message;
  EXPECT_TRUE(message.ends_with(cause)) << message;
  EXPECT_EQ(message.size(), tried.size() + 6 + cause.size()) << message;
  EXPECT_EQ(dir.path(), "");

  testing::scopedEnv there("TMPDIR", tmp.path().c_str());
  ASSERT_TRUE(dir.make("p-"));
  // Copied, since path() returns a reference to the member that the next make() changes.
  std::string first = dir.path();
  ASSERT_TRUE(dir.make("q-"));
  EXPECT_FALSE(std::filesystem::exists(first)) << first;
  EXPECT_TRUE(dir.path().starts_with(tmp / "q-")) << dir.path();
}

}  // namespace
}  // namespace tovalin

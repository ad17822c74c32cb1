#include "changes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness.h"

namespace tovalin {
namespace {

using testing::stepLine;
using testing::tempDir;
using testing::writeFile;

// What a local copy is: contents of a regular file, or one of these.
constexpr char kAbsent[] = "<absent>";
constexpr char kDirectory[] = "<directory>";
constexpr char kFifo[] = "<fifo>";

// Puts `what` at `rel` under `home`: file contents, or one of the markers.
void place(const std::string& home, const std::string& rel,
           const std::string& what, unsigned mode = 0644) {
  std::filesystem::create_directories(home);
  std::string path = home + "/" + rel;
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  if (what == kAbsent) return;
  if (what == kDirectory) {
    std::filesystem::create_directories(path);
  } else if (what == kFifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  } else {
    writeFile(path, what, mode);
  }
}

// diffDotfiles over `files` for `home`, with what it wrote to standard error.
std::pair<changedDotfiles, std::string> diff(
    const std::vector<payloadFile>& files, const std::string& home) {
  ::testing::internal::CaptureStderr();
  changedDotfiles changed = diffDotfiles(files, home);
  return {changed, ::testing::internal::GetCapturedStderr()};
}

// The home directory lies inside a scratch directory, so that a path leaving
// home still lands somewhere the test owns.
std::string homeIn(const tempDir& root) { return root / "home"; }

TEST(DiffDotfiles, ComparesEachTrackedFileWithItsLocalCopy) {
  struct row {
    std::string name;
    std::string rel;       // below "dotfiles/"
    std::string repo;      // the payload's contents
    std::string local;     // where apply would place it, relative to home
    std::string what;      // what stands there
    unsigned mode = 0644;  // its permission bits (the payload's are 0644)
    bool changed = false;  // and then the value is the local contents
  };
  const row cases[] = {
      {"missing copy", "dot-profile", "p\n", ".profile", kAbsent},
      {"a directory", "dot-cache", "c\n", ".cache", kDirectory},
      {"a FIFO, never waited on", "dot-pipe", "f\n", ".pipe", kFifo},
      {"equal copy", "dot-gitconfig", "same\n", ".gitconfig", "same\n"},
      {"only the mode differs", "dot-vimrc", "set nu\n", ".vimrc", "set nu\n",
       0600},
      {"equal prefix, longer copy", "bin/tool", "ab", "bin/tool", "abc", 0755,
       true},
      {"edited copy", "dot-config/nvim/init.lua", "old\n",
       ".config/nvim/init.lua", "new\n", 0644, true},
      {"empty copy of a non-empty file", "bin/empty", "content\n", "bin/empty",
       "", 0644, true},
      {"only the first element loses dot-", "dot-config/dot-vim", "v\n",
       ".config/dot-vim", "w\n", 0644, true},
      // "dot-." would climb out of home to the file beside it.
      {"dot-. is not read", "dot-./secret", "s\n", "../secret", "leaked\n"},
  };
  for (const auto& c : cases) {
    tempDir root;
    place(homeIn(root), c.local, c.what, c.mode);
    auto [changed, err] =
        diff({{"dotfiles/" + c.rel, 0644, c.repo}}, homeIn(root));
    changedDotfiles want;
    if (c.changed) want[c.rel] = c.what;
    EXPECT_EQ(changed, want) << c.name;
    EXPECT_EQ(err, stepLine(fmt::format("dotfiles: {} changed of 1 tracked",
                                        want.size())))
        << c.name;
  }
}

TEST(DiffDotfiles, KeysKeepTheRepositoryFormOfThePath) {
  tempDir root;
  const std::string home = homeIn(root);
  // The literal dot- names at home hold other text: only the "." ones count.
  place(home, "dot-bashrc", "repo\n");
  place(home, ".bashrc", "local\n");
  place(home, "dot-zshrc", "other\n");
  place(home, ".zshrc", "repo\n");
  auto [changed, err] = diff(
      {
          {"dotfiles/dot-bashrc", 0644, "repo\n"},
          {"dotfiles/dot-zshrc", 0644, "repo\n"},
      },
      home);
  EXPECT_EQ(changed, (changedDotfiles{{"dot-bashrc", "local\n"}}));
  EXPECT_EQ(err, stepLine("dotfiles: 1 changed of 2 tracked"));
}

TEST(DiffDotfiles, OnlyEntriesBelowDotfilesAreTracked) {
  tempDir root;
  const std::string home = homeIn(root);
  // Each would be "changed" if it were looked at.
  for (const char* name : {"packages.txt", "setup.sh", "dotfiles", "x", ".x"})
    place(home, name, "local");
  auto [changed, err] = diff(
      {
          {"packages.txt", 0644, "git\n"},
          {"setup.sh", 0755, "echo hi\n"},
          {"./dotfiles/x", 0644, "repo"},
          {"Dotfiles/x", 0644, "repo"},
          {"dotfilesx", 0644, "repo"},
      },
      home);
  EXPECT_EQ(changed, changedDotfiles{});
  EXPECT_EQ(err, "");
}

TEST(DiffDotfiles, ALaterDuplicateReplacesTheEarlierOne) {
  tempDir root;
  const std::string home = homeIn(root);
  place(home, ".aliases", "mine\n");
  auto [changed, err] = diff(
      {
          {"dotfiles/dot-aliases", 0644, "first\n"},
          {"dotfiles/dot-aliases", 0644, "second\n"},
      },
      home);
  EXPECT_EQ(changed, (changedDotfiles{{"dot-aliases", "mine\n"}}));
  EXPECT_EQ(err, stepLine("dotfiles: 1 changed of 2 tracked"));
}

// Enough files, and enough bytes, that they are compared in many batches and
// the reading of the payload has to wait for the comparison to catch up.
TEST(DiffDotfiles, ManyFilesAreEachComparedOnce) {
  tempDir root;
  const std::string home = homeIn(root);
  const std::string big(40 << 10, 'x');
  std::vector<payloadFile> files;
  changedDotfiles want;
  for (int i = 0; i < 600; ++i) {
    std::string rel = fmt::format("dot-d{}/f{}", i % 7, i);
    std::string local = fmt::format("{}/.d{}/f{}", home, i % 7, i);
    std::string repo = big + std::to_string(i);
    if (i % 5 == 0) {
      writeFile(local, repo + "!");
      want[rel] = repo + "!";
    } else {
      writeFile(local, repo);
    }
    files.push_back({"dotfiles/" + rel, 0644, repo});
  }
  auto [changed, err] = diff(files, home);
  EXPECT_EQ(changed.size(), want.size());
  EXPECT_TRUE(changed == want);
  EXPECT_EQ(err, stepLine("dotfiles: 120 changed of 600 tracked"));
}

}  // namespace
}  // namespace tovalin

/*
 * Pins down how repoPathFor names a file below a home directory in the repo, and which paths it
 * refuses. Each test walks a table, comparing the returned path or the exact error message.
 */
#include "add.h"

#include <gtest/gtest.h>

namespace tovalin {
namespace {

TEST(RepoPathFor, IsTheInverseOfTheDestinationRule) {
  // Only the first component's leading dot becomes "dot-": .x/.y keeps its inner .y, and "..."
  // loses one dot to give "dot-..".
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/.inputrc", "dot-inputrc"},
      {"/home/u/.config/tool/a.conf", "dot-config/tool/a.conf"},
      {"/home/u/.config/dot-vim", "dot-config/dot-vim"},
      {"/home/u/bin/tool", "bin/tool"},
      {"/home/u/dotbashrc", "dotbashrc"},
      {"/home/u/...", "dot-.."},
      {"/home/u/.x/.y", "dot-x/.y"},
  };
  for (const auto& [path, want] : cases) {
    auto got = repoPathFor("/home/u", path);
    // Ends the test on an error, before *got is dereferenced.
    ASSERT_TRUE(got) << path << ": " << got.error().message;
    EXPECT_EQ(*got, want) << path;
  }
  // This home already ends in a slash, so matching against home plus "/" would look for "//" and
  // miss /.profile.
  auto root = repoPathFor("/", "/.profile");
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(*root, "dot-profile");
}

TEST(RepoPathFor, RefusesNamesTheRuleWouldPlaceElsewhere) {
  // /home/uv/.x begins with the characters of /home/u, so a bare prefix match without the
  // separator would accept it.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/dot-notes",
       "its name cannot be kept in the repo: as dotfiles/dot-notes apply would "
       "place it at ~/.notes"},
      {"/home/u/dot-config/x",
       "its name cannot be kept in the repo: as dotfiles/dot-config/x apply "
       "would place it at ~/.config/x"},
      {"/home/u", "/home/u is not below /home/u"},
      {"/home/uv/.x", "/home/uv/.x is not below /home/u"},
  };
  for (const auto& [path, want] : cases) {
    auto got = repoPathFor("/home/u", path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message, want) << path;
  }
}

}  // namespace
}  // namespace tovalin

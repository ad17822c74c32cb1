/*
 * Checks the comparisons and the list editing on small literal lists, with no package manager run.
 * Expected results are compared whole, so the order of names and the absence of repeats are tested
 * too. The edit cases share one table and one loop, each row giving the exact text it must
 * produce.
 */
#include "package_changes.h"

#include <gtest/gtest.h>

namespace tovalin {
namespace {

using names = std::vector<std::string>;

TEST(PackageChanges, OnlyWhatThisMachineChangedSinceItsInventory) {
  EXPECT_EQ(changesSince(names{"a", "b", "c"}, {"b", "c", "d"}),
            (packageChanges{{"d"}, {"a"}}));
  EXPECT_EQ(changesSince(names{}, {"a"}), (packageChanges{{"a"}, {}}));
  // No inventory kept: nothing can be known removed.
  EXPECT_EQ(changesSince(std::nullopt, {"a", "b"}),
            (packageChanges{{"a", "b"}, {}}));
  EXPECT_TRUE(changesSince(names{"a"}, {"a"}).empty());
}

TEST(PackageChanges, WhatTheyDoToAList) {
  // "b" is listed already, "x" never was.
  EXPECT_EQ(changesTo({"b", "c"}, {{"a", "b"}, {"c", "x"}}),
            (packageChanges{{"a"}, {"c"}}));
  // "a" is listed already and "z" is not there to remove, so both halves come out empty.
  EXPECT_TRUE(changesTo({"a"}, {{"a"}, {"z"}}).empty());
}

TEST(PackageChanges, ListEntriesNameCasksAsTheInventoryDoes) {
  // The repeated jq becomes one entry, and "cask:kitty" sorts ahead of it by its first byte.
  EXPECT_EQ(listEntries("# tools\njq\ncask: kitty # term\njq\n", "macos"),
            (names{"cask:kitty", "jq"}));
  // Outside macos the whole line is a package name, so the same string comes from the other list.
  EXPECT_EQ(listEntries("cask:kitty\n", "ubuntu"), (names{"cask:kitty"}));
}

TEST(PackageChanges, EditKeepsCommentsAndTheOrderOfOtherLines) {
  struct row {
    const char* name;
    std::string text, os;
    names added, removed;
    std::string want;
  };
  // In the CR LF row the dropped first line still sets the ending of the added one. On ubuntu
  // "cask: kitty" keeps its inner blank, so removing "cask:kitty" does not match it.
  const std::vector<row> rows = {
      {"comments, blanks and order stay; additions go last",
       "# my tools\ntree\n\njq\nhtop  # process viewer\n", "ubuntu",
       {"ripgrep", "bat"}, {},
       "# my tools\ntree\n\njq\nhtop  # process viewer\nripgrep\nbat\n"},
      {"a removal drops its line, trailing comment and all",
       "# my tools\ntree\njq\nhtop  # process viewer\n", "ubuntu", {},
       {"htop", "tree"}, "# my tools\njq\n"},
      {"every line of a repeated name goes", "a\nb\n  a  \n", "ubuntu", {},
       {"a"}, "b\n"},
      {"a name listed already is not added again", "jq # json\n", "ubuntu",
       {"jq"}, {}, "jq # json\n"},
      {"a name both added and removed is removed", "a\n", "ubuntu", {"a", "b"},
       {"a", "b"}, ""},
      {"a comment naming a package is no entry", "# htop\n", "ubuntu", {},
       {"htop"}, "# htop\n"},
      {"no line feed at the end", "a\nb", "ubuntu", {"c"}, {}, "a\nb\nc\n"},
      {"CR LF lines get CR LF", "a\r\nb\r\n", "ubuntu", {"c"}, {"a"},
       "b\r\nc\r\n"},
      {"an empty list", "", "omarchy", {"a", "b"}, {}, "a\nb\n"},
      {"casks by their entry on macos", "cask: kitty  # term\ngit\n", "macos",
       {"cask: firefox"}, {"cask:kitty"}, "git\ncask:firefox\n"},
      {"no cask on ubuntu", "cask: kitty\n", "ubuntu", {}, {"cask:kitty"},
       "cask: kitty\n"},
      {"inner white space is part of the entry", "git vim\n", "ubuntu", {},
       {"git"}, "git vim\n"},
  };
  for (const auto& r : rows) {
    // A mismatch does not stop the loop, and the name tells which row failed.
    EXPECT_EQ(editPackageList(r.text, r.os, r.added, r.removed), r.want)
        << r.name;
  }
}

}  // namespace
}  // namespace tovalin

/*
 * Runs lists of tracked names through groups() and compares the groups, their order and the apart
 * flag, then checks the sentence describe() builds from a group. Each row gets a grouper of its
 * own, since noted entries accumulate in one. Order matters throughout: the last name noted for a
 * destination is the winner.
 */
#include "spellings.h"

#include <gtest/gtest.h>

namespace tovalin {
namespace {

struct want {
  std::string dest, winner;
  std::vector<std::string> others;
};

// On any file system: destinations spelt alike are one file; the last
// entry is the one apply places.
TEST(SpellingGroups, GroupsEntriesOfOneDestination) {
  struct row {
    const char* name;
    std::vector<std::string> rels;
    std::vector<want> groups;
    bool apart;  // no two noted destinations could be one
  };
  // In the ./ row, dot-x, ./dot-x and .x all become /nowhere/h/.x: .x came last and wins, the
  // other two keep payload order, and dot-y, alone on its destination, forms no group.
  const row rows[] = {
      {"none shared", {"dot-a", "dot-b", "a"}, {}, true},
      {".x then dot-x",
       {".bash_aliases", "dot-bash_aliases"},
       {{"/nowhere/h/.bash_aliases", "dot-bash_aliases", {".bash_aliases"}}},
       false},
      {"three spellings, with ./",
       {"dot-x", "./dot-x", ".x", "dot-y"},
       {{"/nowhere/h/.x", ".x", {"dot-x", "./dot-x"}}},
       false},
      {"the same name twice is one entry", {"dot-x", "dot-x"}, {}, false},
      // Not one file here, but a home that ignores case could make them one.
      {"names differing in case only", {".a", ".A"}, {}, false},
      {"two files, in the winners' order",
       {"dot-b", "dot-a", ".a", ".b"},
       {{"/nowhere/h/.a", ".a", {"dot-a"}},
        {"/nowhere/h/.b", ".b", {"dot-b"}}},
       false},
      {"a path that leaves the home is not noted", {"dot-.", "dot-./x"}, {}, true},
  };
  for (const auto& r : rows) {
    spellingGroups g("/nowhere/h");
    for (const auto& rel : r.rels) g.add(rel);
    // Starts as the opposite of the expected value, so a groups() that left it unwritten would
    // fail.
    bool apart = !r.apart;
    auto got = g.groups(&apart);
    EXPECT_EQ(apart, r.apart) << r.name;
    // Fatal on a mismatch, because the loop below indexes both lists by got's size.
    ASSERT_EQ(got.size(), r.groups.size()) << r.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].dest, r.groups[i].dest) << r.name;
      EXPECT_EQ(got[i].winner, r.groups[i].winner) << r.name;
      EXPECT_EQ(got[i].others, r.groups[i].others) << r.name;
    }
  }
}

TEST(SpellingGroups, NamesEachEntryOnceInItsLine) {
  spellingGroups g("/nowhere/h");
  for (const char* rel :
       {"dot-x", ".x", "dot-\x1b[2Jx", ".\x1b[2Jx", "./dot-x"})
    g.add(rel);
  // Groups come by the winner's place: .\x1b[2Jx is entry 3 and ./dot-x entry 4, so the escape
  // pair is got[0] although dot-x was noted first.
  auto got = g.groups();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(g.describe(got[1]),
            "dotfiles: dot-x, .x and ./dot-x land on one file, ~/.x \u2014 "
            "only ./dot-x, the one apply places, is compared");
  EXPECT_EQ(g.describe(got[0]),
            "dotfiles: dot-\\x1b[2Jx and .\\x1b[2Jx land on one file, "
            "~/.\\x1b[2Jx \u2014 only .\\x1b[2Jx, the one apply places, is "
            "compared");
}

}  // namespace
}  // namespace tovalin

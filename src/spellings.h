// Tracked dotfiles that land on one file: the same destination spelt twice
// in the repository (".x" and "dot-x"), or, on a file system that ignores
// case, destinations that differ only in case. Apply places the last of
// them; capture and diff compare and send that one alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovalin {

class spellingGroups {
 public:
  explicit spellingGroups(std::string_view home) : home_(home) {}

  // Notes the tracked dotfile `rel` (below "dotfiles/"), in payload order.
  // A path that would leave the home is not noted.
  void add(std::string_view rel);
  // The same for a caller that has its destination `dest` (dotDest's).
  void add(std::string_view rel, std::string dest);

  // Entries that land on one file with a later one.
  struct group {
    std::string dest;                 // where they land, as the winner has it
    std::string winner;               // the last: the one apply places
    std::vector<std::string> others;  // in payload order
  };
  // Every file that more than one entry lands on, in payload order of the
  // winners. Asks the file system about destinations that differ only in
  // case (oneFileHere). `apart`, when given, is told whether no two noted
  // destinations could be one file (or one name): then there are no groups
  // and every entry is the last to land where it does.
  std::vector<group> groups(bool* apart = nullptr) const;

  // The step line's message for `g`, names escaped and the destination
  // shown below the home.
  std::string describe(const group& g) const;

 private:
  struct noted {
    size_t index;
    std::string rel;
    std::string dest;
  };
  // One per noted entry, for every tracked dotfile of a payload: the hash
  // of its destination's foldedPath, and where its name is in names_. Only
  // entries whose hashes meet are looked at again, so a payload of 20,000
  // dotfiles costs no allocation of its own per file; a map of noted
  // entries did, on the thread that reads the payload (10 ms of a capture).
  struct hashed {
    size_t fold;
    size_t index;
    size_t at, size;  // of the name in names_
  };
  void note(std::string_view rel, std::string& dest);

  std::string home_;
  size_t count_ = 0;
  std::vector<hashed> hashes_;
  std::string names_;  // the noted names, end to end
  // The folds noted so far, open-addressed (0 for an empty slot), and
  // whether two have met: until they do, groups() has nothing to sort.
  std::vector<size_t> folds_;
  size_t held_ = 0;
  bool met_ = false;
  void hold(size_t fold);
};

}  // namespace tovalin

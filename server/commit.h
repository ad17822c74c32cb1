// A capture applied to the work tree: each changed file written beside its
// place and renamed over it, then one git commit of the captured paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "request.h"

namespace tovalin {

// One file a capture writes, relative to the work tree.
struct plannedFile {
  std::string rel;
  std::string data;
  unsigned mode;  // kept from the file there, 0644 for a new one
  bool changed;   // false: the work tree already holds `data`
};

struct capturePlan {
  std::string os;
  std::vector<plannedFile> files;  // the package list first, then dotfiles
  int64_t count = 0;               // entries in the package list afterwards
};

// What `req` changes in the work tree at `repo`, worked out without touching
// it. Without "packages" the list stays; with "merge" the sent names join the
// list there; otherwise they replace it. The list is written sorted, one name
// a line, and only when its entries change, so a list with the same names
// keeps its comments. Fails, naming the path, when a captured path runs
// through something that is not a directory or ends on something that is not
// a regular file, or when a file there cannot be read.
result<capturePlan> planCapture(const std::string& repo,
                                const captureRequest& req);

struct captureAnswer {
  int64_t count = 0;     // entries in the package list
  int64_t dotfiles = 0;  // dotfiles the commit changes
  std::string sha;  // the commit made, or HEAD when there was nothing to commit
  std::string os;
};

// Writes the changed files of `plan` (each to a temporary name in its own
// directory, flushed, then renamed over its place) and commits every planned
// path, and nothing else, as `login` <login@localhost>. When the commit would
// change nothing, no commit is made and the answer carries HEAD (empty on a
// branch without commits). A failed write leaves the tree as it was; a
// failed git step leaves the written files uncommitted and says so.
result<captureAnswer> applyCapture(const std::string& repo,
                                   const capturePlan& plan,
                                   const std::string& login);

}  // namespace tovalin

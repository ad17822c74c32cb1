// Where a repository dotfile lands under the home directory, and how it is
// written there without losing what was in the way (a .tovalin.bak beside it).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "error.h"

namespace tovalin {

// The suffix of the backup kept beside an overwritten destination.
inline constexpr std::string_view kBackupSuffix = ".tovalin.bak";

// The path under `home` for the repository path `rel` (below "dotfiles/"):
// one leading "./" dropped, a first element "dot-x" turned into ".x", the
// join cleaned in the text. Refuses, naming `rel`, a path that would leave
// `home` (only a first element "dot-." can climb out). Never touches the disk.
result<std::string> dotDest(std::string_view home, std::string_view rel);

// Writes `data` to `dest` with exactly the permission bits `mode` (0 means
// 0644), creating missing parent directories with 0755 under the umask.
// What a regular file at `dest` held is first copied to `dest` + kBackupSuffix,
// never more open than that file; if that copy cannot be written, `dest` is
// left as it was and the error returned. A backup is left alone when `dest`
// already holds `data`. A symbolic link at `dest` is written through and
// stays a link. A directory, FIFO, socket or device at `dest` fails without
// being read, written or waited on.
result<> placeFile(const std::string& dest, std::string_view data,
                   unsigned mode);

// Places the files of one run, each as placeFile does, remembering the
// file-creation mask and the directories it has seen or made: a file in a
// directory it knows costs only the calls on the file itself. When a
// directory it knew has gone meanwhile, it looks at them all again.
class dotfilePlacer {
 public:
  dotfilePlacer();  // reads the file-creation mask
  result<> place(const std::string& dest, std::string_view data, unsigned mode);

 private:
  // Creates `dir` and its missing ancestors with 0755 under the umask; those
  // that exist are left as they are.
  result<> makeDirs(const std::string& dir);

  std::unordered_set<std::string> dirs_;  // known to be directories
  unsigned mask_;
};

}  // namespace tovalin

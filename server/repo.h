// What the served work tree holds: a package list and a setup script for each
// target system, and the dotfiles that every system shares, read from the
// work tree as it stands.
//
//   packages/<system>.txt   setup/<system>.sh   dotfiles/...
#pragma once

#include <sys/stat.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tovalin {

inline constexpr std::array<std::string_view, 3> kSystems = {"omarchy",
                                                             "ubuntu", "macos"};

// The most a payload file may hold: the tool cuts longer ones, so the server
// refuses to serve or take them rather than have a cut copy placed.
inline constexpr size_t kMaxPayloadFile = 32 * 1024 * 1024;

bool isSystem(std::string_view os);

// "unknown os %q (must be omarchy, macos or ubuntu)".
std::string unknownSystem(std::string_view os);

// "packages/<os>.txt" and "setup/<os>.sh", relative to the work tree.
std::string packagesPath(std::string_view os);
std::string setupPath(std::string_view os);

// The entries of a package list `text`, as the tool reads it: per line,
// everything from the first "#" dropped, white space trimmed, empty lines
// skipped. On macos "cask: x" is written "cask:x". Sorted, each once.
std::vector<std::string> packageEntries(std::string_view text,
                                        std::string_view os);

// One regular file of the payload.
struct payloadEntry {
  std::string name;  // "packages.txt", "setup.sh" or "dotfiles/<path>"
  unsigned mode;     // permission bits only
  std::string data;
};

// The payload of `os`, read whole: packages.txt and setup.sh when the work
// tree has them, then every regular file below dotfiles/ in byte order of
// its path, each with mode 0755 when its owner may execute it, else 0644.
// Symbolic links below dotfiles/ are skipped, never followed. Fails with
// "<path> in the repository is not a regular file" (or "... is not a
// directory" for packages/ or setup/) when something else stands at the
// list's or the script's place, and when a file cannot be read or is
// larger than kMaxPayloadFile.
result<std::vector<payloadEntry>> payloadFiles(const std::string& repo,
                                               std::string_view os);

// One file of the payload as lstat saw it, not read.
struct servedStat {
  std::string rel;   // below the work tree
  std::string name;  // in the payload, as payloadEntry::name
  struct stat st;
};

// The files that payloadFiles would read for `os`, in its order, each
// looked at by lstat alone, with its refusals (a directory on the way that
// is not one, a file that is not regular or is too large).
result<std::vector<servedStat>> payloadStats(const std::string& repo,
                                             std::string_view os);

// Reads `rel` below `repo` as payloadFiles does into `out` (its mode and
// data), with what fstat said of it just before the reading in `seen`;
// false when nothing is there.
result<bool> readServed(const std::string& repo, const std::string& rel,
                        payloadEntry& out, struct stat& seen);

// One line on what the work tree holds, such as "12 packages for omarchy,
// 9 for ubuntu, 0 for macos; 4 dotfiles; setup scripts: omarchy, ubuntu".
// Fails as payloadFiles does when a list or script is not a regular file.
result<std::string> repoSummary(const std::string& repo);

}  // namespace tovalin

// The repository's package list ("packages.txt") and the command lines that
// install it with the target system's package manager.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tovalin {

// What "packages.txt" asks for, each list sorted and without repeats.
struct packageList {
  std::vector<std::string> packages;
  std::vector<std::string> casks;  // Homebrew casks; empty unless on macos
};

// Reads the package list `text` for the target system `os`: one entry per
// line, a "#" and what follows it dropped, the rest trimmed of white space,
// blank lines skipped, inner white space kept. On macos an entry that starts
// with "cask:" names a cask (the rest, trimmed again). Never fails.
packageList parsePackages(std::string_view text, std::string_view os);

// parsePackages for lists that go to an installer: fails, naming the line,
// on a name that begins with "-" (an installer would read it as one of its
// options: apt-get runs "-oDPkg::Pre-Invoke::=..." as root) or that holds a
// control byte.
result<packageList> installablePackages(std::string_view text,
                                        std::string_view os);

// `names` without empty strings and repeats, in ascending byte order.
std::vector<std::string> dedup(const std::vector<std::string>& names);

// The command lines that install `packages` and `casks` on `os`, in the order
// they run; none for an empty list or a system we have no rules for. On
// omarchy with packages, looks yay up on PATH and uses it instead of
// "sudo pacman" when found. Run as root with no sudo on PATH, the apt-get
// and pacman lines go without "sudo" in front.
std::vector<std::vector<std::string>> installCmds(
    std::string_view os, const std::vector<std::string>& packages,
    const std::vector<std::string>& casks);

// As above, for the effective user id `uid` instead of this process's.
std::vector<std::vector<std::string>> installCmds(
    std::string_view os, const std::vector<std::string>& packages,
    const std::vector<std::string>& casks, unsigned uid);

}  // namespace tovalin

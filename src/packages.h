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

// Why `name` (a package, or a cask without its "cask:") can never be a
// package name on `os`, or empty when it can: a control byte or a blank; a
// "-" first (an installer reads it as an option: apt-get runs
// "-oDPkg::Pre-Invoke::=..." as root); a "." or "~" first, or a "/" (read as
// the path of a local package file, whose scripts run as root), but for a
// Homebrew tap's "user/tap/name"; and on ubuntu, omarchy and macos a byte
// outside the set the system's package manager allows in a name.
std::string unsafePackageName(std::string_view name, std::string_view os);

// parsePackages for lists that go to an installer: fails, naming the line,
// on the first name that unsafePackageName refuses.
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

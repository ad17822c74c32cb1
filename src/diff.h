// The diff command: how this machine's tracked dotfiles differ from the
// repository's, and which side changed them since the last apply.
#pragma once

#include <string>
#include <vector>

#include "client.h"
#include "error.h"

namespace tovalin {

// Runs `tovalin diff [--os NAME] [--skip-packages]`: for each tracked
// dotfile whose local copy differs from the repository's, a line naming it
// and the side that changed it, then the system's `diff -u` from the
// repository's copy to this machine's, on standard output; then, unless --skip-packages, what a
// capture would change in the package list, as "+ name" and "- name" lines
// under a line naming the list. Fails with "unknown flag %q", "--os needs a
// value", the target system's error, the download's, or when `diff` cannot
// be run; two copies that differ are no failure.
result<> cmdDiff(const client& c, const std::vector<std::string>& args);

}  // namespace tovalin

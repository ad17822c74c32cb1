// The message of a capture's commit: what the log shows of each capture.
#pragma once

#include <string>

#include "commit.h"

namespace tovalin {

// "capture <os>: N package(s), M dotfile(s)", then, after a blank line, the
// dotfiles the commit changes and the packages it adds to and removes from
// the list, one a line, each group under its heading and left out when
// empty. Counts and names come from the changed files of `plan`.
std::string captureMessage(const capturePlan& plan);

}  // namespace tovalin

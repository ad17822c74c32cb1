// The advisory report of `apply --prune`: packages installed on this machine
// that the repository's package list does not name. Nothing is removed.
#pragma once

#include <string_view>

namespace tovalin {

// Lists the explicitly installed packages of `os` ("brew leaves" on macos,
// "pacman -Qqe" on omarchy) and prints, under a step line, every listed name
// that is not a word of `packagesText` (words starting with "#" aside), in the
// listing's order, one per line on standard output. Ubuntu and unknown systems
// get a step line saying why there is no report. A listing that cannot run or
// fails prints nothing at all. Never fails.
void printPrune(std::string_view os, std::string_view packagesText);

}  // namespace tovalin

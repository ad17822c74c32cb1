// The packages installed on this machine, as its package manager lists the
// ones the user asked for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tovalin {

// The sorted unique names that the listing commands of `os` print: pacman
// -Qqe on omarchy, apt-mark showmanual on ubuntu, brew leaves and brew list
// --cask (names prefixed "cask:") on macos. A failing cask listing is
// ignored; any other failure is "<command line>: <cause>". Another `os`
// yields an empty list and runs nothing. Prints nothing.
result<std::vector<std::string>> capturePackages(std::string_view os);

}  // namespace tovalin

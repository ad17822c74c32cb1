// The target system of apply and capture: named by --os, or detected.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace tovalin {

// `os` itself when it is "omarchy", "macos" or "ubuntu"; when `os` is empty,
// detectOS of this machine's kernel. Any other value fails with "--os must
// be omarchy, macos or ubuntu".
result<std::string> resolveOS(std::string_view os);

// The target system of a machine whose kernel calls itself `kernel` (as
// uname() does): "macos" for "Darwin"; elsewhere "omarchy" if pacman is on
// the search path and "ubuntu" otherwise.
std::string detectOS(std::string_view kernel);

}  // namespace tovalin

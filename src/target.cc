#include "target.h"

#include "lookup.h"
#include "platform.h"

namespace tovalin {

result<std::string> resolveOS(std::string_view os) {
  if (!os.empty()) {
    if (os == "omarchy" || os == "macos" || os == "ubuntu") return std::string(os);
    return fail("--os must be omarchy, macos or ubuntu");
  }
  return detectOS(kernelName());
}

std::string detectOS(std::string_view kernel) {
  // A Mac is a Mac whatever its search path holds: a pacman there (from
  // Homebrew, say) manages no packages of the system's.
  if (kernel == "Darwin") return "macos";
  return findProgram("pacman") ? "omarchy" : "ubuntu";
}

}  // namespace tovalin

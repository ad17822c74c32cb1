#include "target.h"

#include "lookup.h"

namespace tovalin {

result<std::string> resolveOS(std::string_view os) {
  if (!os.empty()) {
    if (os == "omarchy" || os == "macos" || os == "ubuntu") return std::string(os);
    return fail("--os must be omarchy, macos or ubuntu");
  }
  // Detection never yields macos: a Mac says so with --os.
  return findProgram("pacman") ? "omarchy" : "ubuntu";
}

}  // namespace tovalin

// Dotfile destinations over arbitrary repository paths: whatever is accepted
// lies in the home directory's tree and is already clean.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dotfiles.h"
#include "files.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rel(reinterpret_cast<const char*>(data), size);
  for (std::string_view home : {"/home/user", "/home/user/", "/"}) {
    auto dest = tovalin::dotDest(home, rel);
    if (!dest) {
      check(dest.error().message.find(
                "would land outside the home directory") != std::string::npos);
      continue;
    }
    check(tovalin::isWithin(home, *dest));
    check(tovalin::cleanPath(*dest) == *dest);
  }
  return 0;
}

// The package list over arbitrary bytes, for every target system: both lists
// come out sorted, without repeats or empty names, each name trimmed and free
// of comments, line feeds and control bytes, none taken for an option;
// casks only on macos. A refusal names its line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "packages.h"
#include "text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkList(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    check(!names[i].empty());
    check(names[i].find_first_of("#\n") == std::string::npos);
    check(tovalin::trimSpace(names[i]) == names[i]);
    if (i > 0) check(names[i - 1] < names[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* os : {"macos", "ubuntu", "omarchy", "other"}) {
    tovalin::packageList all = tovalin::parsePackages(in, os);
    auto got = tovalin::installablePackages(in, os);
    if (!got) {
      check(got.error().message.starts_with("packages.txt line "));
      continue;
    }
    checkList(got->packages);
    checkList(got->casks);
    for (const auto* list : {&got->packages, &got->casks}) {
      for (const auto& name : *list) {
        check(!name.starts_with('-'));
        for (unsigned char ch : name) check(ch >= 0x20 && ch != 0x7f);
      }
    }
    check(got->casks.empty() || std::string_view(os) == "macos");
    check(tovalin::dedup(got->packages) == got->packages);
    check(all.packages == got->packages && all.casks == got->casks);
  }
  return 0;
}

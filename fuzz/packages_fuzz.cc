// The package list over arbitrary bytes, for every target system: both lists
// come out sorted, without repeats or empty names, each name trimmed and free
// of comments, line feeds and control bytes, none taken for an option;
// casks only on macos. A refusal names its line. The list edited with names
// from the same bytes: its entries become exactly the old ones with the
// additions and without the removals, every line that stays keeps its bytes
// and its place, and only new names follow.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "package_changes.h"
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

// Edits `text` with the entries of `add` and `drop` as names, and checks
// what comes out.
void checkEdit(std::string_view text, std::string_view add,
               std::string_view drop, std::string_view os) {
  using tovalin::listEntries;
  auto added = listEntries(add, os);
  auto removed = listEntries(drop, os);
  std::string after = tovalin::editPackageList(text, os, added, removed);
  std::vector<std::string> want, joined = listEntries(text, os);
  joined.insert(joined.end(), added.begin(), added.end());
  joined = tovalin::dedup(joined);
  std::set_difference(joined.begin(), joined.end(), removed.begin(),
                      removed.end(), std::back_inserter(want));
  check(listEntries(after, os) == want);
  std::string kept;
  for (std::string_view rest = text; !rest.empty();) {
    size_t lf = rest.find('\n');
    std::string_view line =
        rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
    rest.remove_prefix(line.size());
    auto entry = listEntries(line, os);
    if (!entry.empty() &&
        std::binary_search(removed.begin(), removed.end(), entry.front()))
      continue;
    kept += line;
  }
  check(after.starts_with(kept));
  for (const auto& name : listEntries(after.substr(kept.size()), os))
    check(std::binary_search(added.begin(), added.end(), name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The list, then NUL, the names to add, NUL, the names to remove.
  size_t first = in.find('\0');
  size_t second = first == std::string_view::npos ? first : in.find('\0', first + 1);
  std::string_view text = in.substr(0, first);
  std::string_view add = first == std::string_view::npos
                             ? std::string_view()
                             : in.substr(first + 1, second - first - 1);
  std::string_view drop = second == std::string_view::npos
                              ? std::string_view()
                              : in.substr(second + 1);
  for (const char* os : {"macos", "ubuntu", "omarchy", "other"}) {
    checkEdit(text, add, drop, os);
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

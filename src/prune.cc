/*
 * Picks a listing command by system, runs it and compares its words with those of the package
 * text. The names left over are gathered in one string before anything is printed, because the
 * step line depends on whether there are any.
 */
#include "prune.h"

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "console.h"
#include "proc.h"
#include "text.h"

namespace tovalin {

void printPrune(std::string_view os, std::string_view packagesText) {
  std::vector<std::string> listing;
  if (os == "macos") {
    listing = {"brew", "leaves"};
  } else if (os == "omarchy") {
    listing = {"pacman", "-Qqe"};
  } else {
    step("--prune: apt has no clean explicit-install list; skipping");
    return;
  }
  // Read loosely on purpose: every word of the list counts, comment words
  // too, so the report errs towards naming fewer packages.
  std::unordered_set<std::string_view> repoWords;
  // Only the first character is tested: "#vim" is dropped whole, while "# base" loses just the "#"
  // and "base" still counts.
  for (std::string_view word : splitFields(packagesText)) {
    if (word.front() != '#') repoWords.insert(word);
  }
  auto installed = captureOutput(listing);
  if (!installed) return;
  std::string report;
  for (std::string_view name : splitFields(*installed)) {
    if (repoWords.contains(name)) continue;
    report += "   ";
    report += name;
    report += '\n';
  }
  if (report.empty()) {
    step("--prune: nothing installed that isn't in the repo");
    return;
  }
  step(
      "--prune: installed but not in the repo (advisory \xe2\x80\x94 remove by "
      "hand):");
  std::fwrite(report.data(), 1, report.size(), stdout);
}

}  // namespace tovalin

/*
 * Turns the name of a system into command lines, runs them in turn and gathers the words they
 * print into one list, sorted and freed of duplicates at the end.
 */
#include "inventory.h"

#include <fmt/format.h>

#include "packages.h"
#include "proc.h"
#include "text.h"

namespace tovalin {
namespace {

struct listing {
  std::vector<std::string> line;
  std::string_view prefix;  // put before every name
  bool mayFail;             // casks are optional: older brews lack them
};

std::vector<listing> listingsFor(std::string_view os) {
  if (os == "macos") {
    return {{{"brew", "leaves"}, "", false}, {{"brew", "list", "--cask"}, "cask:", true}};
  }
  if (os == "ubuntu") return {{{"apt-mark", "showmanual"}, "", false}};
  if (os == "omarchy") return {{{"pacman", "-Qqe"}, "", false}};
  return {};
}

}  // namespace

result<std::vector<std::string>> capturePackages(std::string_view os) {
  std::vector<std::string> names;
  for (const auto& l : listingsFor(os)) {
    auto out = captureOutput(l.line);
    if (!out) {
      // Skips this listing alone: names from the one before stay, and whatever the failed command
      // printed is not used.
      if (l.mayFail) continue;
      return std::unexpected(wrap(fmt::format("{}", fmt::join(l.line, " ")), out.error()));
    }
    for (std::string_view word : splitFields(*out)) {
      names.push_back(std::string(l.prefix) + std::string(word));
    }
  }
  return dedup(names);
}

}  // namespace tovalin

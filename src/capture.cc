#include "capture.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "changes.h"
#include "console.h"
#include "inventory.h"
#include "target.h"
#include "text.h"

namespace tovalin {

result<> cmdCapture(const client& c, const std::vector<std::string>& args) {
  bool merge = false;
  bool skipPackages = false;
  bool skipDotfiles = false;
  std::string os;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-m" || a == "--merge") {
      merge = true;
    } else if (a == "--os") {
      if (i + 1 == args.size()) return fail("--os needs a value");
      os = args[++i];
    } else if (a == "--skip-packages") {
      skipPackages = true;
    } else if (a == "--skip-dotfiles") {
      skipDotfiles = true;
    } else {
      return fail("unknown flag " + quote(a));
    }
  }
  auto target = resolveOS(os);
  if (!target) return std::unexpected(target.error());

  std::vector<std::string> inventory;
  if (!skipPackages) {
    auto listed = capturePackages(*target);
    if (!listed) return std::unexpected(listed.error());
    inventory = std::move(*listed);
    step(fmt::format("packages: {} installed for {}", inventory.size(), *target));
  }

  changedDotfiles changed;
  if (!skipDotfiles) {
    auto found = captureDotfiles(c, *target);
    if (found) {
      changed = std::move(*found);
    } else if (skipPackages) {
      return std::unexpected(found.error());
    } else {
      // The packages are still worth sending on their own.
      step("dotfiles: " + found.error().message + " \u2014 skipping");
    }
  }

  if (inventory.empty() && changed.empty()) {
    if (skipPackages && skipDotfiles) {
      return fail("nothing to capture: both --skip-packages and --skip-dotfiles were set");
    }
    return fail("nothing to capture: no packages found and no tracked dotfiles changed");
  }

  std::optional<std::vector<std::string>> packages;
  if (!inventory.empty()) packages = std::move(inventory);
  auto resp = c.capture(*target, packages, merge, changed);
  if (!resp) return std::unexpected(resp.error());
  fmt::print(stdout, "committed {} ({} packages, {} dotfiles) \u2192 {}\n", resp->OS, resp->Count,
             resp->Dotfiles, resp->SHA);
  return {};
}

}  // namespace tovalin

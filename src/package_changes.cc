/*
 * Works out how a capture changes the repository's package list and edits the list's text to
 * match. captureChanges turns inventories into additions and removals, changesTo narrows these to
 * what would alter a given list, and editPackageList carries names into the text. The comparisons
 * need sorted vectors without repeats, the form dedup gives, while the editing takes one line at a
 * time through parsePackages. Nothing is kept between calls.
 */
#include "package_changes.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "packages.h"
#include "text.h"

namespace tovalin {
namespace {

// The one entry of a single line, empty when it holds none. Read by
// parsePackages itself, so a line means here what it means to apply.
std::string entryOf(std::string_view line, std::string_view os) {
  packageList one = parsePackages(line, os);
  if (!one.packages.empty()) return one.packages.front();
  if (!one.casks.empty()) return "cask:" + one.casks.front();
  return {};
}

// set_difference walks both ranges once and needs them in the same ascending order; unsorted input
// would give wrong names.
std::vector<std::string> minus(const std::vector<std::string>& a,
                               const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(),
                      std::back_inserter(out));
  return out;
}

std::vector<std::string> both(const std::vector<std::string>& a,
                              const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
                        std::back_inserter(out));
  return out;
}

}  // namespace

std::vector<std::string> listEntries(std::string_view text,
                                     std::string_view os) {
  packageList list = parsePackages(text, os);
  // Casks join the packages before dedup, whose sort puts them in place; appended afterwards they
  // would break the order that minus and both need.
  for (const auto& cask : list.casks) list.packages.push_back("cask:" + cask);
  return dedup(list.packages);
}

packageChanges changesSince(
    const std::optional<std::vector<std::string>>& before,
    const std::vector<std::string>& now) {
  if (!before) return {now, {}};
  return {minus(now, *before), minus(*before, now)};
}

packageChanges changesTo(const std::vector<std::string>& entries,
                         const packageChanges& changes) {
  return {minus(changes.added, entries), both(changes.removed, entries)};
}

std::vector<std::string> changeLines(const packageChanges& changes) {
  std::vector<std::string> lines;
  for (const auto& name : changes.added)
    lines.push_back("+ " + escapeControls(name));
  for (const auto& name : changes.removed)
    lines.push_back("- " + escapeControls(name));
  return lines;
}

packageChanges captureChanges(
    packageMode mode, const std::vector<std::string>& inventory,
    const std::optional<std::vector<std::string>>& before,
    const std::optional<std::vector<std::string>>& entries) {
  switch (mode) {
    case packageMode::changes:
      return changesSince(before, inventory);
    case packageMode::merge:
      break;
    case packageMode::replace:
      // Without known entries there is nothing to compare with, so replace ends as merge does: the
      // whole inventory added, nothing removed.
      if (entries) return {inventory, minus(*entries, inventory)};
      break;
  }
  return {inventory, {}};
}

std::string captureReason(packageMode mode, bool before) {
  switch (mode) {
    case packageMode::merge:
      return "--merge: nothing is removed";
    case packageMode::replace:
      return "--replace-packages: the list becomes this machine's inventory";
    case packageMode::changes:
      break;
  }
  return before ? "changed here since the last apply or capture"
                : "no inventory of this machine on record yet: nothing is "
                  "removed";
}

std::string editPackageList(std::string_view text, std::string_view os,
                            const std::vector<std::string>& added,
                            const std::vector<std::string>& removed) {
  // Keyed by entry rather than by the name as given, so on macos "cask: x" also drops a line
  // "cask:x".
  std::set<std::string> gone;
  for (const auto& name : removed) {
    if (auto e = entryOf(name, os); !e.empty()) gone.insert(std::move(e));
  }
  std::string out;
  out.reserve(text.size());
  std::set<std::string> held;
  std::string_view eol = "\n";
  bool first = true;
  for (std::string_view rest = text; !rest.empty();) {
    size_t lf = rest.find('\n');
    // The line keeps its line feed, so copying it leaves its bytes unchanged.
    std::string_view line =
        rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
    rest.remove_prefix(line.size());
    // Settled before the line can be dropped, so removing the first line does not change the
    // ending used below.
    if (first && line.ends_with("\r\n")) eol = "\r\n";
    first = false;
    std::string e = entryOf(line, os);
    if (!e.empty() && gone.contains(e)) continue;
    if (!e.empty()) held.insert(std::move(e));
    out += line;
  }
  for (const auto& name : added) {
    std::string e = entryOf(name, os);
    // The insert fails for an entry that a kept line or an earlier addition holds, so repeats
    // within `added` go too.
    if (e.empty() || gone.contains(e) || !held.insert(e).second) continue;
    // A kept last line without a line feed is ended first, or "b" and "c" would run together as
    // "bc".
    if (!out.empty() && !out.ends_with('\n')) out += eol;
    out += e;
    out += eol;
  }
  return out;
}

}  // namespace tovalin

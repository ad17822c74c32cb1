// Changes to a package list: what this machine changed since its inventory
// was last kept, what that changes in the repository's list, and the list's
// text edited to match with its comments and the order of its lines kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin {

// Names to add to a list and names to take out of it, each sorted and once.
struct packageChanges {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  bool empty() const { return added.empty() && removed.empty(); }
  bool operator==(const packageChanges&) const = default;
};

// The entries of the list `text` as the inventory names them: sorted, each
// once, a cask on macos as "cask:NAME".
std::vector<std::string> listEntries(std::string_view text,
                                     std::string_view os);

// What this machine changed between the inventories `before` and `now`
// (both sorted, each once): in `now` alone is added, in `before` alone
// removed. With no `before`, all of `now` is added and nothing removed.
packageChanges changesSince(
    const std::optional<std::vector<std::string>>& before,
    const std::vector<std::string>& now);

// What `changes` do to a list holding `entries` (sorted, each once): the
// additions it lacks and the removals it holds.
packageChanges changesTo(const std::vector<std::string>& entries,
                         const packageChanges& changes);

// One line for each name of `changes`, for the user: "+ name" for each
// addition, then "- name" for each removal, control bytes escaped.
std::vector<std::string> changeLines(const packageChanges& changes);

// How a capture takes this machine's inventory to the repository's list.
enum class packageMode {
  changes,  // only what changed here since the inventory last kept
  merge,    // the whole inventory united with the list
  replace,  // the whole inventory as the list
};

// What a capture in `mode` sends for the list, from this machine's
// `inventory`, the one kept at its last apply or capture (`before`) and the
// list's `entries` when they are known: with `changes`, changesSince
// `before` (with no `before`, all of `inventory` is added and nothing
// removed); with `merge`, all of `inventory` added; with `replace`, all of
// it added and the other `entries` removed.
packageChanges captureChanges(
    packageMode mode, const std::vector<std::string>& inventory,
    const std::optional<std::vector<std::string>>& before,
    const std::optional<std::vector<std::string>>& entries);

// Why a capture in `mode` changes what it does, for the user: "changed here
// since the last apply or capture", and the like.
std::string captureReason(packageMode mode, bool before);

// The list `text` of `os` with every line whose entry is in `removed`
// dropped (a trailing comment goes with its line), then each name of
// `added` that no remaining line holds and `removed` does not name appended
// on a line of its own, in the order given. Each name is read as a line of
// the list would be and written as that entry ("cask: x" is "cask:x" on
// macos). Every other line stays byte for byte,
// comments and blank lines included. Appended lines end as the text's first
// line does (CR LF or LF).
std::string editPackageList(std::string_view text, std::string_view os,
                            const std::vector<std::string>& added,
                            const std::vector<std::string>& removed);

}  // namespace tovalin

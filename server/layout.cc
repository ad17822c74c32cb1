/*
 * Compares the names found in the work tree with those the server would serve, and words one
 * warning for each name that does not fit. layoutWarnings lists the directories afresh at every
 * call and keeps nothing between calls. layoutWatch::fresh passes its result through the set of
 * texts already given, so the same tree checked twice yields its warnings once.
 */
#include "layout.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "repo.h"

namespace tovalin {
namespace {

namespace fs = std::filesystem;

// The names in `dir` with whether each is a directory (links followed);
// nothing when it cannot be listed.
std::vector<std::pair<std::string, bool>> entries(const fs::path& dir) {
  std::vector<std::pair<std::string, bool>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A directory that is missing sets ec at once and the loop never runs; an error midway ends it
  // with the names read so far kept.
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so a link that leads nowhere counts as no directory and the listing goes
    // on.
    std::error_code kindError;
    bool isDir = it->is_directory(kindError);
    found.emplace_back(it->path().filename().string(), isDir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// "omarchy.txt, ubuntu.txt or macos.txt" for `suffix` ".txt".
std::string systemNames(std::string_view dir, std::string_view suffix) {
  std::string names;
  for (size_t i = 0; i < kSystems.size(); ++i) {
    // With three names the second gets ", " before it and the last " or ".
    if (i > 0) names += i + 1 == kSystems.size() ? " or " : ", ";
    names += fmt::format("{}/{}{}", dir, kSystems[i], suffix);
  }
  return names;
}

}  // namespace

std::vector<std::string> layoutWarnings(const std::string& repo) {
  std::vector<std::string> warnings;
  const fs::path top(repo);
  for (const auto& [name, isDir] : entries(top)) {
    if (name.starts_with(".") || !isDir) continue;
    if (name == "packages" || name == "setup" || name == "dotfiles") continue;
    warnings.push_back(fmt::format(
        "{}/ is never served: a payload holds packages/, setup/ and "
        "dotfiles/ only",
        name));
  }
  const std::pair<std::string_view, std::string_view> lists[] = {
      {"packages", ".txt"}, {"setup", ".sh"}};
  for (const auto& [dir, suffix] : lists) {
    for (const auto& [name, isDir] : entries(top / dir)) {
      if (name.starts_with(".")) continue;
      // "ubuntu.txt" loses its four-character suffix and "ubuntu" is looked up. The suffix test
      // comes first, so the subtraction cannot go below zero for a name shorter than the suffix.
      bool known = !isDir && name.ends_with(suffix) &&
                   isSystem(std::string_view(name).substr(
                       0, name.size() - suffix.size()));
      if (known) continue;
      warnings.push_back(fmt::format("{}/{}{} is never served: the server "
                                     "knows {}",
                                     dir, name, isDir ? "/" : "",
                                     systemNames(dir, suffix)));
    }
  }
  for (const auto& [name, isDir] : entries(top / "dotfiles")) {
    if (isDir || name.starts_with(".") || name.starts_with("dot-")) continue;
    warnings.push_back(fmt::format(
        "dotfiles/{0} lands as ~/{0}; name it dotfiles/dot-{0} for ~/.{0}",
        name));
  }
  return warnings;
}

std::vector<std::string> layoutWatch::fresh(const std::string& repo) {
  // The disk is read before the lock is taken, so a slow listing holds up no other caller.
  std::vector<std::string> all = layoutWarnings(repo);
  std::lock_guard lock(mu_);
  std::vector<std::string> news;
  for (auto& w : all) {
    // insert copies the text into told_, so moving w out afterwards leaves the remembered copy
    // whole.
    if (told_.insert(w).second) news.push_back(std::move(w));
  }
  return news;
}

}  // namespace tovalin

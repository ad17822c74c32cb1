#include "spellings.h"

#include <algorithm>

#include <fmt/format.h>

#include "dotfiles.h"
#include "text.h"

namespace tovalin {

void spellingGroups::add(std::string_view rel) {
  auto dest = dotDest(home_, rel);
  if (!dest) {
    ++count_;
    return;
  }
  add(rel, std::move(*dest));
}

void spellingGroups::add(std::string_view rel, std::string dest) {
  size_t index = count_++;
  std::string key = foldedPath(dest);
  byFold_[std::move(key)].push_back({index, std::string(rel), std::move(dest)});
}

std::vector<spellingGroups::group> spellingGroups::groups() const {
  std::vector<std::pair<size_t, group>> found;
  for (const auto& [key, entries] : byFold_) {
    if (entries.size() < 2) continue;
    // From the last back: each entry joins the first later one that is the
    // same file, or else starts a file of its own.
    std::vector<std::pair<size_t, group>> files;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      auto same = std::find_if(files.begin(), files.end(), [&](const auto& f) {
        return oneFileHere(f.second.dest, it->dest);
      });
      if (same == files.end()) {
        files.push_back({it->index, {it->dest, it->rel, {}}});
        continue;
      }
      // The same name twice is one entry, which a later copy replaces.
      auto& others = same->second.others;
      if (it->rel == same->second.winner ||
          std::find(others.begin(), others.end(), it->rel) != others.end())
        continue;
      others.insert(others.begin(), it->rel);
    }
    for (auto& f : files) {
      if (!f.second.others.empty()) found.push_back(std::move(f));
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<group> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string spellingGroups::describe(const group& g) const {
  std::vector<std::string> names;
  for (const auto& rel : g.others) names.push_back(escapeControls(rel));
  names.push_back(escapeControls(g.winner));
  std::string listed;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += i + 1 == names.size() ? " and " : ", ";
    listed += names[i];
  }
  std::string_view shown = g.dest;
  if (shown.starts_with(home_ + "/")) shown.remove_prefix(home_.size() + 1);
  return fmt::format(
      "dotfiles: {} land on one file, ~/{} \u2014 only {}, the one apply "
      "places, is compared",
      listed, escapeControls(shown), names.back());
}

}  // namespace tovalin

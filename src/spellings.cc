#include "spellings.h"

#include <algorithm>
#include <functional>
#include <map>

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
  note(rel, *dest);
}

void spellingGroups::add(std::string_view rel, std::string dest) {
  note(rel, dest);
}

void spellingGroups::note(std::string_view rel, std::string& dest) {
  size_t index = count_++;
  // Folded in place where foldedPath would only lower ASCII letters.
  bool ascii = std::all_of(dest.begin(), dest.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  size_t fold;
  if (ascii) {
    for (char& c : dest) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    fold = std::hash<std::string_view>{}(dest);
  } else {
    fold = std::hash<std::string>{}(foldedPath(dest));
  }
  hashes_.push_back({fold, index, names_.size(), rel.size()});
  names_ += rel;
  if (!met_) hold(fold);
}

void spellingGroups::hold(size_t fold) {
  // 0 marks an empty slot: a fold of 0 is held as 1, and may meet a 1 that
  // is not there, which only sends groups() to look for itself.
  size_t key = fold == 0 ? 1 : fold;
  if (2 * (held_ + 1) > folds_.size()) {
    std::vector<size_t> old(std::max<size_t>(64, 2 * folds_.size()), 0);
    old.swap(folds_);
    held_ = 0;
    for (size_t k : old) {
      if (k != 0) hold(k);
    }
  }
  size_t mask = folds_.size() - 1;
  for (size_t at = key & mask;; at = (at + 1) & mask) {
    if (folds_[at] == 0) {
      folds_[at] = key;
      ++held_;
      return;
    }
    if (folds_[at] == key) {
      met_ = true;
      return;
    }
  }
}

std::vector<spellingGroups::group> spellingGroups::groups(bool* apart) const {
  if (!met_) {
    if (apart != nullptr) *apart = true;
    return {};
  }
  // Entries whose folded destinations hash alike, in payload order within
  // each hash; the others land on a file of their own.
  std::vector<hashed> sorted = hashes_;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.fold != b.fold ? a.fold < b.fold : a.index < b.index;
  });
  std::vector<std::pair<size_t, group>> found;
  if (apart != nullptr) *apart = true;
  for (size_t run = 0; run < sorted.size();) {
    size_t end = run + 1;
    while (end < sorted.size() && sorted[end].fold == sorted[run].fold) ++end;
    if (end - run < 2) {
      run = end;
      continue;
    }
    // Even a hash that meets by chance: the caller then looks for itself.
    if (apart != nullptr) *apart = false;
    // By the folded destination itself: a hash that meets by chance
    // groups nothing.
    std::map<std::string, std::vector<noted>> byFold;
    for (size_t i = run; i < end; ++i) {
      std::string rel = names_.substr(sorted[i].at, sorted[i].size);
      auto dest = dotDest(home_, rel);
      if (!dest) continue;
      std::string key = foldedPath(*dest);
      byFold[std::move(key)].push_back({sorted[i].index, rel, *dest});
    }
    run = end;
    for (const auto& [key, entries] : byFold) {
      if (entries.size() < 2) continue;
      // From the last back: each entry joins the first later one that is
      // the same file, or else starts a file of its own.
      std::vector<std::pair<size_t, group>> files;
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        auto same =
            std::find_if(files.begin(), files.end(), [&](const auto& f) {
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

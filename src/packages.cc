#include "packages.h"

#include <algorithm>

#include "lookup.h"
#include "text.h"

namespace tovalin {

packageList parsePackages(std::string_view text, std::string_view os) {
  packageList out;
  bool macos = os == "macos";
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = trimSpace(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (macos && line.starts_with("cask:")) {
      out.casks.emplace_back(trimSpace(line.substr(5)));
    } else {
      out.packages.emplace_back(line);
    }
  }
  out.packages = dedup(out.packages);
  out.casks = dedup(out.casks);
  return out;
}

std::vector<std::string> dedup(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    if (!name.empty()) out.push_back(name);
  }
  // std::string compares its bytes as unsigned char, so "Zed" < "git" < "é".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::vector<std::string>> installCmds(
    std::string_view os, const std::vector<std::string>& packages,
    const std::vector<std::string>& casks) {
  std::vector<std::vector<std::string>> lines;
  auto add = [&lines](std::vector<std::string> line,
                      const std::vector<std::string>& names) {
    line.insert(line.end(), names.begin(), names.end());
    lines.push_back(std::move(line));
  };
  if (os == "macos") {
    if (!packages.empty()) add({"brew", "install"}, packages);
    if (!casks.empty()) add({"brew", "install", "--cask"}, casks);
  } else if (os == "ubuntu") {
    if (!packages.empty()) {
      lines.push_back({"sudo", "apt-get", "update", "-qq"});
      add({"sudo", "apt-get", "install", "-y"}, packages);
    }
  } else if (os == "omarchy") {
    // Looked up only here, so a dry run names the program a real run starts.
    if (!packages.empty()) {
      if (findProgram("yay")) {
        add({"yay", "-S", "--needed", "--noconfirm"}, packages);
      } else {
        add({"sudo", "pacman", "-S", "--needed", "--noconfirm"}, packages);
      }
    }
  }
  return lines;
}

}  // namespace tovalin

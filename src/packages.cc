#include "packages.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "lookup.h"
#include "text.h"

namespace tovalin {
namespace {

// Why `name` cannot go on an installer's command line, or nullptr.
const char* badName(std::string_view name) {
  if (name.starts_with('-')) {
    return "begins with \"-\", which an installer would take for an option";
  }
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f) return "holds a control character";
  }
  return nullptr;
}

// The list, and with `check` the first refusal of a name.
result<packageList> parseList(std::string_view text, std::string_view os,
                              bool check) {
  packageList out;
  bool macos = os == "macos";
  for (size_t number = 1; !text.empty(); ++number) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = trimSpace(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    bool cask = macos && line.starts_with("cask:");
    std::string_view name = cask ? trimSpace(line.substr(5)) : line;
    if (const char* why = check ? badName(name) : nullptr) {
      return fail(fmt::format("packages.txt line {}: {} name {} {}", number,
                              cask ? "cask" : "package", quote(name), why));
    }
    (cask ? out.casks : out.packages).emplace_back(name);
  }
  out.packages = dedup(out.packages);
  out.casks = dedup(out.casks);
  return out;
}

}  // namespace

packageList parsePackages(std::string_view text, std::string_view os) {
  return *parseList(text, os, false);
}

result<packageList> installablePackages(std::string_view text,
                                        std::string_view os) {
  return parseList(text, os, true);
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
  return installCmds(os, packages, casks, ::geteuid());
}

std::vector<std::vector<std::string>> installCmds(
    std::string_view os, const std::vector<std::string>& packages,
    const std::vector<std::string>& casks, unsigned uid) {
  // Root needs no sudo, and a container or a fresh machine may have none;
  // anyone else, and root where sudo is at hand, goes through it.
  auto privileged = [uid](std::vector<std::string> line) {
    if (uid != 0 || findProgram("sudo")) line.insert(line.begin(), "sudo");
    return line;
  };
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
      lines.push_back(privileged({"apt-get", "update", "-qq"}));
      add(privileged({"apt-get", "install", "-y"}), packages);
    }
  } else if (os == "omarchy") {
    // Looked up only here, so a dry run names the program a real run starts.
    if (!packages.empty()) {
      if (findProgram("yay")) {
        add({"yay", "-S", "--needed", "--noconfirm"}, packages);
      } else {
        add(privileged({"pacman", "-S", "--needed", "--noconfirm"}), packages);
      }
    }
  }
  return lines;
}

}  // namespace tovalin

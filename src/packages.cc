#include "packages.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "lookup.h"
#include "text.h"

namespace tovalin {
namespace {

bool isLower(char ch) { return ch >= 'a' && ch <= 'z'; }
bool isLetter(char ch) { return isLower(ch) || (ch >= 'A' && ch <= 'Z'); }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Why one element of a name breaks the character set of `os`'s package
// manager, or empty. apt allows lower-case letters, digits and "+-." and a
// letter or digit first; pacman letters, digits and "@._+-", and ":" (never
// a path, and a list kept for every system has macOS's "cask:" lines);
// Homebrew letters, digits and "@._+-" (its "@" names a version).
std::string charsetFault(std::string_view name, std::string_view os) {
  const char* manager = os == "ubuntu" ? "apt" : os == "omarchy" ? "pacman"
                                                                 : "Homebrew";
  for (char ch : name) {
    bool ok = os == "ubuntu" ? isLower(ch) || isDigit(ch) ||
                                   std::string_view("+-.").contains(ch)
                             : isLetter(ch) || isDigit(ch) ||
                                   std::string_view(os == "omarchy" ? "@._+-:"
                                                                    : "@._+-")
                                       .contains(ch);
    if (!ok) {
      return fmt::format("holds {}, which {} does not allow in a name",
                         quote(std::string_view(&ch, 1)), manager);
    }
  }
  if (os == "ubuntu" && !name.empty() && !isLower(name[0]) &&
      !isDigit(name[0])) {
    return "must begin with a lower-case letter or a digit for apt";
  }
  return {};
}

}  // namespace

std::string unsafePackageName(std::string_view name, std::string_view os) {
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f) return "holds a control character";
  }
  if (name.starts_with('-')) {
    return "begins with \"-\", which an installer would take for an option";
  }
  if (name.find(' ') != std::string_view::npos ||
      splitFields(name).size() > 1) {
    return "holds a blank";
  }
  // apt-get and pacman install a local file for a name that reads as a
  // path ("./x.deb", "~/x.pkg.tar"), running its scripts as root.
  if (name.starts_with('.') || name.starts_with('~')) {
    return fmt::format("begins with {}, which an installer would take for a "
                       "path",
                       quote(name.substr(0, 1)));
  }
  bool known = os == "ubuntu" || os == "omarchy" || os == "macos";
  if (os == "macos" && name.find('/') != std::string_view::npos) {
    // A formula from a tap: "user/tap/name", each part a plain name.
    size_t first = name.find('/');
    size_t second = name.find('/', first + 1);
    if (second == std::string_view::npos ||
        name.find('/', second + 1) != std::string_view::npos ||
        first == 0 || second == first + 1 || second + 1 == name.size()) {
      return "holds \"/\" but is not a tap's formula (user/tap/name)";
    }
    for (std::string_view part : {name.substr(0, first),
                                  name.substr(first + 1, second - first - 1),
                                  name.substr(second + 1)}) {
      if (part.starts_with('.') || part.starts_with('-')) {
        return "has a part of user/tap/name that begins with \".\" or \"-\"";
      }
      if (auto why = charsetFault(part, os); !why.empty()) return why;
    }
    return {};
  }
  if (name.find('/') != std::string_view::npos) {
    return "holds \"/\", which an installer would take for a path";
  }
  if (os == "ubuntu" && name.find(':') != std::string_view::npos) {
    // "libc6:i386": apt-mark lists a package of a foreign architecture so,
    // and apt-get installs it by that name.
    size_t colon = name.find(':');
    std::string_view arch = name.substr(colon + 1);
    bool archOk = !arch.empty() && !arch.starts_with('-') &&
                  std::all_of(arch.begin(), arch.end(), [](char ch) {
                    return isLower(ch) || isDigit(ch) || ch == '-';
                  });
    if (!archOk) {
      return fmt::format("has {} after \":\", which is not an architecture",
                         quote(arch));
    }
    return charsetFault(name.substr(0, colon), os);
  }
  if (known) return charsetFault(name, os);
  return {};
}

namespace {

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
    if (std::string why = check ? unsafePackageName(name, os) : "";
        !why.empty()) {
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

/*
 * Turns a capture plan into the text of its commit message. Files not marked as changed are passed
 * over; the others are sorted into dotfile names or, for the system's package list, into the
 * entries gained and lost. The heading line comes first and the groups that have names follow it.
 */
#include "message.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "repo.h"

namespace tovalin {
namespace {

void addGroup(std::string& body, std::string_view heading,
              const std::vector<std::string>& names) {
  if (names.empty()) return;
  body += fmt::format("\n{}:\n", heading);
  for (const auto& name : names) body += "  " + name + "\n";
}

}  // namespace

std::string captureMessage(const capturePlan& plan) {
  std::vector<std::string> dotfiles, added, removed;
  const std::string list = packagesPath(plan.os);
  for (const auto& f : plan.files) {
    if (!f.changed) continue;
    if (f.rel.starts_with("dotfiles/")) {
      dotfiles.push_back(f.rel.substr(std::string_view("dotfiles/").size()));
    } else if (f.rel == list) {
      // A list that was not there before counts as empty, so each of its packages shows as added.
      auto before = f.present ? packageEntries(f.before, plan.os)
                              : std::vector<std::string>{};
      auto after = packageEntries(f.data, plan.os);
      // set_difference needs both lists sorted alike. From before {a, b} and after {b, c} this
      // call yields c as added and the next yields a as removed.
      std::set_difference(after.begin(), after.end(), before.begin(),
                          before.end(), std::back_inserter(added));
      std::set_difference(before.begin(), before.end(), after.begin(),
                          after.end(), std::back_inserter(removed));
    }
  }
  std::string message =
      fmt::format("capture {}: {} package{}, {} dotfile{}", plan.os,
                  plan.count, plan.count == 1 ? "" : "s", dotfiles.size(),
                  dotfiles.size() == 1 ? "" : "s");
  std::string body;
  addGroup(body, "dotfiles changed", dotfiles);
  addGroup(body, "packages added", added);
  addGroup(body, "packages removed", removed);
  // Each group opens with a line feed of its own, so this one ends the heading line and the
  // group's makes the blank line.
  if (!body.empty()) message += "\n" + body;
  return message;
}

}  // namespace tovalin

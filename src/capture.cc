#include "capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "changes.h"
#include "commands.h"
#include "console.h"
#include "inventory.h"
#include "record.h"
#include "state.h"
#include "store.h"
#include "target.h"
#include "text.h"

namespace tovalin {
namespace {

struct captureFlags {
  bool merge = false;
  bool skipPackages = false;
  bool skipDotfiles = false;
  bool dryRun = false;
  bool force = false;
  std::string os;
};

result<captureFlags> parseCaptureFlags(const std::vector<std::string>& args) {
  auto parsed = parseFlags(*findCommand("capture"), args);
  if (!parsed) return std::unexpected(parsed.error());
  captureFlags f;
  f.merge = parsed->has("--merge");
  f.os = parsed->value("--os");
  f.skipPackages = parsed->has("--skip-packages");
  f.skipDotfiles = parsed->has("--skip-dotfiles");
  f.dryRun = parsed->has("--dry-run");
  f.force = parsed->has("--force");
  return f;
}

// `dest` as apply's destination lines show it: relative to `home`.
std::string_view shown(std::string_view dest, const std::string& home) {
  if (dest.starts_with(home) && dest.size() > home.size() &&
      dest[home.size()] == '/')
    dest.remove_prefix(home.size() + 1);
  return dest;
}

// Lines on standard output under a step line, three spaces in.
void list(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += "   " + item + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Writes to the record what this run learned: the content now in the
// repository of each dotfile it sent (`sent`), and the stamps of copies
// read whole and found as the last apply left them (those the apply could
// not vouch for, placed in its last moments, or touched since without a
// change), so that the next capture need not read them again. Only those
// rows, in one transaction; nothing when there are none.
void save(stateStore& store, const std::string& base, const std::string& os,
          const changedDotfiles& sent, const learnedStamps& learned) {
  if (sent.empty() && learned.empty()) return;
  std::vector<stateStore::entryChange> rows;
  rows.reserve(learned.size() + sent.size());
  for (const auto& l : learned) {
    if (sent.contains(l.rel)) continue;
    rows.emplace_back(l.rel, recordEntry{l.content, {}, l.stamp});
  }
  for (const auto& [rel, data] : sent)
    rows.emplace_back(rel, recordEntry{contentDigest(data), {}, std::nullopt});
  std::sort(rows.begin(), rows.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  auto saved = store ? store.writeEntries(base, os, rows)
                     : result<>(fail("no place for it"));
  if (!saved) step("apply record not updated: " + saved.error().message);
}

}  // namespace

result<> cmdCapture(const client& c, const std::vector<std::string>& args) {
  auto flags = parseCaptureFlags(args);
  if (!flags) return std::unexpected(flags.error());
  auto target = resolveOS(flags->os);
  if (!target) return std::unexpected(target.error());

  std::vector<std::string> inventory;
  if (!flags->skipPackages) {
    auto listed = capturePackages(*target);
    if (!listed) return std::unexpected(listed.error());
    inventory = std::move(*listed);
    step(fmt::format("packages: {} installed for {}", inventory.size(), *target));
  }

  // Held until the record is up to date: an apply in between would leave
  // files that this run judges by the record it read before.
  runLock lock;
  stateStore store;
  learnedStamps learned;  // written to the record with what is sent
  changedDotfiles changed;
  std::vector<std::string> sending, conflicts;  // as the user's paths
  if (!flags->skipDotfiles) {
    auto locked = lockHome();
    if (!locked) return std::unexpected(locked.error());
    lock = std::move(*locked);
    auto bytes = downloadPayload(c, *target, [&] { store = openStore(true); });
    const char* env = std::getenv("HOME");
    std::string home = env != nullptr ? env : "";
    result<dotfileChanges> found = dotfileChanges{};
    if (!bytes) {
      found = std::unexpected(bytes.error());
    } else {
      recordReader record = store.reader(c.base, *target);
      found = compareDotfiles(*bytes, &record, false,
                              flags->dryRun ? nullptr : &learned);
    }
    if (found) {
      for (auto& [rel, f] : *found) {
        std::string dest(shown(f.dest, home));
        if (f.side == changedSide::repository) {
          step(fmt::format("not sent: {} changed in the repo since the last "
                           "apply, not here \u2014 `tovalin apply` takes the "
                           "repo's version",
                           dest));
          continue;
        }
        if (f.side == changedSide::both) {
          conflicts.push_back(dest);
          if (!flags->force) continue;
        }
        sending.push_back(dest);
        changed.emplace(rel, std::move(f.local));
      }
    } else if (flags->skipPackages) {
      return std::unexpected(found.error());
    } else {
      // The packages are still worth sending on their own.
      step("dotfiles: " + found.error().message + " \u2014 skipping");
    }
  }

  if (!conflicts.empty()) {
    step(fmt::format("{} {} dotfile(s) changed both here and in the repo "
                     "since the last apply:",
                     flags->force ? "sending anyway:" : "conflict:",
                     conflicts.size()));
    list(conflicts);
    if (!flags->force) {
      save(store, c.base, *target, {}, learned);
      return fail(
          "nothing sent: `tovalin apply` takes the repo's version (this "
          "machine's goes to *.tovalin.bak), `tovalin capture --force` sends "
          "this machine's");
    }
  }

  if (inventory.empty() && changed.empty()) {
    save(store, c.base, *target, {}, learned);
    if (flags->skipPackages && flags->skipDotfiles) {
      return fail("nothing to capture: both --skip-packages and --skip-dotfiles were set");
    }
    // What was skipped was not looked for, so it goes unmentioned.
    if (flags->skipPackages)
      return fail("nothing to capture: no tracked dotfiles changed");
    if (flags->skipDotfiles) return fail("nothing to capture: no packages found");
    return fail("nothing to capture: no packages found and no tracked dotfiles changed");
  }

  if (flags->dryRun) {
    step(fmt::format("dry run: would send {} package(s) and {} dotfile(s); "
                     "nothing sent",
                     inventory.size(), changed.size()));
    list(sending);
    return {};
  }

  std::optional<std::vector<std::string>> packages;
  if (!inventory.empty()) packages = std::move(inventory);
  auto resp = c.capture(*target, packages, flags->merge, changed);
  if (!resp) return std::unexpected(resp.error());

  // The repository now holds what was sent.
  save(store, c.base, *target, changed, learned);
  fmt::print(stdout, "committed {} ({} packages, {} dotfiles) \u2192 {}\n",
             escapeControls(resp->OS), resp->Count, resp->Dotfiles,
             escapeControls(resp->SHA));
  return {};
}

}  // namespace tovalin

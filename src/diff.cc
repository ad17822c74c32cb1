#include "diff.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "changes.h"
#include "commands.h"
#include "console.h"
#include "dotfiles.h"
#include "files.h"
#include "history.h"
#include "interrupt.h"
#include "inventory.h"
#include "package_changes.h"
#include "payload.h"
#include "record.h"
#include "state.h"
#include "store.h"
#include "target.h"
#include "text.h"
#include "proc.h"

namespace tovalin {
namespace {

std::string_view sideText(changedSide side) {
  // There is no default label, so a compiler can warn when changedSide gains a value that this
  // switch lacks.
  switch (side) {
    case changedSide::here:
      return "changed here";
    case changedSide::repository:
      return "changed in the repo";
    case changedSide::both:
      return "changed here and in the repo";
    case changedSide::unknown:
      break;
  }
  return "differs (no record of the last apply)";
}

// The tracked dotfiles that have nothing at their destination, shown
// relative to the home directory, in the repository's byte order.
result<std::vector<std::string>> missingHere(std::string_view bytes) {
  const char* env = std::getenv("HOME");
  if (env == nullptr || *env == '\0') return fail("$HOME is not defined");
  std::string home = env;
  std::set<std::string> rels;
  auto read = visitPayload(bytes, [&](payloadFile& f) {
    if (f.rel.starts_with("dotfiles/")) rels.insert(f.rel.substr(9));
  });
  if (!read) return std::unexpected(read.error());
  std::vector<std::string> missing;
  ownFiles tools;
  std::set<std::string> dests;  // ".x" and "dot-x" are one file
  for (const auto& rel : rels) {
    auto dest = dotDest(home, rel);
    if (!dest || tools.covers(*dest) || !dests.insert(*dest).second) continue;
    struct stat st {};
    if (::lstat(dest->c_str(), &st) != 0 && errno == ENOENT) {
      std::string_view shown = *dest;
      if (shown.starts_with(home + "/")) shown.remove_prefix(home.size() + 1);
      missing.emplace_back(shown);
    }
  }
  return missing;
}

result<> showDifferences(const dotfileChanges& changes,
                         const std::string& service, const std::string& os);

// What a capture would do to the repository's package list (`listText`,
// of `os`), from this machine's changes since its last apply or capture:
// a line naming the list and why, then "+ name" and "- name" lines. Nothing
// when nothing would change. A listing that fails is said in a step line
// and shows nothing: the dotfiles are what diff is for.
void showPackageChanges(stateStore& store, const std::string& service,
                        const std::string& os, const std::string& listText) {
  auto inventory = capturePackages(os);
  if (!inventory) {
    step("packages: " + inventory.error().message + " \u2014 not compared");
    return;
  }
  // An empty listing removes nothing in capture, so it shows nothing here.
  if (inventory->empty()) return;
  auto before = store ? store.packageInventory(service, os)
                      : decltype(store.packageInventory(service, os))();
  std::optional<std::vector<std::string>> kept;
  if (before) kept = *before;
  auto entries = listEntries(listText, os);
  auto shown = changesTo(
      entries, captureChanges(packageMode::changes, *inventory, kept, entries));
  if (shown.empty()) return;
  std::string text = fmt::format("packages/{}.txt: {}\n", os,
                                 captureReason(packageMode::changes,
                                               kept.has_value()));
  for (const auto& line : changeLines(shown)) text += line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

result<> cmdDiff(const client& c, const std::vector<std::string>& args) {
  auto parsed = parseFlags(*findCommand("diff"), args);
  if (!parsed) return std::unexpected(parsed.error());
  std::string os = parsed->value("--os");
  auto target = resolveOS(os);
  if (!target) return std::unexpected(target.error());
  // Output into a pipe that closes (`tovalin diff | head`) stops the
  // comparison at the next file, and the scratch directory still goes.
  catchStops(true);

  stateStore store;
  // Read as it arrives, once the store is open.
  payloadDownload download(c, *target);
  store = openStore(false);
  recordReader record = store.reader(c.base, *target);
  std::string listText;
  auto found =
      compareDotfiles(download.bytes(), &record, true, nullptr, &listText);
  if (!found) return std::unexpected(found.error());
  // After the differing files, whose lines keep their place and order. The
  // download is whole by now: the comparison waited for it.
  auto missing = missingHere(download.bytes().all());
  if (!missing) return std::unexpected(missing.error());
  if (auto shown = showDifferences(*found, c.base, *target); !shown)
    return shown;
  for (const auto& shown : *missing) {
    if (stopRequested()) return {};
    std::string line = escapeControls(shown) + ": missing here\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  if (!parsed->has("--skip-packages") && !stopRequested())
    showPackageChanges(store, c.base, *target, listText);
  return {};
}

namespace {

result<> showDifferences(const dotfileChanges& changes,
                         const std::string& service, const std::string& os) {
  if (changes.empty()) return {};
  restoredFiles restored;

  // Holds the two copies that diff compares.
  privateTempDir dir;
  if (auto made = dir.make("tovalin-diff-"); !made) return made;
  const char* env = std::getenv("HOME");
  std::string prefix = std::string(env != nullptr ? env : "") + "/";
  for (const auto& [rel, f] : changes) {
    std::string_view shown = f.dest;
    if (shown.starts_with(prefix)) shown.remove_prefix(prefix.size());
    if (stopRequested()) return {};
    // The record says what restore put back, so the file reads as the
    // repository's change; it is the user's earlier content.
    std::string_view side =
        f.side == changedSide::repository &&
                restored.holds(service, os, rel, hexDigest(f.local))
            ? "restored here by `tovalin restore`; the repo's version is not "
              "applied"
            : sideText(f.side);
    std::string head = fmt::format("{}: {}\n", escapeControls(shown), side);
    if (std::fwrite(head.data(), 1, head.size(), stdout) != head.size())
      return stopRequested() ? result<>{} : fail("write: standard output");
    std::string repoCopy = dir.path() + "/repo";
    std::string localCopy = dir.path() + "/here";
    // Both from memory, so diff shows exactly what was compared.
    for (const auto& [path, data] : {std::pair{repoCopy, std::string_view(f.repository)},
                                     std::pair{localCopy, std::string_view(f.local)}}) {
      std::filesystem::remove(path);
      if (auto written = writeNewFile(path, data, 0600); !written) return written;
    }
    std::fflush(stdout);
    auto ran = runCmd({"diff", "-u", "--label", escapeControls("repo/dotfiles/" + rel),
                       "--label", escapeControls("~/" + std::string(shown)), repoCopy,
                       localCopy});
    if (stopRequested()) return {};
    // diff exits 1 when the copies differ, which they do.
    if (!ran && ran.error().message != "exit status 1")
      return std::unexpected(wrap("diff", ran.error()));
  }
  return {};
}

}  // namespace

}  // namespace tovalin

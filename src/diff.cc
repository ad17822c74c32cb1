#include "diff.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "changes.h"
#include "commands.h"
#include "files.h"
#include "record.h"
#include "store.h"
#include "target.h"
#include "text.h"
#include "proc.h"

namespace tovalin {
namespace {

std::string_view sideText(changedSide side) {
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

}  // namespace

result<> cmdDiff(const client& c, const std::vector<std::string>& args) {
  auto parsed = parseFlags(*findCommand("diff"), args);
  if (!parsed) return std::unexpected(parsed.error());
  std::string os = parsed->value("--os");
  auto target = resolveOS(os);
  if (!target) return std::unexpected(target.error());

  stateStore store;
  auto bytes = downloadPayload(c, *target, [&] { store = openStore(false); });
  if (!bytes) return std::unexpected(bytes.error());
  recordReader record = store.reader(c.base, *target);
  auto found = compareDotfiles(*bytes, &record, true);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return {};

  // Holds the two copies that diff compares.
  privateTempDir dir;
  if (auto made = dir.make("tovalin-diff-"); !made) return made;
  const char* env = std::getenv("HOME");
  std::string prefix = std::string(env != nullptr ? env : "") + "/";
  for (const auto& [rel, f] : *found) {
    std::string_view shown = f.dest;
    if (shown.starts_with(prefix)) shown.remove_prefix(prefix.size());
    fmt::print(stdout, "{}: {}\n", shown, sideText(f.side));
    std::string repoCopy = dir.path() + "/repo";
    std::string localCopy = dir.path() + "/here";
    // Both from memory, so diff shows exactly what was compared.
    for (const auto& [path, data] : {std::pair{repoCopy, std::string_view(f.repository)},
                                     std::pair{localCopy, std::string_view(f.local)}}) {
      std::filesystem::remove(path);
      if (auto written = writeNewFile(path, data, 0600); !written) return written;
    }
    std::fflush(stdout);
    auto ran = runCmd({"diff", "-u", "--label", "repo/dotfiles/" + rel, "--label",
                       "~/" + std::string(shown), repoCopy, localCopy});
    // diff exits 1 when the copies differ, which they do.
    if (!ran && ran.error().message != "exit status 1")
      return std::unexpected(wrap("diff", ran.error()));
  }
  return {};
}

}  // namespace tovalin

#include "changes.h"

#include <cstdlib>

#include <fmt/format.h>

#include "console.h"
#include "dotfiles.h"
#include "files.h"

namespace tovalin {

result<changedDotfiles> captureDotfiles(const client& c, std::string_view os) {
  auto bytes = c.payload(os);
  if (!bytes) return std::unexpected(bytes.error());
  auto files = extractPayload(*bytes);
  if (!files) return std::unexpected(files.error());
  bytes->clear();
  bytes->shrink_to_fit();
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return diffDotfiles(*files, home);
}

changedDotfiles diffDotfiles(const std::vector<payloadFile>& files, std::string_view home) {
  constexpr std::string_view kPrefix = "dotfiles/";
  changedDotfiles changed;
  size_t tracked = 0;
  for (const auto& f : files) {
    if (!f.rel.starts_with(kPrefix)) continue;
    ++tracked;
    std::string rel = f.rel.substr(kPrefix.size());
    auto dest = dotDest(home, rel);
    if (!dest) continue;
    auto local = readFile(*dest);
    if (!local) continue;
    if (*local == f.data) continue;
    changed.insert_or_assign(std::move(rel), std::move(*local));
  }
  if (tracked > 0) {
    step(fmt::format("dotfiles: {} changed of {} tracked", changed.size(), tracked));
  }
  return changed;
}

}  // namespace tovalin

#include "changes.h"

#include <cstdlib>

#include <fmt/format.h>

#include "console.h"
#include "dotfiles.h"
#include "files.h"

namespace tovalin {
namespace {

// Compares the tracked dotfiles one at a time, as the payload yields them.
class dotfileDiff {
 public:
  explicit dotfileDiff(std::string_view home) : home_(home) {}

  void add(const payloadFile& f) {
    constexpr std::string_view kPrefix = "dotfiles/";
    if (!f.rel.starts_with(kPrefix)) return;
    ++tracked_;
    std::string_view rel = std::string_view(f.rel).substr(kPrefix.size());
    auto dest = dotDest(home_, rel);
    if (!dest) return;
    auto local = reader_.read(*dest);
    if (!local || *local == f.data) return;
    changed_.insert_or_assign(std::string(rel), std::move(*local));
  }

  changedDotfiles finish() {
    if (tracked_ > 0) {
      step(fmt::format("dotfiles: {} changed of {} tracked", changed_.size(),
                       tracked_));
    }
    return std::move(changed_);
  }

 private:
  std::string_view home_;
  fileReader reader_;
  changedDotfiles changed_;
  size_t tracked_ = 0;
};

}  // namespace

result<changedDotfiles> captureDotfiles(const client& c, std::string_view os) {
  auto bytes = c.payload(os);
  if (!bytes) return std::unexpected(bytes.error());
  // HOME is looked at first but reported only after the payload was read,
  // so a broken payload is still the error the user sees.
  const char* home = std::getenv("HOME");
  bool homeless = home == nullptr || *home == '\0';
  // Each file is compared as soon as it is read and then dropped: the
  // payload's contents are never all in memory.
  dotfileDiff diff(homeless ? "" : home);
  auto read = visitPayload(*bytes, [&](payloadFile& f) {
    if (!homeless) diff.add(f);
  });
  if (!read) return std::unexpected(read.error());
  if (homeless) return fail("$HOME is not defined");
  return diff.finish();
}

changedDotfiles diffDotfiles(const std::vector<payloadFile>& files,
                             std::string_view home) {
  dotfileDiff diff(home);
  for (const auto& f : files) diff.add(f);
  return diff.finish();
}

}  // namespace tovalin

#include "served_tags.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "pack.h"
#include "platform.h"
#include "record.h"
#include "repo.h"

namespace tovalin {
namespace {

constexpr std::int64_t kNano = 1'000'000'000;

// The coarsest step a time may have been taken in, from its nanoseconds:
// the largest power of ten that divides them, a second when there are none.
std::int64_t stepOf(std::int64_t nsec) {
  if (nsec == 0) return kNano;
  std::int64_t step = 1;
  while (step < 100'000'000 && nsec % (step * 10) == 0) step *= 10;
  return step;
}

std::int64_t nanos(std::int64_t sec, std::int64_t nsec) {
  // Times far from now would overflow; they are never settled by this.
  if (sec > INT64_MAX / kNano - 1 || sec < INT64_MIN / kNano + 1)
    return INT64_MAX;
  return sec * kNano + nsec;
}

}  // namespace

servedTags::stamp servedTags::stampOf(const struct stat& st) {
  struct timespec m = modifiedTime(st), c = changedTime(st);
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::int64_t>(m.tv_sec),
          static_cast<std::int64_t>(m.tv_nsec),
          static_cast<std::int64_t>(c.tv_sec),
          static_cast<std::int64_t>(c.tv_nsec),
          static_cast<std::uint32_t>(st.st_mode)};
}

bool servedTags::settled(const stamp& s, const struct timespec& readAt) {
  std::int64_t step = std::max(stepOf(s.mtimeNsec), stepOf(s.ctimeNsec));
  std::int64_t margin = std::max<std::int64_t>(2 * step, 100'000'000);
  std::int64_t latest = std::max(nanos(s.mtimeSec, s.mtimeNsec),
                                 nanos(s.ctimeSec, s.ctimeNsec));
  std::int64_t read = nanos(readAt.tv_sec, readAt.tv_nsec);
  if (latest == INT64_MAX || read == INT64_MAX) return false;
  return latest < read - margin;
}

result<std::string> servedTags::tag(const std::string& repo,
                                    std::string_view os) {
  auto stats = payloadStats(repo, os);
  if (!stats) return std::unexpected(stats.error());
  std::vector<stamp> stamps;
  stamps.reserve(stats->size());
  for (const auto& f : *stats) stamps.push_back(stampOf(f.st));

  // What is kept and still holds; the rest is read below, without the lock.
  std::vector<std::optional<known>> have(stats->size());
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < stats->size(); ++i) {
      auto it = files_.find((*stats)[i].rel);
      if (it != files_.end() && it->second.seen == stamps[i] &&
          settled(stamps[i], it->second.readAt)) {
        have[i] = it->second;
      }
    }
  }
  std::vector<size_t> fresh;
  std::size_t bytes = 0;
  for (size_t i = 0; i < have.size(); ++i) {
    if (have[i]) continue;
    fresh.push_back(i);
    bytes += static_cast<std::size_t>((*stats)[i].st.st_size);
  }
  // Each helper writes only its own slots, and the first failure of each.
  std::vector<std::optional<error>> failed(fresh.size());
  spreadWork(bytes, [&](std::size_t from, std::size_t step) {
    for (std::size_t n = from; n < fresh.size(); n += step) {
      const servedStat& f = (*stats)[fresh[n]];
      known k;
      ::clock_gettime(CLOCK_REALTIME, &k.readAt);
      payloadEntry entry{"", 0, ""};
      struct stat seen {};
      auto found = readServed(repo, f.rel, entry, seen);
      if (!found) {
        failed[n] = found.error();
        return;
      }
      if (!*found) {
        failed[n] = fail(f.rel + " went while it was read").error();
        return;
      }
      k.seen = stampOf(seen);
      k.sum = contentDigest(entry.data);
      k.mode = entry.mode;
      have[fresh[n]] = k;
    }
  });
  for (const auto& e : failed)
    if (e) return std::unexpected(*e);

  std::vector<taggedFile> tagged;
  tagged.reserve(have.size());
  for (size_t i = 0; i < have.size(); ++i)
    tagged.push_back({(*stats)[i].name, have[i]->mode, have[i]->sum});
  std::string tag = payloadTagOf(tagged, os);

  std::lock_guard lock(mu_);
  for (size_t i : fresh) files_.insert_or_assign((*stats)[i].rel, *have[i]);
  // Files no longer served are forgotten: at most the lists and scripts of
  // the other systems are kept beyond what this walk saw.
  if (files_.size() > stats->size() + 2 * kSystems.size()) {
    std::unordered_set<std::string_view> served;
    for (const auto& f : *stats) served.insert(f.rel);
    std::erase_if(files_, [&](const auto& kv) {
      return kv.first.starts_with("dotfiles/") && !served.contains(kv.first);
    });
  }
  return tag;
}

}  // namespace tovalin

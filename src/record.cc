#include "record.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>

#include "platform.h"

namespace tovalin {

fileStamp stampOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(modifiedTime(st).tv_sec),
          static_cast<std::int64_t>(modifiedTime(st).tv_nsec),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_dev)};
}

moment moment::now() {
  moment m;
  m.steady = std::chrono::steady_clock::now();
  ::clock_gettime(CLOCK_REALTIME, &m.wall);
  return m;
}

namespace {

// How long after its stat the stamp `s` can be trusted whatever the file's
// time says, in nanoseconds.
std::int64_t stampWait(const fileStamp& s) {
  // The file system's step, as far as the time shows it: the largest power
  // of ten that divides its nanoseconds (a second when there are none). A
  // time taken from a clock of finer steps shows one of at most 100 ns
  // nearly always; one that happens to show more only waits longer.
  std::int64_t step = 1'000'000'000;
  if (s.nsec != 0) {
    step = 1;
    while (step < 100'000'000 && s.nsec % (step * 10) == 0) step *= 10;
  }
  // Two steps of the file system, and never less than two of the kernel's
  // coarsest tick (10 ms, at 100 Hz), from whose clock file times come.
  return std::max<std::int64_t>(2 * step, kShortestStampWait.count());
}

}  // namespace

bool stampTrusted(const fileStamp& s,
                  std::chrono::steady_clock::time_point seen,
                  const moment& now) {
  std::int64_t wait = stampWait(s);
  if (now.steady - seen >= std::chrono::nanoseconds(wait)) return true;
  // The wall clock less the margin, as seconds and nanoseconds (no product
  // that could overflow on a strange time).
  std::int64_t margin = std::max<std::int64_t>(wait, 100'000'000);
  std::int64_t sec = now.wall.tv_sec - margin / 1'000'000'000;
  std::int64_t nsec = now.wall.tv_nsec - margin % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec -= 1;
  }
  return s.sec < sec || (s.sec == sec && s.nsec <= nsec);
}

const digest* stampedDigest(const recordEntry& e, const struct stat& st) {
  if (!e.stamp || !e.placed || !e.ahead.empty() || !S_ISREG(st.st_mode) ||
      stampOf(st) != *e.stamp)
    return nullptr;
  return &*e.placed;
}

bool holdsApplied(const recordEntry& e, const digest& d) {
  if (e.placed == d) return true;
  return std::find(e.ahead.begin(), e.ahead.end(), d) != e.ahead.end();
}

digest contentDigest(std::string_view data) {
  // Fetched once, and one context for each thread: EVP_sha256() looks the
  // algorithm up under a lock at every call, and EVP_Digest makes and frees
  // a context. 20,000 small files: 23.7 ms of hashing that way, 19.1 ms so.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local context c;
  digest out;
  unsigned int len = 0;
  // Hashing cannot fail for SHA-256 short of running out of memory, and
  // then nothing here could go on either.
  if (md == nullptr || c.ctx == nullptr ||
      EVP_DigestInit_ex2(c.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(c.ctx, out.data(), &len) != 1 || len != out.size())
    std::abort();
  return out;
}

std::string hexDigest(const digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

applyLog::~applyLog() {
  // A failed write here leaves the written-ahead record, which still
  // covers everything that may be in place.
  (void)finish();
}

result<> applyLog::load() {
  auto all = store_->entries(base_, os_);
  if (!all) return std::unexpected(all.error());
  // Asked after the entries: a damaged database, set aside while they were
  // read, knows nothing.
  auto known = store_->known(base_, os_);
  if (!known) return std::unexpected(known.error());
  known_ = *known;
  before_ = std::move(*all);
  return {};
}

std::vector<std::string> applyLog::dropped(
    const std::vector<std::string>& rels) const {
  std::unordered_map<std::string_view, bool> kept;
  kept.reserve(rels.size());
  for (const auto& rel : rels) kept.emplace(rel, true);
  std::vector<std::string> gone;
  for (const auto& [rel, entry] : before_) {
    if (!kept.contains(rel)) gone.push_back(rel);
  }
  std::sort(gone.begin(), gone.end());
  return gone;
}

result<> applyLog::begin(
    const std::vector<std::pair<std::string, std::string_view>>& files,
    const std::vector<std::string>& dropped) {
  std::vector<stateStore::entryChange> changes;
  for (const auto& rel : dropped) {
    if (before_.contains(rel)) changes.emplace_back(rel, std::nullopt);
  }
  pending_.reserve(files.size());
  // On a second thread as well, when there are many: every placement
  // waits for this record.
  std::vector<digest> ds(files.size());
  auto hash = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) ds[i] = contentDigest(files[i].second);
  };
  if (files.size() >= 256 && std::thread::hardware_concurrency() > 1) {
    std::thread other(hash, files.size() / 2, files.size());
    hash(0, files.size() / 2);
    other.join();
  } else {
    hash(0, files.size());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& rel = files[i].first;
    const digest& d = ds[i];
    pending_[rel] = {d, false, false, {}, {}};
    recordEntry e;
    if (auto b = before_.find(rel); b != before_.end()) e = b->second;
    // Already covered: the record names this content for the file.
    if (holdsApplied(e, d)) continue;
    e.ahead.push_back(d);
    e.stamp.reset();
    changes.emplace_back(rel, e);
    ahead_.insert_or_assign(rel, std::move(e));
  }
  if (!changes.empty() || !known_) {
    // In the table's order: each row goes in beside the last.
    std::sort(changes.begin(), changes.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    if (auto saved = store_->writeEntries(base_, os_, changes, true); !saved) {
      pending_.clear();
      ahead_.clear();
      return saved;
    }
  }
  for (const auto& rel : dropped) before_.erase(rel);
  begun_ = true;
  return {};
}

applyLog::standing applyLog::judge(const std::string& rel,
                                   std::string_view current) const {
  auto it = before_.find(rel);
  if (it == before_.end()) return standing::none;
  if (holdsApplied(it->second, contentDigest(current)))
    return standing::applied;
  // Only written ahead, and not there: the file was never the tool's.
  return it->second.placed ? standing::changed : standing::none;
}

bool applyLog::holdsAnnounced(const std::string& rel,
                              const struct stat& st) const {
  auto b = before_.find(rel);
  auto now = pending_.find(rel);
  if (b == before_.end() || now == pending_.end()) return false;
  const digest* held = stampedDigest(b->second, st);
  return held != nullptr && *held == now->second.announced;
}

const digest* applyLog::announced(const std::string& rel) const {
  auto it = pending_.find(rel);
  return it == pending_.end() ? nullptr : &it->second.announced;
}

void applyLog::placed(const std::string& rel, const fileStamp* stamp) {
  // Called once a file, so a lookup by hash: the settled record is built
  // once, at the end.
  auto it = pending_.find(rel);
  if (it == pending_.end()) return;
  it->second.done = true;
  it->second.stamped = stamp != nullptr;
  if (stamp != nullptr) {
    it->second.stamp = *stamp;
    it->second.seen = std::chrono::steady_clock::now();
  }
}

result<> applyLog::finish() {
  if (!begun_) return {};
  begun_ = false;
  // Judged as late as can be, just before the record is written: the later
  // the clock is read, the more of the files placed last can be vouched for.
  moment now = moment::now();
  // Where an apply has just made thousands of files, those of its last few
  // milliseconds are not vouched for yet, and each later capture or diff
  // would read them again until a capture learns them (3,041 of 20,000, which
  // cost every `capture -n` 2-3 ms). On a file system of fine steps a short
  // wait vouches for them all.
  auto until = now.steady;
  size_t waitingFor = 0;
  for (const auto& [rel, p] : pending_) {
    if (!p.done || !p.stamped || stampTrusted(p.stamp, p.seen, now)) continue;
    if (stampWait(p.stamp) > kShortestStampWait.count()) continue;
    until = std::max(until, p.seen + kShortestStampWait);
    ++waitingFor;
  }
  if (waitingFor >= kStampsWorthAWait) {
    std::this_thread::sleep_until(until);
    now = moment::now();
  }
  std::vector<stateStore::entryChange> changes;
  for (auto& [rel, p] : pending_) {
    auto b = before_.find(rel);
    auto a = ahead_.find(rel);
    const recordEntry* written = a != ahead_.end()    ? &a->second
                                 : b != before_.end() ? &b->second
                                                      : nullptr;
    std::optional<recordEntry> settled;
    if (p.done) {
      settled.emplace();
      settled->placed = p.announced;
      if (p.stamped && stampTrusted(p.stamp, p.seen, now))
        settled->stamp = p.stamp;
    } else if (b != before_.end()) {
      // Not placed this time, so still as the earlier apply left it.
      settled = b->second;
    }
    if (!settled && written == nullptr) continue;
    if (settled && written != nullptr && *settled == *written) continue;
    changes.emplace_back(rel, std::move(settled));
  }
  if (changes.empty()) return {};
  std::sort(changes.begin(), changes.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  return store_->writeEntries(base_, os_, changes);
}

}  // namespace tovalin

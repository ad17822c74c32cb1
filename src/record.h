// What apply placed in the home directory, kept in the state store between
// runs: capture tells this machine's changes from the repository's by it,
// and apply knows which destinations hold only its own earlier output.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "store.h"

namespace tovalin {

// The SHA-256 of `data`.
digest contentDigest(std::string_view data);

// `d` as 64 lower-case hexadecimal digits, as the service is told it.
std::string hexDigest(const digest& d);

// The stamp of what `st` describes.
fileStamp stampOf(const struct stat& st);

// A moment by two clocks: this machine's steady one, for the time since a
// stat, and the wall clock, for a file's own time.
struct moment {
  std::chrono::steady_clock::time_point steady;
  struct timespec wall {};
  static moment now();
};

// The least time after its stat that a stamp waits to be trusted.
inline constexpr std::chrono::nanoseconds kShortestStampWait{20'000'000};

// Whether the stamp `s`, from a stat that had returned by `seen` (on the
// steady clock), can be trusted at `now`. A file system keeps modification
// times in steps (the kernel's tick, at most 10 ms, on ext4; 10 ms on
// exFAT; whole seconds on some others): an edit in the same step as the
// placement, with the same size, would leave the stamp as it was. Once that
// step is over, an edit has a later time. The step is read from the time
// itself, and waited for twice over, at least 20 ms: over once that long
// has passed since the stat, whatever clock the file system keeps (one
// served by another machine, NFS, takes its times from that one's); or once
// the file's own time is that long before the wall clock, and at least
// 100 ms, which allows for a server's clock that far behind.
bool stampTrusted(const fileStamp& s,
                  std::chrono::steady_clock::time_point seen,
                  const moment& now);

// The digest that the destination, of which stat said `st`, is known to
// hold without being read: `e` has a stamp that still matches. nullptr when
// that is not known.
const digest* stampedDigest(const recordEntry& e, const struct stat& st);

// Whether `d` is the content apply left at a destination of entry `e`,
// now that the destination is seen holding `d`: what it placed, or what
// it wrote ahead and so may have placed.
bool holdsApplied(const recordEntry& e, const digest& d);

// The record of one apply of the service `base` for the target system `os`,
// kept up to date while the dotfiles are placed. Before the first file is
// placed, each file's new digest is written ahead beside what it held; once
// the run ends (finish(), or the log going out of scope), each entry holds
// what is at the destination then. A run killed part-way thus leaves every
// content it may have left in place recorded, and vouched for only once a
// later run sees it there.
class applyLog {
 public:
  // A log on `store`, which must outlive it.
  applyLog(stateStore& store, std::string base, std::string os)
      : store_(&store), base_(std::move(base)), os_(std::move(os)) {}
  applyLog(const applyLog&) = delete;
  applyLog& operator=(const applyLog&) = delete;
  ~applyLog();

  // Reads what the record has of this service and system. Fails with the
  // store's error.
  result<> load();

  // True when an earlier apply or capture of this service and system is on
  // record.
  bool known() const { return known_; }

  // The repository paths on record that `rels` (what this apply places)
  // lacks, in byte order. They stay where they are and leave the record.
  std::vector<std::string> dropped(const std::vector<std::string>& rels) const;

  // Writes ahead that `rel` will hold `data`, for each pair of `files`, and
  // that the `dropped` ones are gone, on disk before it returns. Fails with
  // the system's error; the record is then as it was. Writes nothing when
  // the record has all that already.
  result<> begin(
      const std::vector<std::pair<std::string, std::string_view>>& files,
      const std::vector<std::string>& dropped);

  // How the destination of `rel`, holding `current`, stands to the record.
  enum class standing {
    none,     // no record of it: nothing an apply placed is known there
    applied,  // it holds what an apply left there
    changed,  // it was changed since
  };
  standing judge(const std::string& rel, std::string_view current) const;

  // Whether the destination of `rel`, of which stat said `st`, is known to
  // hold what begin() announced for it without being read: the last apply
  // placed that same content there, and the file is as that apply left it.
  bool holdsAnnounced(const std::string& rel, const struct stat& st) const;

  // The digest begin() announced for `rel`; nullptr when it announced none.
  const digest* announced(const std::string& rel) const;

  // `rel` now holds what begin() announced; `stamp`, when given, is what
  // stat said of it once it did, in a call that has just returned.
  void placed(const std::string& rel, const fileStamp* stamp = nullptr);

  // Writes the settled record: placed files with their new digest, the
  // others as they were before begin(); only the entries that change. Only
  // once; later calls do nothing.
  // Where at least kStampsWorthAWait stamps could be vouched for by waiting
  // up to kShortestStampWait, it waits that long first.
  result<> finish();
  static constexpr size_t kStampsWorthAWait = 1000;

 private:
  stateStore* store_;
  std::string base_, os_;
  std::unordered_map<std::string, recordEntry> before_;
  // The entries begin() wrote ahead, as it wrote them.
  std::unordered_map<std::string, recordEntry> ahead_;
  struct pendingFile {
    digest announced{};  // what begin() announced
    bool done = false;   // placed
    bool stamped = false;
    fileStamp stamp;
    std::chrono::steady_clock::time_point seen;  // when stat said it
  };
  std::unordered_map<std::string, pendingFile> pending_;
  bool known_ = false, begun_ = false;
};

}  // namespace tovalin

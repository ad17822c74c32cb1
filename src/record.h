// What apply placed in the home directory, kept between runs in the state
// directory: capture tells this machine's changes from the repository's by
// it, and apply knows which destinations hold only its own earlier output.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace tovalin {

// The SHA-256 of `data`, as 64 lower-case hexadecimal digits.
std::string contentDigest(std::string_view data);

// Repository path below "dotfiles/" -> the digests of what apply may have
// left at its destination: one once an apply is through; the earlier and
// the new one while an apply is under way, or after one that stopped there.
using placedFiles = std::map<std::string, std::vector<std::string>>;

// What stat said of a file that apply left in place. While the file still
// says the same, it holds what apply put there, and capture need not read
// it. The change time is left out: a rename changes it, and the stamp is
// taken before the new file is renamed into place. Only a deliberate edit
// that keeps the inode and the size and then puts back the nanosecond
// modification time escapes it (a check that git makes too).
struct fileStamp {
  std::uint64_t size = 0;
  std::int64_t sec = 0, nsec = 0;  // modification time
  std::uint64_t ino = 0, dev = 0;
  bool operator==(const fileStamp&) const = default;
};

// The stamp of what `st` describes.
fileStamp stampOf(const struct stat& st);

// A moment by two clocks: this machine's steady one, for the time since a
// stat, and the wall clock, for a file's own time.
struct moment {
  std::chrono::steady_clock::time_point steady;
  struct timespec wall {};
  static moment now();
};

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

// Repository path below "dotfiles/" -> the stamp of its destination, for
// each entry of placedFiles with a single digest: the stamp vouches that
// the destination holds that content.
using fileStamps = std::map<std::string, fileStamp>;

// The digest of what the destination of `rel`, of which stat said `st`,
// holds, known without reading it: `placed` has one digest for it and its
// stamp in `stamps` still matches. nullptr when that is not known.
const std::string* stampedDigest(const placedFiles& placed,
                                 const fileStamps& stamps,
                                 const std::string& rel,
                                 const struct stat& st);

// The same, for one dotfile's entry of each (either may be missing).
const std::string* stampedDigest(const std::vector<std::string>* digests,
                                 const fileStamp* stamp, const struct stat& st);

// The record of every service and target system applied on this machine.
class applyRecord {
 public:
  // Reads the record file's text. Fails, naming what is wrong, on anything
  // but a well-formed record of this format.
  static result<applyRecord> parse(std::string_view text);

  // The record file's text. Names that are not valid UTF-8 are left out,
  // so those dotfiles count as never applied.
  std::string encode() const;

  // What apply placed for the service `base` and the target system `os`;
  // empty when nothing is known.
  const placedFiles& find(const std::string& base, const std::string& os) const;
  bool has(const std::string& base, const std::string& os) const;
  // Replaces what is known of the service `base` and the system `os`. The
  // stamp of an entry whose digests change goes: it vouched for the old.
  void set(const std::string& base, const std::string& os, placedFiles files);
  // Moves out what is known of the service `base` and the system `os`, and
  // forgets it, stamps included.
  placedFiles take(const std::string& base, const std::string& os);
  // The same as set() for the one entry `rel`, the others left as they are.
  void put(const std::string& base, const std::string& os,
           const std::string& rel, std::vector<std::string> digests);

  // The stamps of the service `base` and the system `os`; empty when none.
  const fileStamps& stamps(const std::string& base,
                           const std::string& os) const;
  void setStamps(const std::string& base, const std::string& os,
                 fileStamps stamps);

  bool operator==(const applyRecord&) const = default;

 private:
  class reader;
  std::map<std::string, std::map<std::string, placedFiles>> placed_;
  std::map<std::string, std::map<std::string, fileStamps>> stamps_;
};

// The record of one apply of the service `base` for the target system `os`,
// kept up to date while the dotfiles are placed. Before the first file is
// placed, each file's new digest is written beside its earlier ones; once
// the run ends (finish(), or the log going out of scope), each entry holds
// what is at the destination then. A run killed part-way thus leaves every
// content it may have left in place recorded.
class applyLog {
 public:
  applyLog(std::string base, std::string os);
  applyLog(const applyLog&) = delete;
  applyLog& operator=(const applyLog&) = delete;
  ~applyLog();

  // True when an earlier apply of this service and system is on record.
  bool known() const { return known_; }

  // The repository paths on record that `rels` (what this apply places)
  // lacks, in byte order. They stay where they are and leave the record.
  std::vector<std::string> dropped(const std::vector<std::string>& rels) const;

  // Writes ahead that `rel` will hold `data`, for each pair of `files`, and
  // that the `dropped` ones are gone. Fails with the system's error; the
  // record file is then as it was.
  result<> begin(
      const std::vector<std::pair<std::string, std::string_view>>& files,
      const std::vector<std::string>& dropped);

  // How the destination of `rel`, holding `current`, stands to the record.
  enum class standing {
    none,     // no record of it
    applied,  // it holds what an apply left there
    changed,  // it was changed since
  };
  standing judge(const std::string& rel, std::string_view current) const;

  // Whether the destination of `rel`, of which stat said `st`, is known to
  // hold what begin() announced for it without being read: the last apply
  // placed that same content there, and the file is as that apply left it.
  bool holdsAnnounced(const std::string& rel, const struct stat& st) const;

  // `rel` now holds what begin() announced; `stamp`, when given, is what
  // stat said of it once it did, in a call that has just returned.
  void placed(const std::string& rel, const fileStamp* stamp = nullptr);

  // Writes the settled record: placed files with their new digest, the
  // others as they were before begin(). Only once; later calls do nothing.
  result<> finish();

 private:
  std::string base_, os_;
  applyRecord record_;
  placedFiles before_;
  fileStamps stampsBefore_;
  struct pendingFile {
    std::string digest;  // of what begin() announced
    bool done = false;   // placed
    bool stamped = false;
    fileStamp stamp;
    std::chrono::steady_clock::time_point seen;  // when stat said it
  };
  std::unordered_map<std::string, pendingFile> pending_;
  bool known_ = false, begun_ = false;
};

// The record file: "applied.json" in the state directory; empty without
// one.
std::string recordPath();

// The record of this machine. A missing file is an empty record; one that
// cannot be read or is damaged prints the step line "apply record
// unreadable: CAUSE — treated as absent" (the cause names the file) and is
// an empty record too.
applyRecord loadRecord();

// Replaces the record file with `record`, whole, creating the state
// directory when missing. Fails with the system's error.
result<> saveRecord(const applyRecord& record);

}  // namespace tovalin

// The backup history: what each apply replaced and created in the home
// directory, one folder per run under the state directory, so that no
// content the user had is lost to a later apply and a run can be undone.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "files.h"
#include "store.h"

namespace tovalin {

// The SHA-256 of `data` in lower-case hexadecimal, as the manifest keeps it.
std::string hexDigest(std::string_view data);
// The digest that hexDigest() wrote as `hex`; nullopt for any other text.
std::optional<digest> digestOfHex(std::string_view hex);

// What a run did at one destination.
struct historyEntry {
  std::string path;  // below the home directory
  std::string rel;   // the repository path, below "dotfiles/"
  bool created = false;  // nothing stood there before the run
  bool kept = false;     // the content it replaced is in the run's folder
  unsigned mode = 0;     // the replaced file's permission bits, when kept
  std::string earlier;   // digest of the replaced content; empty if created
  std::string placed;    // digest of what the run left there
  bool dir = false;      // a directory the run made (nothing else is set)
};

// One run of the history, as its manifest says.
struct historyRun {
  std::string id;    // the folder's name: the UTC time, and "-N" if taken
  std::string kind;  // "apply", or "restore" for what a forced restore kept
  std::string service, os;
  std::int64_t time = 0;  // seconds since the epoch
  // One for each path, as the last manifest line on it says; a line that a
  // later one corrects (a creation written ahead that turned out a
  // replacement) is gone, and so is one that changed nothing.
  std::vector<historyEntry> entries;
  // The directories the run made, below the home, outermost first.
  std::vector<std::string> dirs;
  // When a restore last undid it whole (seconds since the epoch); 0 if none
  // did.
  std::int64_t restored = 0;

  // The folder that holds the run's copies, below the history.
  std::string filesDir() const;
  // Where the content that `e` replaced is kept, when it is.
  std::string copyOf(const historyEntry& e) const;
};

// The history's directory: "history" in the state directory; empty
// without one.
std::string historyPath();

// The runs on record, oldest first. A folder without a readable manifest is
// left out; one whose last line was cut short (a run that was killed) keeps
// the entries before it.
std::vector<historyRun> listRuns();

// Notes in the run's folder that a restore undid it whole at `now`
// (seconds since the epoch). Replaced whole: a restore killed meanwhile
// leaves no note, and the next one finishes the work.
result<> markRestored(const historyRun& run, std::int64_t now);

// The content of a run's copy of `e`, read whole.
result<std::string> readKept(const historyRun& run, const historyEntry& e);

// Writes one run of the history as it happens. Nothing is made on disk
// until the first entry; each entry's manifest line is written before the
// placement it describes, so a run that is killed leaves a manifest that
// covers what it did.
class historyWriter {
 public:
  historyWriter(std::string kind, std::string service, std::string os);
  historyWriter(const historyWriter&) = delete;
  historyWriter& operator=(const historyWriter&) = delete;

  // Keeps `old`, which stood at `path` (below the home) with the bits
  // `mode`, before it is replaced by content of the digest `placed`. Fails
  // with the system's error; nothing should then be replaced.
  result<> keep(const std::string& path, const std::string& rel,
                std::string_view old, unsigned mode,
                const std::string& placed);
  // Notes a replacement whose earlier content is not kept (it was what an
  // earlier apply placed), or a file the run created (`earlier` empty).
  // A note with `earlier` equal to `placed` says that nothing changed
  // there after all.
  result<> note(const std::string& path, const std::string& rel,
                const std::string& earlier, const std::string& placed);
  // Notes, before it is done, that the run will create the file `path`
  // of the digest `placed` and first the directories `dirs` (below the
  // home, outermost first): in one write, so that a run killed at any
  // moment leaves word of all it made.
  result<> creating(const std::string& path, const std::string& rel,
                    const std::vector<std::string>& dirs,
                    const std::string& placed);
  // The same for many files in directories that exist: each of `files`
  // (path, rel and placed set), in one write.
  result<> creating(const std::vector<historyEntry>& files);

  // The run's id; empty while nothing was written.
  const std::string& id() const { return id_; }

 private:
  result<> open();
  result<> append(const std::string& lines);

  std::string kind_, service_, os_;
  std::string id_, dir_;
  uniqueFd manifest_;
};

// The contents that restore put back, by service, target system and
// repository path. The record counts such a file as placed, so that a
// capture does not send it as this machine's edit; yet it is the user's,
// and the next apply that replaces it keeps it (backup and history) as it
// keeps any file of the user's.
class restoredFiles {
 public:
  // Adds that restore put back, for each pair of `files`, content of the
  // digest (hexDigest) beside the repository path.
  static result<> add(
      const std::string& service, const std::string& os,
      const std::vector<std::pair<std::string, std::string>>& files);
  // Whether content of the digest `hex` at `rel` is what restore put back.
  // Read from disk at the first call.
  bool holds(const std::string& service, const std::string& os,
             const std::string& rel, const std::string& hex);
  // Forgets what was put back for `service` and `os`, once an apply of
  // theirs went through: it kept what it replaced.
  static void forget(const std::string& service, const std::string& os);

 private:
  bool loaded_ = false;
  std::set<std::string> keys_;
};

// Removes the runs that the history no longer keeps: those older than 30
// days beyond the 10 newest. Of such a run, each copy that is the oldest one
// kept of its path (the content from before the tool came) stays, with its
// manifest line. `now` is seconds since the epoch. Failures are ignored: a
// run left behind is removed another time.
void pruneHistory(std::int64_t now);

// The runs of the last `kKeepDays` days and at least the last `kKeepRuns`.
inline constexpr int kKeepDays = 30;
inline constexpr size_t kKeepRuns = 10;

}  // namespace tovalin

// Where a repository dotfile lands under the home directory, and how it is
// written there without losing what was in the way (a .tovalin.bak beside it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error.h"

namespace tovalin {

// The suffix of the backup kept beside an overwritten destination.
inline constexpr std::string_view kBackupSuffix = ".tovalin.bak";

// The path under `home` for the repository path `rel` (below "dotfiles/"):
// one leading "./" dropped, a first element "dot-x" turned into ".x", the
// join cleaned in the text. Refuses, naming `rel`, a path that would leave
// `home` (only a first element "dot-." can climb out). Never touches the disk.
result<std::string> dotDest(std::string_view home, std::string_view rel);

// `path` as a file system that ignores letter case and Unicode
// normalisation (a Mac's, exFAT) compares names: folded and decomposed.
std::string foldedPath(std::string_view path);

// Whether the destinations `a` and `b` are one file here: the same path, or
// paths that fold alike (foldedPath) on a file system that ignores case,
// both existing. Asks the file system only when they fold alike.
bool oneFileHere(const std::string& a, const std::string& b);

// Whether a placement keeps what it replaces. `skip` is for a caller that
// knows the destination still holds what an earlier apply put there, so the
// backup of the user's own file from back then must stay as it is.
enum class backupChoice { make, skip };

// Puts `data` at `dest` so that no moment and no failure loses what the user
// had there: what was there stays whole at `dest` or at `dest` +
// kBackupSuffix, and each of the two changes at once, by rename. Missing
// parent directories are made with 0755 under the file-creation mask.
//  - A new file gets the bits `mode` (0 means 0644) under the mask; an
//    existing one gets them narrowed to its old bits plus the owner's 0700.
//  - An existing file is first read whole; a read error, or a file the user
//    may not read, fails the placement before anything changes. Its backup is
//    the replaced file itself (a second name given before the replacement),
//    or a copy where that cannot be; either way it is never more open than
//    the file was, nor than a backup already there, nor than the mask allows.
//  - A `dest` that already holds `data` is neither backed up nor written:
//    at most its bits are set.
//  - A symbolic link at `dest` stays a link: the file it leads to is
//    replaced, and the backup is made beside the link.
//  - A directory, FIFO, socket or device at `dest` fails without being
//    opened; so does one at the backup path.
// Temporary files go by tempName() and are removed on every failure.
result<> placeFile(const std::string& dest, std::string_view data,
                   unsigned mode);

// A new file's content, waiting to be given its name: a temporary name
// beside it, or none at all (where the system has unnamed files), which
// not even a killed run leaves
// behind. Removed if dropped before that. `err` is the errno of a
// failed write, which left nothing behind either.
class writtenFile {
 public:
  writtenFile() = default;
  writtenFile(writtenFile&& o) noexcept { *this = std::move(o); }
  writtenFile& operator=(writtenFile&& o) noexcept {
    drop();
    path_ = std::exchange(o.path_, {});
    fd_ = std::exchange(o.fd_, -1);
    st_ = o.st_;
    err_ = o.err_;
    op_ = o.op_;
    return *this;
  }
  ~writtenFile() { drop(); }
  // Writes `data` into a new file in `dir` with `bits`: under the
  // file-creation mask, or set whole when `exact`. `unnamed` asks for a
  // file without a name where the file system can make one.
  static writtenFile write(const std::string& dir, std::string_view data,
                           unsigned bits, bool exact = false,
                           bool unnamed = false);
  int err() const { return err_; }
  // The call that failed ("open", "chmod", "write", "stat", "close").
  const char* op() const { return op_; }
  // Gives it the name `to`: 0, or the errno of the failure. With `over` a
  // file with a temporary name replaces whatever is at `to`; otherwise, and
  // always for an unnamed one, the name must be free (EEXIST when not).
  int moveTo(const std::string& to, bool over = true);
  const struct stat& st() const { return st_; }

 private:
  void drop();
  std::string path_;  // the temporary name, when it has one
  int fd_ = -1;       // open while it has none
  struct stat st_ {};
  int err_ = 0;
  const char* op_ = "";
};

// A new file made whole under its own name by newFileWriter, or why not.
struct createdFile {
  int err = 0;           // the errno of the failure; 0 when it has its name
  const char* op = "";   // the call that failed
  bool written = false;  // whole, whether or not it got its name
  struct stat st {};     // fstat of it, once written
};

// Makes new files on worker threads, each written whole and then given its
// name, never over anything: what stands at a name is left as it is and
// the file is not made. Workers take the files in the order they were
// added, and the caller takes the outcomes in that order too, so files run
// only as far ahead of it as it adds them; files in different directories
// are made at once, which a single thread cannot do. Stopping (or dropping)
// the writer stops the workers: a file no worker began is never made, one
// being made is finished, and one made but not taken stays where it is.
class newFileWriter {
 public:
  explicit newFileWriter(unsigned threads);
  ~newFileWriter();
  newFileWriter(const newFileWriter&) = delete;
  newFileWriter& operator=(const newFileWriter&) = delete;
  // Queues making `dest` with `data` and `bits`; returns its ticket. `data`
  // must outlive the writer. Workers that wait for work get it at start():
  // one wake-up for many files.
  size_t add(std::string dest, std::string_view data, unsigned bits);
  void start();
  // The outcome of `ticket`, taken once and in order: made here when no
  // worker has begun it yet, or else waited for.
  createdFile take(size_t ticket);
  // Stops the workers once the files in hand are made, and returns every
  // ticket not taken, ascending, with its outcome: made and named (`err`
  // 0 and `written`), or not made at all.
  std::vector<std::pair<size_t, createdFile>> stop();
  // The name that `ticket` was to get.
  const std::string& dest(size_t ticket) const { return jobs_[ticket]->dest; }

 private:
  struct job {
    std::string dest;
    std::string_view data;
    unsigned bits = 0;
    createdFile file;
    std::atomic<bool> done{false};
  };
  void work();
  createdFile make(const job& j) const;

  std::mutex m_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<job>> jobs_;  // guarded by m_; jobs stay put
  size_t next_ = 0;                         // the first job no worker took
  size_t taken_ = 0;                        // the first job not taken
  bool stop_ = false;
  std::vector<std::thread> threads_;
  bool unnamed_ = false;  // whether files can be linked in by descriptor
};

// Places the files of one run, each as placeFile does, remembering the
// file-creation mask and the directories it has seen or made: a file in a
// directory it knows costs only the calls on the file itself. When a
// directory it knew has gone meanwhile, it looks at them all again. A file
// it put in place itself this run is not backed up again when a second
// destination turns out to name it (through a link, or a file system that
// ignores case): its backup already holds what the user had.
class dotfilePlacer {
 public:
  dotfilePlacer();  // reads the file-creation mask
  // Whether placing content that the file `st` describes holds already,
  // with the entry's bits `mode`, would leave it exactly as it is (no
  // backup asked for): its bits are the ones placement would give it.
  static bool wouldKeep(unsigned mode, const struct stat& st);
  // Counts the file `st` describes as put in place by this run, for a
  // caller that found it holding its content already.
  void keepAsPlaced(const struct stat& st) {
    placed_.insert({st.st_dev, st.st_ino});
  }

  // What the last place() or tookNew() did at its destination.
  enum class outcome {
    created,    // nothing stood there
    unchanged,  // it held the content and the bits already
    rewritten,  // replaced (or its bits set) without a backup
    backedUp,   // replaced, what it held kept in the backup first
  };
  outcome lastOutcome() const { return outcome_; }

  // Called with the content that a placement is about to replace and its
  // bits, once its backup is whole and before the replacement; a failure
  // fails the placement, which then replaces nothing.
  std::function<result<>(const std::string& dest, std::string_view old,
                         unsigned bits)>
      keeping;
  // Called before a file is created where nothing stood, and before any
  // directory for it is made, with `dirs` the directories it will make
  // (outermost first); a failure fails the placement, which then creates
  // nothing. A creation that turns out otherwise (something came to stand
  // there meanwhile) is followed by a keeping call, or ends as unchanged or
  // rewritten.
  std::function<result<>(const std::string& dest,
                         const std::vector<std::string>& dirs)>
      creating;

  // `after`, when given, gets what fstat said of the file at `dest` once it
  // held `data` (taken before the rename that put a new one in place).
  result<> place(const std::string& dest, std::string_view data, unsigned mode,
                 backupChoice backup = backupChoice::make,
                 struct stat* after = nullptr);

  // Claims `dest` as a name that can be created without looking first: it
  // lies in a directory this run made, and nothing placed or claimed this
  // run had that name under any spelling. Then `bits` gets what a new file
  // there gets for the entry's `mode`; the caller has it made
  // (newFileWriter) and hands the outcome to tookNew().
  bool claimNew(const std::string& dest, unsigned mode, unsigned& bits);
  // Holds `dest`, which the caller places itself before any file claimed
  // after this, against claims of it under another spelling: made at once,
  // the two could land in the wrong order on one file.
  void holdName(const std::string& dest) { claimed_.insert(foldedPath(dest)); }
  // Counts a claimed destination's file, made with its name, as placed
  // this run; a file whose making failed, or whose name something else
  // took meanwhile, gets the whole placement instead, as place() does it.
  result<> tookNew(const std::string& dest, std::string_view data,
                   unsigned mode, const createdFile& file,
                   struct stat* after = nullptr);

 private:
  // Creates `dir` and its missing ancestors with 0755 under the umask; those
  // that exist are left as they are. `dest` is the file they are made for.
  result<> makeDirs(const std::string& dir, const std::string& dest);
  // Calls `creating` for `dest`, once unless there are `dirs` to tell of.
  result<> announce(const std::string& dest,
                    const std::vector<std::string>& dirs = {});
  std::string announced_;  // the last destination announced
  // Writes `data` under a temporary name beside `path` with exactly `bits`
  // and renames it over `path`; `dest` names the file in errors.
  result<> replace(const std::string& dest, const std::string& path,
                   std::string_view data, unsigned bits, struct stat* after);
  // Renames `file` over `path`, or reports why it was not written.
  result<> commit(const std::string& dest, const std::string& path,
                  writtenFile file, struct stat* after);

  struct fileIdHash {
    size_t operator()(const std::pair<dev_t, ino_t>& id) const {
      return std::hash<ino_t>()(id.second) * 31 + std::hash<dev_t>()(id.first);
    }
  };
  std::unordered_set<std::string> dirs_;  // known to be directories
  std::unordered_set<std::string> made_;  // created empty by this run
  std::unordered_set<std::string> fresh_;  // placed into those
  // By claimNew or holdName, as foldedPath() gives them.
  std::unordered_set<std::string> claimed_;
  // Whether a destination this run placed under another spelling (letter
  // case, Unicode normalisation) is, on this file system, `dest` itself.
  bool placedUnderAnotherSpelling(const std::string& dest) const;

  // Files this run put in place.
  std::unordered_set<std::pair<dev_t, ino_t>, fileIdHash> placed_;
  // Their destinations by foldedPath, each as it was placed first.
  std::unordered_map<std::string, std::string> placedNames_;
  unsigned mask_;
  outcome outcome_ = outcome::created;
};

}  // namespace tovalin

// A capture committed to the served branch: checked whole before anything is
// written, staged in an index of its own, committed, and only then written
// to the work tree, which is put back as it was when a later step fails.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "request.h"

namespace tovalin {

// One file a capture writes, relative to the work tree.
struct plannedFile {
  std::string rel;
  std::string data;
  unsigned mode;       // kept from the file there, 0644 for a new one
  bool changed;        // false: the work tree already holds `data`
  bool present;        // the work tree holds a file there now
  std::string before;  // what it holds now, when `present`
};

struct capturePlan {
  std::string os;
  std::vector<plannedFile> files;  // the package list first, then dotfiles
  int64_t count = 0;               // entries in the package list afterwards
};

// The served work tree as a capture needs it.
struct workTree {
  std::string repo;     // the top of the work tree, absolute
  std::string gitDir;   // its git directory, absolute
  std::string scratch;  // private directory for temporary files
  std::string branch;   // the branch committed to
  std::string finished;  // a killed run's capture finished at the start
};

// `repo`'s git directory, and in it the scratch directory
// "<gitDir>/tovalin-server" (made 0700), emptied of whatever a killed run
// left there. A capture that a killed run committed but did not write into
// the work tree is written first (finishPending), and named in `finished`. Temporary files live there, where nothing is served or
// committed. Fails when git cannot name the git directory or the scratch
// directory cannot be made or emptied.
result<workTree> openWorkTree(const std::string& repo,
                              const std::string& branch);

// What `req` changes in the work tree at `repo`, worked out without touching
// it. Without "packages" and "removed" the list stays; with "merge" the sent
// names join the list there, otherwise they replace it; then the "removed"
// names leave it. The list is edited, not rewritten: a name that goes takes
// its line, one that comes is appended, and every other line (comments,
// blank lines, their order) stays as it was. Fails, naming the path, when a
// captured path runs through something that is not a directory or ends on
// something that is not a regular file, or when a file there cannot be read.
result<capturePlan> planCapture(const std::string& repo,
                                const captureRequest& req);

// Refuses a capture made against a repository that has moved on since: each
// dotfile of `req` that comes with a base must still be in the work tree as
// that base says (the content of that digest; no file for ""). A file the
// capture leaves as it is counts as unmoved, as nothing of it is lost. The
// error names every file that moved, the first 20 of them by path.
result<> checkBase(const capturePlan& plan, const captureRequest& req);

// Refuses a capture that would break into the owner's work: "<op> is in
// progress in the work tree; finish or abort it first" while a merge,
// rebase, cherry-pick or revert is under way, and "<path> has uncommitted
// changes in the work tree; commit or undo them first" when a captured path
// differs between HEAD, the index and the work tree (an untracked or
// ignored file there counts). Touches nothing.
result<> checkUntouched(const workTree& tree, const capturePlan& plan);

// Refuses, with git's own words, a captured path that git would not track
// (".GIT/config", "x/.git./c", "git~1/c" and the like). Touches neither the
// work tree nor the owner's index.
result<> checkTrackable(const workTree& tree, const capturePlan& plan);

// checkTrackable and checkUntouched side by side: each runs git and
// neither writes anything the other reads. Both results, so that a caller
// can answer as if one ran first.
struct writeChecks {
  result<> trackable;
  result<> untouched;
};
writeChecks checkTrackableAndUntouched(const workTree& tree,
                                       const capturePlan& plan);

// Removes directories on a thread of its own, one after another, so that
// an answer need not wait for them: on a file system that discards freed
// blocks at once, freeing the 20,000 files a capture replaced took 1.8 s.
// What is still queued when it goes is left for openWorkTree to remove at
// the next start; the directory being removed then is finished first.
class laterRemoval {
 public:
  laterRemoval() = default;
  laterRemoval(const laterRemoval&) = delete;
  laterRemoval& operator=(const laterRemoval&) = delete;
  ~laterRemoval();
  void add(std::string dir);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::thread worker_;  // started by the first add()
};

struct captureAnswer {
  int64_t count = 0;     // entries in the package list
  int64_t dotfiles = 0;  // dotfiles the commit changes
  std::string sha;  // the commit made, or HEAD when there was nothing to commit
  std::string os;
};

// Commits the changed files of `plan` on top of HEAD, as `login`
// <login@localhost>, from an index of its own in which only the planned
// paths differ from HEAD (whatever else the owner has staged stays staged
// and out of the commit; ignore rules play no part). Then moves the branch,
// writes each file (made in the scratch directory, flushed, renamed over its
// place) and records them in the owner's index. When the commit would change
// nothing, nothing is written and the answer carries HEAD (empty on a branch
// without commits). On a failure after the branch moved, the branch and
// every written path are put back as they were.
// With `later`, the capture's scratch files (among them the files it
// replaced) are removed there instead of before the answer. With `checks`,
// checkTrackableAndUntouched runs beside the steps that write only in the
// scratch directory and leaves its results there; when either fails,
// nothing else is written and the capture fails.
result<captureAnswer> applyCapture(const workTree& tree,
                                   const capturePlan& plan,
                                   const std::string& login,
                                   laterRemoval* later = nullptr,
                                   writeChecks* checks = nullptr);

}  // namespace tovalin

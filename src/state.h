// The tool's own state beside the home directory: the directory it keeps
// between runs, the lock that lets one apply or capture run at a time, and
// which files of the home are the tool's own and no repository's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "files.h"

namespace tovalin {

// $XDG_STATE_HOME/`name` when that variable holds an absolute path, else
// $HOME/.local/state/`name`, cleaned; empty when neither gives a place.
// Never looks at the disk.
std::string stateHomeFor(std::string_view name);

// stateHomeFor("tovalin").
std::string statePath();

// $HOME, cleaned, where it names a directory. Fails with "$HOME is not
// defined", "home directory %s does not exist" or "home directory %s is not
// a directory".
result<std::string> homeDir();

// statePath(), created with its missing ancestors (0700 before the mask) when
// it is not there, but never a home directory that is missing: it is
// mistyped or not mounted, and what would go there would be lost from
// sight. Fails with "$HOME is not defined" when there is no place for it,
// as homeDir() does when it lies in a home that is not there, else with the
// system's error.
result<std::string> stateDir();

// An exclusive hold on the file "lock" in a state directory. The kernel drops
// it when the holder ends however it ends, so a crash never leaves it stuck.
class runLock {
 public:
  runLock() = default;  // holds nothing
  // True while it holds the lock.
  explicit operator bool() const { return bool(fd_); }

  // Takes the lock in the directory `dir`, creating the lock file (0600)
  // when missing. When another run holds it, calls `waiting` once and then
  // waits for it without limit. The descriptor is closed in child processes,
  // so nothing we start can keep the lock after we end.
  static result<runLock> take(const std::string& dir,
                              const std::function<void()>& waiting);

 private:
  explicit runLock(uniqueFd fd) : fd_(std::move(fd)) {}
  uniqueFd fd_;
};

// The lock of this home's state directory, for a command that changes the
// home or reads it whole. Prints the step line "waiting for another tovalin
// run in this home to finish" before it waits. Holds nothing, without an
// error, when there is no place for a state directory (no home).
result<runLock> lockHome();

// lockHome() for a run that changes nothing (a dry run, a command that only
// reads): holds nothing, without an error, when the state directory is not
// there, and makes none.
result<runLock> lockHomeToRead();

// The tool's own files in this home: the token file, the saved service and
// the state directory with everything in it, where the environment puts
// them when this is made. Apply never places a dotfile on them and capture
// and diff never read one from them, whatever the repository names and
// whatever links in the home lead there.
class ownFiles {
 public:
  ownFiles();

  // True when the destination `dest` (a clean absolute path) is one of them,
  // judged by what it really is: as written, with the links in its
  // directory resolved, through a link in its last element (a dangling one
  // included), and by device and inode against the token file and the saved
  // service. Each directory is resolved once and remembered, so one
  // instance serves one thread.
  bool covers(const std::string& dest);
  // The same, given what lstat said of `dest` (`seen`; nullptr when it found
  // nothing there), for a caller that stats it anyway.
  bool covers(const std::string& dest, const struct stat* seen);

 private:
  // `path` with every link in it resolved, its last element included, also
  // when that element is missing or a dangling link; empty when no real
  // place can be told.
  static std::string resolve(const std::string& path);
  // `path` as written, with the links above it resolved, and with its last
  // element resolved too.
  static void add(std::vector<std::string>& into, const std::string& path);
  bool match(const std::string& path) const;
  // covers(): with `look`, lstat is asked here, else `seen` is what it said.
  bool covers(const std::string& dest, const struct stat* seen, bool look);
  // The directory `dir` with its links resolved, remembered.
  const std::string& realDir(const std::string& dir);
  struct dirInfo {
    std::string real;      // as resolve() gives it
    bool isDir = false;    // a directory stands there
    bool missing = false;  // nothing stands there, not even a dangling link
  };
  const dirInfo& resolvedDir(const std::string& dir);

  std::vector<std::string> files_, dirs_;
  std::vector<std::pair<dev_t, ino_t>> ids_;  // of the token and the service
  std::unordered_map<std::string, dirInfo> real_;  // by dir as written
};

}  // namespace tovalin

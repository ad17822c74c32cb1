// The tool's own state beside the home directory: the directory it keeps
// between runs, and the lock that lets one apply or capture run at a time.
#pragma once

#include <functional>
#include <string>

#include "error.h"
#include "files.h"

namespace tovalin {

// $XDG_STATE_HOME/tovalin when that variable holds an absolute path, else
// $HOME/.local/state/tovalin, cleaned; empty when neither gives a place.
// Never looks at the disk.
std::string statePath();

// statePath(), created with its missing ancestors (0700 before the mask) when
// it is not there. Fails with "$HOME is not defined" when there is no place
// for it, else with the system's error.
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

}  // namespace tovalin

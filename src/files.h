// File-system helpers that every command shares: lexical path cleaning,
// reading a user's file without ever waiting on something that is not a file,
// and the one descriptor owner, write loop and directory maker of the tool.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"

namespace tovalin {

// `path` cleaned in the text alone: runs of slashes become one, "." elements
// go, a ".." element removes the element before it (at the root it is
// dropped), and no slash is left at the end. An empty result is ".".
std::string cleanPath(std::string_view path);

// `given` as an absolute path, cleaned (cleanPath): a relative one is taken
// from the working directory, or left relative when that cannot be told.
std::string absolutePath(std::string_view given);

// The absolute, clean `path` spelt from `home` (clean too) when it lies in
// the directory that `home` resolves to but not lexically below `home`:
// the working directory and a link's target come resolved, a home reached
// through a link does not. Any other path comes back as it is.
std::string belowHome(const std::string& path, const std::string& home);

// True when `path` is `dir` itself or lies below it, comparing whole
// elements of both paths as cleanPath leaves them.
bool isWithin(std::string_view dir, std::string_view path);

// isWithin for two paths already as cleanPath leaves them, for a caller that
// asks about thousands of them.
bool isWithinClean(std::string_view dir, std::string_view path);

// The whole contents of the regular file at `path`, symbolic links followed.
// A FIFO, socket, device or directory is refused without being opened for
// reading, so nothing on the user's disk can make us wait.
result<std::string> readFile(const std::string& path);

// Reads files whole as readFile does, for a caller that reads thousands of
// files from a few hundred directories: each directory is looked up once and
// kept open (up to a limit), so each read looks up only the file's own name.
// A directory that is missing or unreadable when first met stays so for the
// reader's life.
class fileReader {
 public:
  fileReader();
  ~fileReader();
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;

  // readFile(`path`), with the same results and errors.
  result<std::string> read(const std::string& path);
  // The same, but a regular file of more than `limit` bytes when it is
  // opened is not read: nullopt. `seen`, when given, gets what fstat said
  // of the file read, before the read. `known`, when given, is what lstat
  // just said of `path`: a regular file there is opened without asking
  // again (the open still refuses anything else, as it would a file swapped
  // after the first look).
  result<std::optional<std::string>> readUpTo(
      const std::string& path, std::uint64_t limit,
      struct stat* seen = nullptr, const struct stat* known = nullptr);
  // stat(2) of `path`, links followed, into `st`: 0, or the errno.
  int stat(const std::string& path, struct stat& st);
  // The same as lstat(2): a link in the last element is not followed.
  int lstat(const std::string& path, struct stat& st);

  // Makes room in the process's table of descriptors for the directories
  // `readers` readers may keep, to be called while the process has one
  // thread. Grown later, with threads, the table makes the thread that
  // grows it wait for the kernel's grace period and the others for that
  // one: with five comparing threads opening 600 directories between them,
  // that was the longest of their waits.
  static void reserveFor(size_t readers);

 private:
  // Where to look `path` up: a kept directory and the name in it, or
  // AT_FDCWD and the whole path when none is kept. `err` is the errno of a
  // directory that could not be opened, else 0.
  struct place {
    int dir;
    const char* name;
    int err;
  };
  place lookup(const std::string& path);

  std::unordered_map<std::string, int> dirs_;  // descriptor, or -errno
  size_t maxDirs_ = 1024;
  std::string key_;  // lookup()'s directory, kept for its room
};

// Everything from the position of the open descriptor `fd` to its end;
// `size` is how much the file is expected to hold, `path` names it in errors.
result<std::string> readAll(int fd, const std::string& path, size_t size);

// Owns one open file descriptor and closes it when it goes.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  ~uniqueFd() { reset(); }
  uniqueFd(uniqueFd&& o) noexcept : fd_(o.release()) {}
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes what is held (its close error dropped) and holds `fd` instead.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns errno of a failed close, else 0: on some file
  // systems that is where a failed write shows.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `data` at the descriptor's position, going on after a short
// write or EINTR; a write that makes no progress fails with EIO rather than
// spinning. `path` names the file in errors.
result<> writeAll(int fd, std::string_view data, const std::string& path);
// The same, returning 0 or the errno of the failure.
int writeFully(int fd, std::string_view data);

// The directory part of `path`: "." when it has no slash, "/" for a file in
// the root.
std::string parentDir(const std::string& path);

// Creates the directory `dir` and its missing ancestors, each with `mode`
// before the file-creation mask. Directories already there are left as they
// are; something else in the way fails with ENOTDIR. `made`, when given, is
// set when this call created `dir` itself, so it is known to be empty.
result<> makeDirs(const std::string& dir, unsigned mode, bool* made = nullptr);

// A name that nothing else uses yet for a temporary file in `dir`: hidden,
// random, and ending in ".tmp", so that a file left behind by a killed run is
// taken neither for a dotfile nor for a backup.
std::string tempName(const std::string& dir);
// Whether the file name `name` is one that tempName() gives.
bool isTempName(std::string_view name);

// Creates a new, empty regular file under a temporary name in `dir`,
// exclusively, with `bits` before the file-creation mask, and opens it for
// writing into `file`; `path` gets its name. Returns 0, or the errno of the
// failure (the caller names the file it was making in the message).
int makeTempFile(const std::string& dir, unsigned bits, uniqueFd& file,
                 std::string& path);

// Gives the file `from` a second name, a temporary one in `dir`, into `path`.
// Returns 0, or the errno of the failure.
int linkTemp(const std::string& from, const std::string& dir,
             std::string& path);

// makeDirs for the directory that holds the file `path`.
result<> makeParentDirs(const std::string& path, unsigned mode);

// The process's file-creation mask, read without changing it for good.
unsigned currentUmask();

// A new private directory in the temporary-files directory (TMPDIR, or /tmp
// when that is unset or empty), removed with everything in it when this
// goes. Holds nothing until make() succeeds.
class privateTempDir {
 public:
  privateTempDir() = default;
  ~privateTempDir() { remove(); }
  privateTempDir(const privateTempDir&) = delete;
  privateTempDir& operator=(const privateTempDir&) = delete;

  // Creates the directory, 0700 under the file-creation mask, named `prefix`
  // and a random suffix; one it held already is removed first. Fails with
  // the system's error ("mkdtemp PATH: cause").
  result<> make(std::string_view prefix);
  // The directory's path; empty while it holds none.
  const std::string& path() const { return path_; }

 private:
  void remove();
  std::string path_;
};

// "op path: cause" in the system's wording, from errno `err`.
error sysError(std::string_view op, std::string_view path, int err);

// Replaces the file `path` as a whole: `data` goes to a new file beside it
// (0600, then `mode`), which is then renamed over `path`, so a reader sees
// the old content or the new, never a part. The new file is removed again
// on every failure, which leaves `path` as it was.
result<> replaceFile(const std::string& path, std::string_view data,
                     unsigned mode);

// Creates the file `path`, which must not exist yet, holding `data`, with
// `mode` before the file-creation mask: for the tool's own scratch files in
// a private directory.
result<> writeNewFile(const std::string& path, std::string_view data,
                      unsigned mode);

}  // namespace tovalin

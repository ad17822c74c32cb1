// File-system helpers that every command shares: lexical path cleaning and
// reading a user's file without ever waiting on something that is not a file.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"

namespace tovalin {

// `path` cleaned in the text alone: runs of slashes become one, "." elements
// go, a ".." element removes the element before it (at the root it is
// dropped), and no slash is left at the end. An empty result is ".".
std::string cleanPath(std::string_view path);

// True when `path` is `dir` itself or lies below it, comparing whole
// elements of both paths as cleanPath leaves them.
bool isWithin(std::string_view dir, std::string_view path);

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

 private:
  std::unordered_map<std::string, int> dirs_;  // descriptor, or -errno
  size_t maxDirs_ = 1024;
};

// Everything from the position of the open descriptor `fd` to its end;
// `size` is how much the file is expected to hold, `path` names it in errors.
result<std::string> readAll(int fd, const std::string& path, size_t size);

// Creates the missing directories above the file `path` (a path with at
// least one slash), each with `mode` before the file-creation mask. A
// directory already there is left as it is.
result<> makeParentDirs(const std::string& path, unsigned mode);

// The process's file-creation mask, read without changing it for good.
unsigned currentUmask();

// "op path: cause" in the system's wording, from errno `err`.
error sysError(std::string_view op, std::string_view path, int err);

}  // namespace tovalin

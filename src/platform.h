// Everything the operating system decides, in one place: each call has a
// fast path where Linux offers one and a plain-POSIX path beside it, the one
// a Mac takes (and a Linux build configured with TOVALIN_POSIX_ONLY).
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tovalin {

// The kernel's name as uname() gives it ("Linux", "Darwin"); empty when
// uname() fails.
std::string kernelName();

// Opens a new regular file in the directory `dir` that has no name yet, for
// writing, with `bits` under the file-creation mask. The descriptor, or -1
// with errno set: EOPNOTSUPP where the system or the file system has none.
int openUnnamedFile(const std::string& dir, unsigned bits);

// Whether a file from openUnnamedFile can be given a name by linkUnnamedFile
// here (not when /proc is missing and the kernel takes no empty path).
bool unnamedFilesLinkable();

// Gives the unnamed file `fd` the name `to`, which must be free: 0, or the
// errno of the failure (EEXIST when something has that name).
int linkUnnamedFile(int fd, const std::string& to);

// Renames `from` to `to` only when nothing has the name `to`, in one step as
// far as the system allows: 0, or the errno of the failure (EEXIST when
// something has it). On a failure `from` is as it was and `to` untouched.
int renameNoReplace(const std::string& from, const std::string& to);

// Renames `from` in the directory `fromDir` to `to` in `toDir` (descriptors,
// or AT_FDCWD), replacing what has that name. Where the system can swap two
// names in one step (Linux), a file that had the name `to` is left at
// `from` and `*keptOld` set, for the caller to remove when it likes: on a
// file system that discards freed blocks at once, freeing a file's blocks
// inside the rename costs a wait for the disk while the system's rename
// lock is held. Elsewhere the file replaced goes as rename(2) has it. 0, or
// the errno of the failure, when nothing changed (EISDIR when `to` is a
// directory, which is left where it is).
int renameKeepingOld(int fromDir, const std::string& from, int toDir,
                     const std::string& to, bool* keptOld);

// Makes everything written to the file system that holds `anyPath` durable
// (Linux: one syncfs); elsewhere only each of `files` (and each of `dirs`,
// for names made or renamed in them) is flushed, one at a time. The errno
// of the first failure and what it was, as an error.
result<> syncWritten(const std::string& anyPath,
                     const std::vector<std::string>& files,
                     const std::vector<std::string>& dirs);

// Opens the directory `dir` only to look names up in it with the *at()
// calls, close-on-exec. The descriptor, or -1 with errno set.
int openDirForLookup(const std::string& dir);

// The modification time of the file `st` describes, to the nanosecond where
// the system keeps it.
struct timespec modifiedTime(const struct stat& st);

// The time the inode of the file `st` describes last changed (contents,
// mode, links, owner), likewise.
struct timespec changedTime(const struct stat& st);

// A pipe whose two ends are both closed on exec: 0, or -1 with errno set.
int makePipe(int fds[2]);

// Sees that a child started with `fa` holds none of our descriptors above
// 2: by an action of `fa` that closes them in the child where the system
// has one, else by marking each open one close-on-exec here.
void closeOthersInChild(posix_spawn_file_actions_t* fa);

// Asks for huge pages on `p[0, n)` before it is filled: one fault per 2 MiB
// instead of one per 4 KiB. A page fault can cost more than filling the page
// it brings in (much more on some virtual machines). Only the whole huge pages
// inside the range are advised, so nothing is wasted; below 4 MiB it does
// nothing. Advice only: when the system cannot take it, the pages come one by
// one.
void adviseHugePages(char* p, std::size_t n);

// Makes room on the heap, faulted in 2 MiB at a time, for about `n` bytes of
// allocations to come (at most 256 MiB): the many files of a payload would
// otherwise fault their pages in one by one, as malloc's own heap never asks
// for huge pages. The heap grows by that much at once, in blocks just below
// malloc's largest mmap threshold, which stays for the rest of the run so
// that files up to that size come from the heap too; the new part is
// advised, and malloc keeps it rather than giving it back. Untouched, it is
// address space only. Does nothing below 4 MiB, outside glibc on Linux, or
// after the first call. Only a payload read whole, from bytes already in
// memory, asks for it: a payload read as it downloads keeps only what it
// compares or places, a file at a time, and there the reserve stopped
// paying (a dry run of 20,000 dotfiles took 66 to 72 ms without it and 73
// to 80 ms with it, medians of 9, 2027-01-04), so the tool's own commands
// no longer take it.
void reserveHeap(std::size_t n);

// Sends up to `n` bytes of `data` on the socket `sock` as send(2) does, but
// a peer that has gone yields EPIPE, never the signal SIGPIPE.
ssize_t sendNoSignal(int sock, const void* data, std::size_t n);

// Fills `out[0, n)` with bytes from the system's secure random source; the
// error names the call that failed.
result<> fillRandom(unsigned char* out, std::size_t n);

// A descriptor that becomes readable, for poll(), once signal() was called,
// and stays so. Both ends are close-on-exec and never block.
class wakeFd {
 public:
  wakeFd();
  ~wakeFd();
  wakeFd(const wakeFd&) = delete;
  wakeFd& operator=(const wakeFd&) = delete;
  // The end to poll for reading; -1 when it could not be made.
  int readEnd() const { return read_; }
  void signal();

 private:
  int read_ = -1;
  int write_ = -1;  // the same descriptor as read_ where one serves both
};

}  // namespace tovalin

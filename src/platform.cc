#include "platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY)
#include <sys/eventfd.h>
#include <sys/random.h>
#endif
#if defined(__linux__) && defined(__GLIBC__) && !defined(TOVALIN_POSIX_ONLY)
#include <malloc.h>
#endif
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "files.h"

namespace tovalin {

std::string kernelName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.sysname;
}

int openUnnamedFile(const std::string& dir, unsigned bits) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY) && defined(O_TMPFILE)
  int fd = ::open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC,
                  static_cast<mode_t>(bits));
  // File systems without unnamed files say so in one of these ways.
  if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
  return fd;
#else
  (void)dir;
  (void)bits;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

bool unnamedFilesLinkable() {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY) && defined(O_TMPFILE)
  return ::access("/proc/self/fd", X_OK) == 0;
#else
  return false;
#endif
}

int linkUnnamedFile(int fd, const std::string& to) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY) && defined(O_TMPFILE)
  // By the descriptor itself where the kernel lets us (Linux 6.10 on, or
  // with CAP_DAC_READ_SEARCH: a third of the call's time went to looking up
  // the /proc name), else by its name in /proc.
  static std::atomic<bool> emptyPathRefused{false};
  if (!emptyPathRefused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
  }
  std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(),
               AT_SYMLINK_FOLLOW) != 0)
    return errno;
  emptyPathRefused.store(true, std::memory_order_relaxed);
  return 0;
#else
  (void)fd;
  (void)to;
  return EOPNOTSUPP;
#endif
}

int renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) != 0)
    return errno;
  return 0;
#elif defined(RENAME_EXCL)
  // The Mac's own exclusive rename.
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) return errno;
  return 0;
#else
  // link() never replaces a name; the second name then goes. Should that
  // fail, the new name goes again, so nothing changed.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
#endif
}

int renameKeepingOld(int fromDir, const std::string& from, int toDir,
                     const std::string& to, bool* keptOld) {
  *keptOld = false;
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY) && defined(RENAME_EXCHANGE)
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCHANGE) ==
      0) {
    // A directory put there since the caller looked is swapped back, as
    // rename(2) refuses to put a file over one: the caller would remove it.
    struct stat st {};
    if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(),
                      RENAME_EXCHANGE) != 0) {
        return errno;
      }
      return EISDIR;
    }
    *keptOld = true;
    return 0;
  }
  // Nothing there to swap with, or a file system that cannot swap.
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) return errno;
#endif
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return errno;
  return 0;
}

result<> syncWritten(const std::string& anyPath,
                     const std::vector<std::string>& files,
                     const std::vector<std::string>& dirs) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY)
  (void)files;
  (void)dirs;
  int fd = ::open(anyPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", anyPath, errno));
  int err = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return std::unexpected(sysError("sync", anyPath, err));
  return {};
#else
  (void)anyPath;
  for (const auto* list : {&files, &dirs}) {
    for (const auto& path : *list) {
      int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      int err = fd < 0 ? errno : (::fsync(fd) == 0 ? 0 : errno);
      if (fd >= 0) ::close(fd);
      if (err != 0) return std::unexpected(sysError("write", path, err));
    }
  }
  return {};
#endif
}

int openDirForLookup(const std::string& dir) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY) && defined(O_PATH)
  // O_PATH opens nothing for reading: only the lookup is kept.
  return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
#endif
}

struct timespec modifiedTime(const struct stat& st) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY)
  return st.st_mtim;
#elif defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;  // POSIX.1-2008's name
#endif
}

struct timespec changedTime(const struct stat& st) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY)
  return st.st_ctim;
#elif defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;  // POSIX.1-2008's name
#endif
}

int makePipe(int fds[2]) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY)
  return ::pipe2(fds, O_CLOEXEC);
#else
  // A child started by another thread between the two calls could inherit
  // the pipe; ours are started by posix_spawn, which closes what it is told.
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = err;
      return -1;
    }
  }
  return 0;
#endif
}

void closeOthersInChild(posix_spawn_file_actions_t* fa) {
#if defined(__linux__) && defined(__GLIBC__) && !defined(TOVALIN_POSIX_ONLY)
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
#else
  (void)fa;
  // No such action: a descriptor a library opened without close-on-exec is
  // given the flag here instead, which nothing of ours relies on lacking.
  // The open ones are listed in /dev/fd; without it each number up to the
  // limit of open files is tried.
  std::vector<int> fds;
  if (DIR* d = ::opendir("/dev/fd")) {
    const int listing = ::dirfd(d);
    while (const struct dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != listing) fds.push_back(fd);
    }
    ::closedir(d);
  } else {
    struct rlimit open {};
    int last = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY)
      last = static_cast<int>(std::min<rlim_t>(open.rlim_cur, 65536));
    for (int fd = 3; fd < last; ++fd) fds.push_back(fd);
  }
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
#endif
}

void adviseHugePages(char* p, std::size_t n) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (n < 2 * kHuge) return;
  auto at = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t end = (at + n) & ~(kHuge - 1);
  if (end > begin)
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void reserveHeap(std::size_t n) {
#if defined(__linux__) && defined(__GLIBC__) && !defined(TOVALIN_POSIX_ONLY)
  static bool done = false;
  if (done || n < (std::size_t{4} << 20)) return;
  done = true;
  constexpr std::size_t kThreshold = std::size_t{32} << 20;
  constexpr std::size_t kBlock = kThreshold - (std::size_t{1} << 20);
  constexpr std::size_t kMost = std::size_t{256} << 20;
  n = std::min(n, kMost);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(n + kThreshold));
  // Taken one after another from the top of the heap, then all given back
  // to it at once.
  void* blocks[kMost / kBlock + 1];
  std::size_t count = 0;
  for (std::size_t got = 0; got < n; got += kBlock) {
    void* p = std::malloc(kBlock);
    if (p == nullptr) break;
    adviseHugePages(static_cast<char*>(p), kBlock);
    blocks[count++] = p;
  }
  while (count > 0) std::free(blocks[--count]);
#else
  (void)n;
#endif
}

ssize_t sendNoSignal(int sock, const void* data, std::size_t n) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY) && defined(MSG_NOSIGNAL)
  return ::send(sock, data, n, MSG_NOSIGNAL);
#elif defined(SO_NOSIGPIPE)
  // A setting of the socket there; setting it again costs little.
  int one = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return ::send(sock, data, n, 0);
#else
  // Blocked in this thread around the send; a SIGPIPE the send raised is
  // taken off again before it is unblocked. Not ignored process-wide: an
  // ignored SIGPIPE is passed on to every program the service starts.
  sigset_t pipeOnly;
  sigset_t old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool already = sigismember(&pending, SIGPIPE) == 1;
  ssize_t sent = ::send(sock, data, n, 0);
  const int err = errno;
  if (sent < 0 && err == EPIPE && !already) {
    ::sigpending(&pending);
    int sig = 0;
    if (sigismember(&pending, SIGPIPE) == 1) ::sigwait(&pipeOnly, &sig);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return sent;
#endif
}

result<> fillRandom(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY)
    ssize_t step = ::getrandom(out + got, n - got, 0);
    if (step < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(step);
#else
    // At most 256 bytes a call.
    std::size_t step = std::min<std::size_t>(n - got, 256);
    if (::getentropy(out + got, step) != 0)
      return fail(fmt::format("getentropy: {}", std::strerror(errno)));
    got += step;
#endif
  }
  return {};
}

wakeFd::wakeFd() {
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY)
  read_ = write_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
  int fds[2];
  if (makePipe(fds) != 0) return;
  if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 ||
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  read_ = fds[0];
  write_ = fds[1];
#endif
}

wakeFd::~wakeFd() {
  if (write_ >= 0 && write_ != read_) ::close(write_);
  if (read_ >= 0) ::close(read_);
}

void wakeFd::signal() {
  if (write_ < 0) return;
#if defined(__linux__) && !defined(TOVALIN_POSIX_ONLY)
  std::uint64_t one = 1;
#else
  char one = 1;
#endif
  // Nothing ever reads it: once written, it stays readable. A full pipe is
  // readable already.
  (void)!::write(write_, &one, sizeof one);
}

}  // namespace tovalin

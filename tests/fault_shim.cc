// Loaded into the tovalin binary with LD_PRELOAD by the placement tests: it
// fails, or ends the process with SIGKILL at, the k-th call of the system
// calls that placement makes on files below one directory. Plain C inside:
// it runs before and beside the program's own start-up.
//
//   FAULT_DIR    only paths below it count (also relative to a directory
//                opened there, or to it), and descriptors opened there
//   FAULT_AT     the number of the call to fail (1 is the first); 0 fails none
//   FAULT_ERRNO  the errno of the failure; "kill" sends SIGKILL instead
//   FAULT_CALL   when set, only calls of this one (open, read, rename...) count
//   FAULT_MATCH  when set, only paths below FAULT_DIR that hold this text count
//   FAULT_EVERY  when set, every counted call from FAULT_AT on fails
//   FAULT_COUNT  a file that gets the number of calls counted, at exit
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int kMaxFd = 1 << 16;

struct settings {
  char dir[4096] = "";
  size_t dirLen = 0;
  long at = 0;
  int err = 0;  // 0 means kill
  char countFile[4096] = "";
  char only[32] = "";
  char match[256] = "";
  bool every = false;
};

settings cfg;
std::atomic<int> ready{0};  // 0 not read, 1 reading, 2 read
std::atomic<long> calls{0};
std::atomic<bool> tracked[kMaxFd];

void load() {
  int want = 0;
  if (ready.compare_exchange_strong(want, 1)) {
    if (const char* d = getenv("FAULT_DIR")) {
      snprintf(cfg.dir, sizeof cfg.dir, "%s/", d);
      cfg.dirLen = strlen(cfg.dir);
    }
    if (const char* a = getenv("FAULT_AT")) cfg.at = atol(a);
    if (const char* e = getenv("FAULT_ERRNO")) cfg.err = strcmp(e, "kill") == 0 ? 0 : atoi(e);
    if (const char* o = getenv("FAULT_CALL")) snprintf(cfg.only, sizeof cfg.only, "%s", o);
    if (const char* m = getenv("FAULT_MATCH")) snprintf(cfg.match, sizeof cfg.match, "%s", m);
    cfg.every = getenv("FAULT_EVERY") != nullptr;
    if (const char* c = getenv("FAULT_COUNT")) snprintf(cfg.countFile, sizeof cfg.countFile, "%s", c);
    ready = 2;
  }
  while (ready.load() != 2) {
  }
}

bool below(const char* path) {
  load();
  return cfg.dirLen > 0 && path != nullptr && strncmp(path, cfg.dir, cfg.dirLen) == 0 &&
         (cfg.match[0] == '\0' || strstr(path + cfg.dirLen, cfg.match) != nullptr);
}

bool trackedFd(int fd) { return fd >= 0 && fd < kMaxFd && tracked[fd].load(); }

// Whether `path`, taken relative to the descriptor `dirfd`, lies below the
// directory: named so, or relative to a directory opened there (or the
// directory itself, opened by its own name).
bool belowAt(int dirfd, const char* path) {
  return below(path) || (path != nullptr && path[0] != '/' && trackedFd(dirfd));
}

bool isTheDir(const char* path) {
  load();
  return cfg.dirLen > 0 && path != nullptr && strlen(path) == cfg.dirLen - 1 &&
         strncmp(path, cfg.dir, cfg.dirLen - 1) == 0;
}

void track(int fd, bool on) {
  if (fd >= 0 && fd < kMaxFd) tracked[fd] = on;
}

// Counts a call of `name`; true when it is the one to fail, with errno set.
bool failNow(const char* name) {
  if (cfg.only[0] != '\0' && strcmp(cfg.only, name) != 0) return false;
  long n = ++calls;
  if (cfg.every ? n < cfg.at : n != cfg.at) return false;
  if (cfg.err == 0) kill(getpid(), SIGKILL);
  errno = cfg.err;
  return true;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void report() {
  load();
  if (cfg.countFile[0] == '\0') return;
  int (*realOpen)(const char*, int, ...) = real<int (*)(const char*, int, ...)>("open");
  int fd = realOpen(cfg.countFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char text[32];
  int len = snprintf(text, sizeof text, "%ld\n", calls.load());
  if (write(fd, text, static_cast<size_t>(len)) < 0) {
  }
  close(fd);
}

int openCommon(const char* sym, int dirfd, const char* path, int flags, mode_t mode) {
  bool counted = dirfd == -1 ? below(path) : belowAt(dirfd, path);
  if (counted && failNow("open")) return -1;
  int fd;
  if (dirfd == -1) {
    fd = real<int (*)(const char*, int, ...)>(sym)(path, flags, mode);
  } else {
    fd = real<int (*)(int, const char*, int, ...)>(sym)(dirfd, path, flags, mode);
  }
  // The directory itself is not counted, but what is opened in it is.
  if (fd >= 0) track(fd, counted || isTheDir(path));
  return fd;
}

mode_t modeArg(int flags, va_list ap) {
  bool given = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return given ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openCommon("open", -1, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openCommon("open64", -1, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openCommon("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openCommon("openat64", dirfd, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
  if (trackedFd(fd) && failNow("read")) return -1;
  static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  return next(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (trackedFd(fd) && failNow("write")) return -1;
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  return next(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (trackedFd(fd) && failNow("pwrite")) return -1;
  static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return next(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  if (trackedFd(fd) && failNow("pwrite")) return -1;
  static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return next(fd, buf, n, at);
}

int fsync(int fd) {
  if (trackedFd(fd) && failNow("fsync")) return -1;
  static const auto next = real<int (*)(int)>("fsync");
  return next(fd);
}

int ftruncate(int fd, off_t len) {
  if (trackedFd(fd) && failNow("ftruncate")) return -1;
  static const auto next = real<int (*)(int, off_t)>("ftruncate");
  return next(fd, len);
}

int ftruncate64(int fd, off_t len) {
  if (trackedFd(fd) && failNow("ftruncate")) return -1;
  static const auto next = real<int (*)(int, off_t)>("ftruncate64");
  return next(fd, len);
}

int fchmod(int fd, mode_t mode) {
  if (trackedFd(fd) && failNow("fchmod")) return -1;
  static const auto next = real<int (*)(int, mode_t)>("fchmod");
  return next(fd, mode);
}

// The descriptor is closed even when the call fails, as the kernel does.
int close(int fd) {
  bool counted = trackedFd(fd);
  track(fd, false);
  static const auto next = real<int (*)(int)>("close");
  int rc = next(fd);
  if (counted && failNow("close")) return -1;
  return rc;
}

int link(const char* from, const char* to) {
  if ((below(from) || below(to)) && failNow("link")) return -1;
  static const auto next = real<int (*)(const char*, const char*)>("link");
  return next(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if ((belowAt(fromDir, from) || belowAt(toDir, to)) && failNow("link")) return -1;
  static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return next(fromDir, from, toDir,
                                                                          to, flags);
}

int rename(const char* from, const char* to) {
  if ((below(from) || below(to)) && failNow("rename")) return -1;
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if ((belowAt(fromDir, from) || belowAt(toDir, to)) && failNow("rename")) return -1;
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return next(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if ((belowAt(fromDir, from) || belowAt(toDir, to)) && failNow("rename")) return -1;
  static const auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(
      fromDir, from, toDir, to, flags);
}

}  // extern "C"

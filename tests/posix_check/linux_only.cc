// Sources as the check must read them: each line marked "caught" names a
// Linux-only call outside a Linux branch; the others must pass.
#include <fcntl.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

int fastPath() {
#if defined(__linux__)
  return ::eventfd(0, 0) + ::pipe2(nullptr, O_CLOEXEC);
#else
  return ::pipe2(nullptr, 0);  // caught: the other branch is a Mac's
#endif
}

int flagTested(int dir) {
#ifdef O_TMPFILE
  return ::open(".", O_TMPFILE | O_WRONLY, 0600);
#endif
  return dir + 1'000'000;  // a digit separator is no char literal
}

// renameat2 in a comment counts for nothing, /* nor getrandom here */
/* nor
   statx on a later line of a block comment */
const char* kSelf = "/proc/self/fd";  // caught: a string is code
const char* kRaw = R"(st_mtim)";  // caught
int glibcOnly() {
#if defined(__GLIBC__) || defined(__linux__)
  return mallopt(1, 2);
#elif defined(__APPLE__)
  return 0;
#else
  return accept4(0, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}
int plain(struct stat& st) { return st.st_mtimespec.tv_sec + st.st_ctim.tv_sec; }  // caught

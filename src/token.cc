#include "token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "files.h"
#include "text.h"

namespace tovalin {
namespace {

// Creates `dir` and its missing ancestors, each with 0700 before the mask.
result<> makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = makeDirs(dir.substr(0, slash));
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(sysError("mkdir", dir, errno));
  }
  return {};
}

}  // namespace

std::string tokenPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return cleanPath(std::string(home) + "/.config/tovalin/token");
}

std::string savedURLPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return cleanPath(std::string(home) + "/.config/tovalin/url");
}

std::string loadSavedURL() {
  std::string path = savedURLPath();
  if (path.empty()) return "";
  auto data = readFile(path);
  if (!data) return "";
  return std::string(trimSpace(*data));
}

result<> saveURL(const std::string& url) {
  std::string path = savedURLPath();
  if (path.empty()) return fail("cannot resolve home directory");
  auto made = makeParentDirs(path, 0700);
  if (!made) return made;
  // Whole or not at all: a half-written address would send the token to a
  // service that never saw it.
  return replaceFile(path, url, 0600);
}

std::string loadToken() {
  std::string path = tokenPath();
  if (path.empty()) return "";
  auto data = readFile(path);
  if (!data) return "";
  return std::string(trimSpace(*data));
}

result<> saveToken(const std::string& token) {
  std::string path = tokenPath();
  if (path.empty()) return fail("cannot resolve home directory");
  auto made = makeDirs(path.substr(0, path.find_last_of('/')));
  if (!made) return made;
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  bool created = true;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  // Tightened before the token is written, never after.
  if (!created && (st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return std::unexpected(sysError("chmod", path, errno));
  }
  if (::ftruncate(fd, 0) != 0) return std::unexpected(sysError("truncate", path, errno));
  size_t done = 0;
  while (done < token.size()) {
    ssize_t n = ::write(fd, token.data() + done, token.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tovalin

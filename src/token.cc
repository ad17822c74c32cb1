/*
 * Keeps the bearer token and the service's base URL in two files under the user's home. Both paths
 * come from HOME at each call, and loading turns every failure into an empty string, while saving
 * reports it. The URL is replaced as a whole file, but the token is rewritten in place through one
 * descriptor, on which its type and mode are checked first.
 */
#include "token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "files.h"
#include "text.h"

namespace tovalin {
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
  auto made = makeParentDirs(path, 0700);
  if (!made) return made;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  bool created = true;
  // O_EXCL tells a new file, made with 0600, from an existing one, whose mode must be looked at.
  uniqueFd file(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (!file && errno == EEXIST) {
    created = false;
    file.reset(::open(path.c_str(), kFlags));
  }
  if (!file) return std::unexpected(sysError("open", path, errno));
  int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(sysError("stat", path, errno));
  // Comes before the chmod and the truncation, so anything but a regular file is left untouched.
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  // Tightened before the token is written, never after.
  if (!created && (st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return std::unexpected(sysError("chmod", path, errno));
  }
  if (::ftruncate(fd, 0) != 0) return std::unexpected(sysError("truncate", path, errno));
  if (auto wrote = writeAll(fd, token, path); !wrote) return wrote;
  // Some file systems report a failed write only at close.
  if (int err = file.close(); err != 0)
    return std::unexpected(sysError("close", path, err));
  return {};
}

}  // namespace tovalin

#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tovalin {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

bool isWithin(std::string_view dir, std::string_view path) {
  std::string d = cleanPath(dir);
  std::string p = cleanPath(path);
  if (d == ".") return p != ".." && !p.starts_with("../") && !p.starts_with("/");
  if (p == d) return true;
  if (d == "/") return p.starts_with("/");
  return p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/';
}

error sysError(std::string_view op, std::string_view path, int err) {
  return error{fmt::format("{} {}: {}", op, path, std::strerror(err)), nullptr};
}

result<std::string> readFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(sysError("open", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(sysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("open {}: not a regular file", path));
  }
  // O_NONBLOCK: should the path be swapped for a FIFO between the stat and
  // the open, the open still returns at once and fstat refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  if (::fstat(fd, &st) != 0) return std::unexpected(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("open {}: not a regular file", path));
  }
  return readAll(fd, path, static_cast<size_t>(st.st_size));
}

result<std::string> readAll(int fd, const std::string& path, size_t size) {
  std::string data;
  // One byte more than the file holds, so the read that meets the end needs
  // no second buffer.
  data.resize(size + 1);
  size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(data.size() + 4096 + data.size() / 2);
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

result<> makeParentDirs(const std::string& path, unsigned mode) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST) {
      return std::unexpected(sysError("mkdir", dir, errno));
    }
  }
  return {};
}

unsigned currentUmask() {
  mode_t old = ::umask(0);
  ::umask(old);
  return static_cast<unsigned>(old);
}

}  // namespace tovalin

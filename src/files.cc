#include "files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform.h"

namespace tovalin {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Built in place, with no list of elements: it runs for every dotfile.
  std::string out;
  out.reserve(path.size());
  if (path.front() == '/') out.push_back('/');
  const size_t root = out.size();
  size_t fixed = root;  // the ".." elements before this cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.size() > fixed) {
        size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < root ? root : cut);
        if (out.size() < fixed) out.resize(fixed);
        continue;
      }
      if (root > 0) continue;  // above the root is the root
    }
    if (out.size() > root) out.push_back('/');
    out.append(part);
    if (part == "..") fixed = out.size();
  }
  if (out.empty()) return ".";
  return out;
}

std::string absolutePath(std::string_view given) {
  if (given.starts_with('/')) return cleanPath(given);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return cleanPath(given);
  return cleanPath(std::string(cwd) + "/" + std::string(given));
}

std::string belowHome(const std::string& path, const std::string& home) {
  if (home.empty() || isWithinClean(home, path)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath(home.c_str(), nullptr), &std::free);
  if (!real) return path;
  std::string_view r = real.get();
  if (r == "/" || r == home || !isWithinClean(r, path)) return path;
  return home + path.substr(r.size());
}

bool isWithin(std::string_view dir, std::string_view path) {
  return isWithinClean(cleanPath(dir), cleanPath(path));
}

bool isWithinClean(std::string_view d, std::string_view p) {
  if (d == ".") return p != ".." && !p.starts_with("../") && !p.starts_with("/");
  if (p == d) return true;
  if (d == "/") return p.starts_with("/");
  return p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/';
}

error sysError(std::string_view op, std::string_view path, int err) {
  return error{fmt::format("{} {}: {}", op, path, std::strerror(err)), nullptr};
}

namespace {

// readFile for the name `name` looked up from the directory `dir` (AT_FDCWD
// for the working directory); `path` names the file in errors. A regular
// file of more than `limit` bytes is not read: nullopt.
result<std::optional<std::string>> readAt(int dir, const char* name,
                                          const std::string& path,
                                          std::uint64_t limit,
                                          struct stat* seen = nullptr,
                                          const struct stat* known = nullptr) {
  struct stat st {};
  if (known != nullptr && S_ISREG(known->st_mode)) {
    st = *known;
  } else if (::fstatat(dir, name, &st, 0) != 0) {
    return std::unexpected(sysError("open", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(sysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("open {}: not a regular file", path));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  // O_NONBLOCK: should the path be swapped for a FIFO between the stat and
  // the open, the open still returns at once and fstat refuses it.
  uniqueFd fd(
      ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(sysError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("open {}: not a regular file", path));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  if (seen != nullptr) *seen = st;
  return readAll(fd.get(), path, static_cast<size_t>(st.st_size));
}

// The contents of a read without a limit.
result<std::string> whole(result<std::optional<std::string>> got) {
  if (!got) return std::unexpected(got.error());
  return std::move(**got);
}

}  // namespace

result<std::string> readFile(const std::string& path) {
  return whole(readAt(AT_FDCWD, path.c_str(), path, UINT64_MAX));
}

fileReader::fileReader() {
  // A quarter of what the process may open, so that the reader never takes
  // the descriptors that others need.
  struct rlimit open {};
  if (::getrlimit(RLIMIT_NOFILE, &open) == 0 &&
      open.rlim_cur != RLIM_INFINITY) {
    maxDirs_ = std::min<size_t>(maxDirs_, open.rlim_cur / 4);
  }
}

void fileReader::reserveFor(size_t readers) {
  fileReader one;
  struct rlimit open {};
  if (readers == 0 || ::getrlimit(RLIMIT_NOFILE, &open) != 0) return;
  // Beyond the ones already open before the readers came.
  size_t want = readers * one.maxDirs_ + 64;
  if (open.rlim_cur != RLIM_INFINITY)
    want = std::min<size_t>(want, open.rlim_cur);
  // The table grows to hold the highest descriptor asked for, and stays.
  uniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0 || want <= static_cast<size_t>(root.get())) return;
  int high = ::fcntl(root.get(), F_DUPFD_CLOEXEC, static_cast<int>(want - 1));
  if (high >= 0) ::close(high);
}

fileReader::~fileReader() {
  for (const auto& [dir, fd] : dirs_) {
    if (fd >= 0) ::close(fd);
  }
}

result<std::string> fileReader::read(const std::string& path) {
  return whole(readUpTo(path, UINT64_MAX));
}

fileReader::place fileReader::lookup(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size())
    return {AT_FDCWD, path.c_str(), 0};
  // Into a buffer kept for the next lookup: a new string for each of
  // 20,000 files was an allocation each, for a key found nearly every time.
  key_.assign(path, 0, slash == 0 ? 1 : slash);
  auto it = dirs_.find(key_);
  if (it == dirs_.end()) {
    if (dirs_.size() >= maxDirs_) return {AT_FDCWD, path.c_str(), 0};
    int fd = openDirForLookup(key_);
    it = dirs_.emplace(key_, fd >= 0 ? fd : -errno).first;
  }
  // A directory that may be searched but not read cannot be opened without
  // O_PATH: its files are still found by their whole path.
  if (it->second == -EACCES) return {AT_FDCWD, path.c_str(), 0};
  if (it->second < 0) return {-1, nullptr, -it->second};
  return {it->second, path.c_str() + slash + 1, 0};
}

result<std::optional<std::string>> fileReader::readUpTo(
    const std::string& path, std::uint64_t limit, struct stat* seen,
    const struct stat* known) {
  place at = lookup(path);
  if (at.err != 0) return std::unexpected(sysError("open", path, at.err));
  return readAt(at.dir, at.name, path, limit, seen, known);
}

int fileReader::stat(const std::string& path, struct stat& st) {
  place at = lookup(path);
  if (at.err != 0) return at.err;
  return ::fstatat(at.dir, at.name, &st, 0) == 0 ? 0 : errno;
}

int fileReader::lstat(const std::string& path, struct stat& st) {
  place at = lookup(path);
  if (at.err != 0) return at.err;
  return ::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

result<std::string> readAll(int fd, const std::string& path, size_t size) {
  std::string data;
  // One byte more than the file holds, so the read that meets the end needs
  // no second buffer. Not zeroed: the reads fill it.
  auto grow = [&data](size_t to) {
    data.resize_and_overwrite(to, [to](char*, size_t) { return to; });
  };
  grow(size + 1);
  size_t got = 0;
  for (;;) {
    if (got == data.size()) grow(data.size() + 4096 + data.size() / 2);
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // A read that asked for more and ends exactly at the expected size has
    // met the end: the read that would return nothing is not needed. (A file
    // that grew meanwhile fills the extra byte and is read on.)
    if (got == size && got < data.size()) break;
  }
  data.resize(got);
  return data;
}

void uniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int uniqueFd::close() {
  if (fd_ < 0) return 0;
  return ::close(release()) == 0 ? 0 : errno;
}

int writeFully(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

result<> writeAll(int fd, std::string_view data, const std::string& path) {
  if (int err = writeFully(fd, data); err != 0)
    return std::unexpected(sysError("write", path, err));
  return {};
}

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

result<> makeDirs(const std::string& dir, unsigned mode, bool* made) {
  if (made != nullptr) *made = false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", dir, ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(sysError("mkdir", dir, errno));
  std::string parent = parentDir(dir);
  if (parent != dir && parent != ".") {
    if (auto up = makeDirs(parent, mode); !up) return up;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Made meanwhile by someone else: as good as made by us.
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(sysError("mkdir", dir, err));
  } else if (made != nullptr) {
    *made = true;
  }
  return {};
}

std::string tempName(const std::string& dir) {
  // Seeded once from the system's randomness; the names only need to differ
  // from each other and from what a directory holds, not to be secret, since
  // every file made under one is made exclusively.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = dir + "/.tovalin-";
  std::uint64_t bits = gen();
  for (int i = 0; i < 12; ++i, bits /= 36) name += kChars[bits % 36];
  name += ".tmp";
  return name;
}

bool isTempName(std::string_view name) {
  constexpr std::string_view kFront = ".tovalin-", kBack = ".tmp";
  if (name.size() != kFront.size() + 12 + kBack.size() ||
      !name.starts_with(kFront) || !name.ends_with(kBack))
    return false;
  for (char c : name.substr(kFront.size(), 12)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

int makeTempFile(const std::string& dir, unsigned bits, uniqueFd& file,
                 std::string& path) {
  for (int tries = 0; tries < 100; ++tries) {
    path = tempName(dir);
    file.reset(::open(path.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                      static_cast<mode_t>(bits)));
    if (file) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int linkTemp(const std::string& from, const std::string& dir,
             std::string& path) {
  for (int tries = 0; tries < 100; ++tries) {
    path = tempName(dir);
    if (::link(from.c_str(), path.c_str()) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

result<> makeParentDirs(const std::string& path, unsigned mode) {
  return makeDirs(parentDir(path), mode);
}

unsigned currentUmask() {
  mode_t old = ::umask(0);
  ::umask(old);
  return static_cast<unsigned>(old);
}

result<> replaceFile(const std::string& path, std::string_view data,
                     unsigned mode) {
  std::string tmp = parentDir(path) + "/." +
                    path.substr(path.find_last_of('/') + 1) + ".tmp-XXXXXX";
  uniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("create", tmp, errno));
  auto failed = [&](error e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto written = writeAll(fd.get(), data, tmp); !written)
    return failed(written.error());
  if ((mode & 0777) != 0600 && ::fchmod(fd.get(), mode & 0777) != 0)
    return failed(sysError("chmod", tmp, errno));
  if (int err = fd.close(); err != 0) return failed(sysError("close", tmp, err));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return failed(sysError("rename", path, errno));
  return {};
}

result<> writeNewFile(const std::string& path, std::string_view data,
                      unsigned mode) {
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
  if (!fd) return std::unexpected(sysError("open", path, errno));
  if (auto written = writeAll(fd.get(), data, path); !written) return written;
  if (int err = fd.close(); err != 0)
    return std::unexpected(sysError("close", path, err));
  return {};
}

result<> privateTempDir::make(std::string_view prefix) {
  remove();
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  tmpl += '/';
  tmpl += prefix;
  tmpl += "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return std::unexpected(sysError("mkdtemp", tmpl, errno));
  path_ = std::move(tmpl);
  return {};
}

void privateTempDir::remove() {
  if (path_.empty()) return;
  // Nothing is left to report it to: the command is over or failed anyway.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace tovalin

#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "console.h"
#include "files.h"
#include "token.h"

namespace tovalin {

std::string stateHomeFor(std::string_view name) {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // A relative value is to be ignored, as if it were not set.
  if (xdg != nullptr && xdg[0] == '/')
    return cleanPath(std::string(xdg) + "/" + std::string(name));
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return cleanPath(std::string(home) + "/.local/state/" + std::string(name));
}

std::string statePath() { return stateHomeFor("tovalin"); }

result<std::string> homeDir() {
  const char* env = std::getenv("HOME");
  if (env == nullptr || *env == '\0') return fail("$HOME is not defined");
  std::string home = cleanPath(env);
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail("home directory " + home + " does not exist");
    return std::unexpected(sysError("stat", home, errno));
  }
  if (!S_ISDIR(st.st_mode))
    return fail("home directory " + home + " is not a directory");
  return home;
}

result<std::string> stateDir() {
  std::string dir = statePath();
  if (dir.empty()) return fail("$HOME is not defined");
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg == nullptr || xdg[0] != '/') {
    if (auto home = homeDir(); !home) return std::unexpected(home.error());
  }
  if (auto made = makeDirs(dir, 0700); !made) return std::unexpected(made.error());
  return dir;
}

result<runLock> runLock::take(const std::string& dir,
                              const std::function<void()>& waiting) {
  std::string path = dir + "/lock";
  // O_NONBLOCK and the check below: the name is in the user's tree, and a
  // FIFO put there must not make us wait.
  uniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     0600));
  if (!fd) return std::unexpected(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return runLock(std::move(fd));
  if (errno != EWOULDBLOCK) return std::unexpected(sysError("lock", path, errno));
  waiting();
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(sysError("lock", path, errno));
  }
  return runLock(std::move(fd));
}

result<runLock> lockHome() {
  if (statePath().empty()) return runLock();
  auto dir = stateDir();
  if (!dir) return std::unexpected(dir.error());
  return runLock::take(*dir, [] {
    step("waiting for another tovalin run in this home to finish");
  });
}

result<runLock> lockHomeToRead() {
  // Without a state directory there is no record, history or store for
  // another run to be midway through writing; one that starts meanwhile
  // leaves a run that changes nothing reading at worst too little. Making
  // the directory (and a missing home above it) only to hold a lock would
  // leave a trace of a run that was to leave none.
  std::string dir = statePath();
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return runLock();
  return lockHome();
}

ownFiles::ownFiles() {
  for (const std::string& f : {tokenPath(), savedURLPath()}) {
    if (f.empty()) continue;
    add(files_, f);
    // A hard link shares no name with the file, only its identity.
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ids_.emplace_back(st.st_dev, st.st_ino);
  }
  add(dirs_, statePath());
}

bool ownFiles::covers(const std::string& dest) {
  return covers(dest, nullptr, true);
}

bool ownFiles::covers(const std::string& dest, const struct stat* seen) {
  return covers(dest, seen, false);
}

bool ownFiles::covers(const std::string& dest, const struct stat* seen,
                      bool look) {
  if (match(dest)) return true;
  const std::string& dir = realDir(parentDir(dest));
  if (dir.empty()) return false;
  std::string real = dir + "/" + dest.substr(dest.find_last_of('/') + 1);
  if (match(real)) return true;
  // One lstat for each dotfile (or the caller's, the same of `real` as of
  // `dest`): a link in the last element is followed to wherever it leads, a
  // regular file is checked for being a second name of the token or the
  // saved service.
  struct stat st {};
  if (look) {
    if (::lstat(real.c_str(), &st) != 0) return false;
  } else {
    if (seen == nullptr) return false;
    st = *seen;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target = resolve(real);
    if (!target.empty() && match(target)) return true;
    if (::stat(real.c_str(), &st) != 0) return false;
  }
  for (const auto& [dev, ino] : ids_) {
    if (st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

const std::string& ownFiles::realDir(const std::string& dir) {
  return resolvedDir(dir).real;
}

const ownFiles::dirInfo& ownFiles::resolvedDir(const std::string& dir) {
  auto it = real_.find(dir);
  if (it != real_.end()) return it->second;
  dirInfo info;
  bool known = false;
  // From its parent's resolution: where the last element is no link, one
  // lstat tells what realpath() would, which looks at every element again
  // (20,000 dotfiles in 1,000 directories: 3,200 of those a capture, one
  // readlink for each element of each). The same goes for one that is not
  // there: below a real directory it resolves to where it would be made,
  // below one that is not there to nothing, as resolve() finds with two
  // realpath() calls each (a dry run into an empty home: 2,500 readlinks).
  size_t slash = dir.find_last_of('/');
  std::string_view last =
      slash == std::string::npos ? "" : std::string_view(dir).substr(slash + 1);
  if (slash != std::string::npos && slash > 0 && dir.front() == '/' &&
      !last.empty() && last != "." && last != "..") {
    const dirInfo& parent = resolvedDir(dir.substr(0, slash));
    struct stat st {};
    if (parent.missing) {
      info.missing = known = true;
    } else if (!parent.real.empty()) {
      std::string at =
          (parent.real == "/" ? "" : parent.real) + dir.substr(slash);
      if (::lstat(at.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
          info.isDir = S_ISDIR(st.st_mode);
          info.real = std::move(at);
          known = true;
        }
      } else if (errno == ENOENT && parent.isDir) {
        info.real = std::move(at);
        info.missing = known = true;
      }
    }
  }
  if (!known) {
    info.real = resolve(dir);
    struct stat st {};
    info.isDir = !info.real.empty() && ::stat(info.real.c_str(), &st) == 0 &&
                 S_ISDIR(st.st_mode);
  }
  return real_.emplace(dir, std::move(info)).first->second;
}

std::string ownFiles::resolve(const std::string& path) {
  std::string at = path;
  // As many hops as the kernel follows before it gives up with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    std::unique_ptr<char, decltype(&std::free)> got(
        ::realpath(at.c_str(), nullptr), &std::free);
    if (got) return std::string(got.get());
    // Missing, or a dangling link: what writing it would create is its
    // resolved directory and the name it ends in.
    std::string dir = parentDir(at);
    std::string name = at.substr(at.find_last_of('/') + 1);
    std::unique_ptr<char, decltype(&std::free)> realParent(
        ::realpath(dir.c_str(), nullptr), &std::free);
    if (!realParent) return "";
    std::string base(realParent.get());
    if (base == "/") base.clear();
    std::string placed = base + "/" + name;
    char target[4096];
    ssize_t n = ::readlink(placed.c_str(), target, sizeof target - 1);
    if (n < 0) return placed;
    std::string next(target, size_t(n));
    at = next.starts_with('/') ? cleanPath(next)
                               : cleanPath(base + "/" + next);
  }
  return "";
}

void ownFiles::add(std::vector<std::string>& into, const std::string& path) {
  if (path.empty()) return;
  into.push_back(cleanPath(path));
  std::string dir = resolve(parentDir(path));
  if (!dir.empty())
    into.push_back(dir + "/" + path.substr(path.find_last_of('/') + 1));
  std::string whole = resolve(path);
  if (!whole.empty()) into.push_back(std::move(whole));
}

bool ownFiles::match(const std::string& path) const {
  for (const auto& f : files_) {
    if (path == f) return true;
  }
  // Both clean already: isWithin would clean them again for every dotfile.
  for (const auto& d : dirs_) {
    if (isWithinClean(d, path)) return true;
  }
  return false;
}

}  // namespace tovalin

#include "repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "files.h"
#include "packages.h"
#include "text.h"

namespace tovalin {
namespace {

namespace fs = std::filesystem;

// The regular files below `repo`/dotfiles, as paths relative to it, sorted.
// A missing dotfiles/ holds none.
result<std::vector<std::string>> dotfilePaths(const std::string& repo) {
  std::vector<std::string> paths;
  fs::path root = fs::path(repo) / "dotfiles";
  std::error_code ec;
  auto status = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(status)) return paths;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::regular) {
      paths.push_back(it->path().lexically_relative(root).generic_string());
    }
  }
  if (ec) return fail(fmt::format("read {}: {}", root.string(), ec.message()));
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The mode a file is served with: git keeps only whether the owner may run
// it, so the payload carries what a clone would hold, not the work tree's
// bits (a 0666 file would reach every client writable by all).
unsigned servedMode(mode_t mode) { return (mode & S_IXUSR) != 0 ? 0755 : 0644; }

std::string tooLarge(const std::string& rel) {
  return fmt::format("{} is larger than the 32 MiB a payload file may hold",
                     rel);
}

// Whether each directory on the way to `rel` below `repo` is one, by lstat:
// false when one is missing. A link or anything else there is refused by
// name, as it would lead out of the repository.
result<bool> parentsAreDirectories(const std::string& repo,
                                   const std::string& rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos;
       slash = rel.find('/', slash + 1)) {
    std::string dir = rel.substr(0, slash);
    struct stat st {};
    if (::lstat((repo + "/" + dir).c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return std::unexpected(sysError("stat", dir, errno));
    }
    if (!S_ISDIR(st.st_mode))
      return fail(fmt::format("{} in the repository is not a directory", dir));
  }
  return true;
}

std::string notRegularFile(const std::string& rel) {
  return fmt::format("{} in the repository is not a regular file", rel);
}

// The regular file `rel` below `repo`, read whole, and what fstat said of
// it before the reading in `seen`; false when nothing is there. A symbolic
// link or anything else at `rel`, or at a directory on the way, is refused
// by name: a link to /proc/self/environ or to a script outside the
// repository must never be served.
result<bool> readRegular(const std::string& repo, const std::string& rel,
                         payloadEntry& out, struct stat& seen) {
  auto parents = parentsAreDirectories(repo, rel);
  if (!parents || !*parents) return parents;
  std::string path = repo + "/" + rel;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(sysError("stat", rel, errno));
  }
  auto notRegular = [&] { return fail(notRegularFile(rel)); };
  if (!S_ISREG(st.st_mode)) return notRegular();
  // O_NOFOLLOW and the second look: a link put there since is refused too.
  fdCloser fd{
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    if (errno == ELOOP) return notRegular();
    return std::unexpected(sysError("open", rel, errno));
  }
  if (::fstat(fd.fd, &st) != 0)
    return std::unexpected(sysError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return notRegular();
  if (static_cast<size_t>(st.st_size) > kMaxPayloadFile)
    return fail(tooLarge(rel));
  auto data = readAll(fd.fd, path, static_cast<size_t>(st.st_size));
  if (!data) return fail(fmt::format("{}: {}", rel, data.error().message));
  if (data->size() > kMaxPayloadFile) return fail(tooLarge(rel));
  out.mode = servedMode(st.st_mode);
  out.data = std::move(*data);
  seen = st;
  return true;
}

result<bool> readRegular(const std::string& repo, const std::string& rel,
                         payloadEntry& out) {
  struct stat seen {};
  return readRegular(repo, rel, out, seen);
}

// The regular files below the directory open at `fd` (closed here), each
// with what lstat said of it, as `prefix` and its path below; in no order.
result<> statBelow(int fd, const std::string& prefix,
                   std::vector<servedStat>& out) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(sysError("read", prefix, err));
  }
  struct dirCloser {
    void operator()(DIR* open) const { ::closedir(open); }
  };
  std::unique_ptr<DIR, dirCloser> dir(d);
  std::vector<std::string> below;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(sysError("read", prefix, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(
          sysError("stat", prefix + std::string(name), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      below.emplace_back(name);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({prefix + std::string(name), "", st});
    }
  }
  for (const auto& sub : below) {
    int subfd = ::openat(::dirfd(d), sub.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (subfd < 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(sysError("open", prefix + sub, errno));
    }
    if (auto walked = statBelow(subfd, prefix + sub + "/", out); !walked)
      return walked;
  }
  return {};
}

// Reads `rel` below `repo` into `out` under `name`; a missing file adds
// nothing.
result<> addFile(const std::string& repo, const std::string& rel,
                 std::string name, std::vector<payloadEntry>& out) {
  payloadEntry entry{std::move(name), 0644, ""};
  auto found = readRegular(repo, rel, entry);
  if (!found) return std::unexpected(found.error());
  if (*found) out.push_back(std::move(entry));
  return {};
}

std::string plural(size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

bool isSystem(std::string_view os) {
  return std::find(kSystems.begin(), kSystems.end(), os) != kSystems.end();
}

std::string unknownSystem(std::string_view os) {
  return fmt::format("unknown os {} (must be omarchy, macos or ubuntu)",
                     quote(os));
}

std::string packagesPath(std::string_view os) {
  return fmt::format("packages/{}.txt", os);
}

std::string setupPath(std::string_view os) {
  return fmt::format("setup/{}.sh", os);
}

std::vector<std::string> packageEntries(std::string_view text,
                                        std::string_view os) {
  packageList list = parsePackages(text, os);
  for (const auto& cask : list.casks) list.packages.push_back("cask:" + cask);
  return dedup(list.packages);
}

result<std::vector<payloadEntry>> payloadFiles(const std::string& repo,
                                               std::string_view os) {
  std::vector<payloadEntry> files;
  if (auto added = addFile(repo, packagesPath(os), "packages.txt", files);
      !added) {
    return std::unexpected(added.error());
  }
  if (auto added = addFile(repo, setupPath(os), "setup.sh", files); !added) {
    return std::unexpected(added.error());
  }
  auto dotfiles = dotfilePaths(repo);
  if (!dotfiles) return std::unexpected(dotfiles.error());
  for (const auto& rel : *dotfiles) {
    std::string name = "dotfiles/" + rel;
    if (auto added = addFile(repo, name, name, files); !added) {
      return std::unexpected(added.error());
    }
  }
  return files;
}

result<std::vector<servedStat>> payloadStats(const std::string& repo,
                                             std::string_view os) {
  std::vector<servedStat> out;
  for (auto [rel, name] : {std::pair{packagesPath(os), "packages.txt"},
                           std::pair{setupPath(os), "setup.sh"}}) {
    auto parents = parentsAreDirectories(repo, rel);
    if (!parents) return std::unexpected(parents.error());
    if (!*parents) continue;
    struct stat st {};
    if (::lstat((repo + "/" + rel).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(sysError("stat", rel, errno));
    }
    if (!S_ISREG(st.st_mode)) return fail(notRegularFile(rel));
    if (static_cast<size_t>(st.st_size) > kMaxPayloadFile)
      return fail(tooLarge(rel));
    out.push_back({rel, name, st});
  }
  // The same files as dotfilePaths finds, each looked at once by its name
  // in its directory: half the time of a walk by whole paths and a second
  // lstat for each. A directory is entered by O_NOFOLLOW, so nothing below
  // a link is ever seen.
  std::vector<servedStat> dotfiles;
  int root = ::open((repo + "/dotfiles").c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
      return std::unexpected(sysError("open", "dotfiles", errno));
  } else if (auto walked = statBelow(root, "dotfiles/", dotfiles); !walked) {
    return std::unexpected(walked.error());
  }
  std::sort(dotfiles.begin(), dotfiles.end(),
            [](const servedStat& x, const servedStat& y) { return x.rel < y.rel; });
  for (auto& f : dotfiles) {
    if (static_cast<size_t>(f.st.st_size) > kMaxPayloadFile)
      return fail(tooLarge(f.rel));
    f.name = f.rel;
    out.push_back(std::move(f));
  }
  return out;
}

result<bool> readServed(const std::string& repo, const std::string& rel,
                        payloadEntry& out, struct stat& seen) {
  return readRegular(repo, rel, out, seen);
}

result<std::string> repoSummary(const std::string& repo) {
  std::vector<std::string> counts, setups;
  for (std::string_view os : kSystems) {
    payloadEntry list{"", 0, ""};
    auto found = readRegular(repo, packagesPath(os), list);
    if (!found) return std::unexpected(found.error());
    size_t n = packageEntries(list.data, os).size();
    counts.push_back(counts.empty()
                         ? fmt::format("{} for {}", plural(n, "package"), os)
                         : fmt::format("{} for {}", n, os));
    payloadEntry setup{"", 0, ""};
    auto script = readRegular(repo, setupPath(os), setup);
    if (!script) return std::unexpected(script.error());
    if (*script && !setup.data.empty()) setups.emplace_back(os);
  }
  auto dotfiles = dotfilePaths(repo);
  if (!dotfiles) return std::unexpected(dotfiles.error());
  std::string line = fmt::format("{}; {}; ", fmt::join(counts, ", "),
                                 plural(dotfiles->size(), "dotfile"));
  line += setups.empty()
              ? "no setup scripts"
              : fmt::format("setup scripts: {}", fmt::join(setups, ", "));
  return line;
}

}  // namespace tovalin

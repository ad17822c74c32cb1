#include "commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "files.h"
#include "git.h"
#include "repo.h"

namespace tovalin {
namespace {

struct current {
  bool present = false;
  std::string data;
  unsigned mode = 0644;
};

// How `rel` stands in the work tree. Every directory on the way must be a
// real directory (a symbolic link there could lead the write out of the
// tree) and the file itself a regular file, or missing.
result<current> inspect(const std::string& repo, const std::string& rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos;
       slash = rel.find('/', slash + 1)) {
    std::string dir = rel.substr(0, slash);
    struct stat st {};
    if (::lstat((repo + "/" + dir).c_str(), &st) != 0) {
      if (errno == ENOENT) return current{};
      return std::unexpected(sysError("stat", dir, errno));
    }
    if (!S_ISDIR(st.st_mode))
      return fail(fmt::format("{} in the repository is not a directory", dir));
  }
  struct stat st {};
  std::string path = repo + "/" + rel;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return current{};
    return std::unexpected(sysError("stat", rel, errno));
  }
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("{} in the repository is not a regular file", rel));
  auto data = readFile(path);
  if (!data) return fail(fmt::format("{}: {}", rel, data.error().message));
  return current{true, std::move(*data), st.st_mode & 0777u};
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes `f` to a new temporary file beside its place and returns that
// file's path; nothing else in the tree changes.
result<std::string> writeTemp(const std::string& repo, const plannedFile& f) {
  std::string path = repo + "/" + f.rel;
  if (auto made = makeParentDirs(path, 0755); !made)
    return std::unexpected(made.error());
  size_t slash = path.rfind('/');
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) +
                    ".tovalin-XXXXXX";
  fdCloser fd{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(sysError("create", tmp, errno));
  size_t done = 0;
  int err = 0;
  while (done < f.data.size()) {
    ssize_t n = ::write(fd.fd, f.data.data() + done, f.data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so a crash leaves the old file or the whole
  // new one, never a cut one.
  if (err == 0 && ::fchmod(fd.fd, f.mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd.fd) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("write", tmp, err));
  }
  return tmp;
}

// The paths the porcelain status -z `out` lists with a staged change.
std::vector<std::string> stagedPaths(std::string_view out) {
  std::vector<std::string> paths;
  while (!out.empty()) {
    size_t nul = out.find('\0');
    std::string_view entry = out.substr(0, nul);
    out = nul == std::string_view::npos ? std::string_view()
                                        : out.substr(nul + 1);
    if (entry.size() > 3 && entry[0] != ' ' && entry[0] != '?')
      paths.emplace_back(entry.substr(3));
  }
  return paths;
}

}  // namespace

result<capturePlan> planCapture(const std::string& repo,
                                const captureRequest& req) {
  capturePlan plan;
  plan.os = req.os;
  std::string listRel = packagesPath(req.os);
  auto list = inspect(repo, listRel);
  if (!list) return std::unexpected(list.error());
  auto before = packageEntries(list->data, req.os);
  plan.count = static_cast<int64_t>(before.size());
  if (req.packages) {
    // Sent names hold no line break or "#", so joined into lines they read
    // back as themselves, normalised like every list the tool reads.
    std::string sent = joinLines(*req.packages);
    auto after =
        packageEntries(req.merge ? list->data + "\n" + sent : sent, req.os);
    bool changed = !list->present || after != before;
    plan.count = static_cast<int64_t>(after.size());
    plan.files.push_back({listRel, changed ? joinLines(after) : list->data,
                          list->mode, changed});
  }
  for (const auto& [path, data] : req.dotfiles) {
    std::string rel = "dotfiles/" + path;
    auto now = inspect(repo, rel);
    if (!now) return std::unexpected(now.error());
    bool changed = !now->present || now->data != data;
    plan.files.push_back({rel, data, now->mode, changed});
  }
  return plan;
}

result<captureAnswer> applyCapture(const std::string& repo,
                                   const capturePlan& plan,
                                   const std::string& login) {
  // Every temporary file first, then the renames: a failed write leaves
  // nothing changed.
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& f : plan.files) {
    if (!f.changed) continue;
    auto tmp = writeTemp(repo, f);
    if (!tmp) {
      for (const auto& [from, to] : renames) ::unlink(from.c_str());
      return std::unexpected(tmp.error());
    }
    renames.emplace_back(*tmp, repo + "/" + f.rel);
  }
  for (const auto& [from, to] : renames) {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(sysError("rename", from, errno));
  }

  captureAnswer answer{plan.count, 0, "", plan.os};
  if (plan.files.empty()) {
    auto head = headCommit(repo);
    if (!head) return std::unexpected(head.error());
    answer.sha = *head;
    return answer;
  }
  std::vector<std::string> paths;
  for (const auto& f : plan.files) paths.push_back(f.rel);
  auto withPaths = [&](std::vector<std::string> args) {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
  };
  auto uncommitted = [](const error& e) {
    return fail(e.message +
                " (the captured files are written but not committed)");
  };
  if (auto added = git(repo, withPaths({"add"})); !added)
    return uncommitted(added.error());
  auto status = git(repo, withPaths({"status", "--porcelain=v1", "-z",
                                     "--no-renames", "--untracked-files=no"}));
  if (!status) return uncommitted(status.error());
  auto staged = stagedPaths(*status);
  for (const auto& p : staged)
    answer.dotfiles += p.starts_with("dotfiles/") ? 1 : 0;
  if (!staged.empty()) {
    std::string message =
        fmt::format("capture {}: {} package{}, {} dotfile{}", plan.os,
                    answer.count, answer.count == 1 ? "" : "s", answer.dotfiles,
                    answer.dotfiles == 1 ? "" : "s");
    // Our own name and no signing: the commit must not depend on a git
    // configuration or an agent the server may not have.
    auto committed =
        git(repo, withPaths({"-c", "user.name=" + login, "-c",
                             "user.email=" + login + "@localhost", "-c",
                             "commit.gpgsign=false", "commit", "--quiet", "-m",
                             message, "--only"}));
    if (!committed) return uncommitted(committed.error());
  }
  auto head = headCommit(repo);
  if (!head) return std::unexpected(head.error());
  answer.sha = *head;
  return answer;
}

}  // namespace tovalin

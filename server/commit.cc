#include "commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <set>

#include <fmt/format.h>

#include "files.h"
#include "git.h"
#include "message.h"
#include "package_changes.h"
#include "pending.h"
#include "platform.h"
#include "record.h"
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
  auto notRegular = [&] {
    return fail(fmt::format("{} in the repository is not a regular file", rel));
  };
  if (!S_ISREG(st.st_mode)) return notRegular();
  // O_NOFOLLOW and the second look: a link put there since the lstat is
  // refused too, never followed out of the tree.
  uniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return notRegular();
    return std::unexpected(sysError("open", rel, errno));
  }
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(sysError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return notRegular();
  auto data = readAll(fd.get(), path, static_cast<size_t>(st.st_size));
  if (!data) return fail(fmt::format("{}: {}", rel, data.error().message));
  return current{true, std::move(*data), st.st_mode & 0777u};
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// The package list `text`, whose entries are `before`, as `req` leaves it:
// with "merge" the sent names join it, without they replace it (what it
// lists beyond them goes), and then the "removed" names leave it. Only the
// lines of names that come or go change: two captures that each send what
// their machine changed, one after the other, both take effect.
std::string editedList(std::string_view text,
                       const std::vector<std::string>& before,
                       const captureRequest& req) {
  std::vector<std::string> added, removed;
  // Sent names hold no line break or "#", so joined into lines they read
  // back as themselves, normalised like every list the tool reads.
  if (req.packages) added = packageEntries(joinLines(*req.packages), req.os);
  if (req.packages && !req.merge) {
    std::set_difference(before.begin(), before.end(), added.begin(),
                        added.end(), std::back_inserter(removed));
  }
  if (req.removed) {
    removed.insert(removed.end(), req.removed->begin(), req.removed->end());
  }
  return editPackageList(text, req.os, added, removed);
}

// A new file in the scratch directory holding `data` with `mode`, flushed
// so that once renamed into place a crash leaves the whole file.
result<std::string> writeScratch(const std::string& scratch,
                                 std::string_view data, unsigned mode) {
  std::string tmp = scratch + "/file-XXXXXX";
  uniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("create", tmp, errno));
  auto written = writeAll(fd.get(), data, tmp);
  int err = 0;
  if (written && ::fchmod(fd.get(), mode) != 0) err = errno;
  if (written && err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (written && err == 0) err = fd.close();
  if (!written || err != 0) {
    ::unlink(tmp.c_str());
    if (!written) return std::unexpected(written.error());
    return std::unexpected(sysError("write", tmp, err));
  }
  return tmp;
}

// A name for a new file in the scratch directory, nothing made there yet.
result<std::string> scratchName(const std::string& scratch) {
  std::string tmp = scratch + "/index-XXXXXX";
  uniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("create", tmp, errno));
  ::unlink(tmp.c_str());
  return tmp;
}

// `path` as a line of `git hash-object --stdin-paths`, which reads a line
// that begins with a double quote as a C-quoted string and drops a line's
// trailing carriage return.
std::string stdinPathLine(std::string_view path) {
  if (path.find_first_of("\n\r") == std::string_view::npos &&
      !path.starts_with('"')) {
    return std::string(path) + "\n";
  }
  std::string line = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      line += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    } else {
      line += c;
    }
  }
  return line + "\"\n";
}

// Calls `each(i)` for every i below `count`, on up to `threads` threads
// (one for each `per` items, at least the caller's own), and returns the
// first failure; after one, no further item is started.
result<> onThreads(size_t count, size_t threads, size_t per,
                   const std::function<result<>(size_t)>& each) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<error> failed;
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      if (auto ok = each(i); !ok) {
        std::lock_guard hold(mu);
        if (!failed) failed = ok.error();
        next = count;
        return;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < std::min(threads, count / per); ++i)
    helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  if (failed) return std::unexpected(*failed);
  return {};
}

std::string_view folderOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return rel.substr(0, slash == std::string_view::npos ? 0 : slash);
}

// Where each run of files of one folder begins in `files` (in order of
// their paths, so a folder's files follow each other), and files.size().
std::vector<size_t> folderStarts(const std::vector<const plannedFile*>& files) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i == 0 || folderOf(files[i]->rel) != folderOf(files[i - 1]->rel))
      starts.push_back(i);
  }
  starts.push_back(files.size());
  return starts;
}

// A private directory in which a capture's files are laid out as they will
// stand in the work tree, so that git hashes each with the attributes of its
// real path; renamed into the work tree from there once committed. Removed,
// with whatever is left in it, when it goes.
class stageDir {
 public:
  explicit stageDir(laterRemoval* later) : later_(later) {}
  stageDir(const stageDir&) = delete;
  stageDir& operator=(const stageDir&) = delete;

  result<> make(const std::string& scratch) {
    std::string tmp = scratch + "/stage-XXXXXX";
    if (::mkdtemp(tmp.data()) == nullptr)
      return std::unexpected(sysError("mkdir", tmp, errno));
    path_ = tmp;
    return {};
  }
  ~stageDir() {
    if (path_.empty()) return;
    if (later_ != nullptr) {
      later_->add(std::move(path_));
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  // Writes `data` with `mode` at `rel` below the stage, directories made on
  // the way. Not flushed: the capture syncs once for all its files.
  result<std::string> put(const std::string& rel, std::string_view data,
                          unsigned mode) {
    if (auto made = makeDirs(rel); !made) return std::unexpected(made.error());
    return write(rel, data, mode);
  }

  // put() for each of `files`, in the same order: the folders first, then
  // the files on several threads (20,000 small files took 0.5 s on one),
  // each thread a folder at a time: threads creating files in one folder
  // wait for each other on its lock.
  result<std::vector<std::string>> putAll(
      const std::vector<const plannedFile*>& files) {
    for (const plannedFile* f : files) {
      if (auto made = makeDirs(f->rel); !made)
        return std::unexpected(made.error());
    }
    std::vector<std::string> paths(files.size());
    std::vector<size_t> starts = folderStarts(files);
    auto written = onThreads(
        starts.size() - 1, 8, 4, [&](size_t folder) -> result<> {
          for (size_t i = starts[folder]; i < starts[folder + 1]; ++i) {
            auto path = write(files[i]->rel, files[i]->data, files[i]->mode);
            if (!path) return std::unexpected(path.error());
            paths[i] = std::move(*path);
          }
          return {};
        });
    if (!written) return std::unexpected(written.error());
    return paths;
  }

 private:
  // The folders on the way to `rel` below the stage, made when missing.
  result<> makeDirs(const std::string& rel) {
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      std::string dir = path_ + "/" + rel.substr(0, slash);
      if (made_.contains(dir)) continue;
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(sysError("mkdir", dir, errno));
      made_.insert(dir);
    }
    return {};
  }

  result<std::string> write(const std::string& rel, std::string_view data,
                            unsigned mode) {
    std::string file = path_ + "/" + rel;
    uniqueFd fd(::open(file.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       0600));
    if (!fd) return std::unexpected(sysError("create", file, errno));
    if (auto written = writeAll(fd.get(), data, file); !written)
      return std::unexpected(written.error());
    if (::fchmod(fd.get(), mode) != 0)
      return std::unexpected(sysError("write", file, errno));
    if (int err = fd.close(); err != 0)
      return std::unexpected(sysError("write", file, err));
    return file;
  }

  laterRemoval* later_;
  std::string path_;
  std::set<std::string> made_;  // directories there, made or found
};

// Removes the files it was given when it goes, and git's lock beside each.
struct scratchFiles {
  std::vector<std::string> paths;
  ~scratchFiles() {
    for (const auto& p : paths) {
      ::unlink(p.c_str());
      ::unlink((p + ".lock").c_str());
    }
  }
};

// The blob id of each of `files`, laid out in `stage`, written into the
// repository by git as git add would hash it. A few git processes share
// the files, each taking its part through standard input: hashing and
// compressing is the processor's work, and one process does 20,000 small
// files in 0.3 s.
result<std::vector<std::string>> hashStaged(
    const workTree& tree, const std::string& stage,
    const std::vector<const plannedFile*>& files) {
  constexpr size_t kProcesses = 6;
  constexpr size_t kLeast = 500;  // files below which one process does all
  size_t parts = std::clamp<size_t>(files.size() / kLeast, 1, kProcesses);
  std::vector<std::string> ids(files.size());
  auto hashed = onThreads(parts, parts, 1, [&](size_t part) -> result<> {
    size_t from = files.size() * part / parts;
    size_t to = files.size() * (part + 1) / parts;
    std::string paths;
    for (size_t i = from; i < to; ++i) paths += stdinPathLine(files[i]->rel);
    auto out = gitFed(stage, "",
                      {"--git-dir=" + tree.gitDir, "--work-tree=.",
                       "hash-object", "-w", "--stdin-paths"},
                      paths);
    if (!out) return std::unexpected(out.error());
    std::string_view rest = *out;
    for (size_t i = from; i < to; ++i) {
      size_t end = rest.find('\n');
      if (end == std::string_view::npos)
        return fail("git hash-object: fewer ids than files");
      ids[i] = rest.substr(0, end);
      rest.remove_prefix(end + 1);
    }
    return {};
  });
  if (!hashed) return std::unexpected(hashed.error());
  return ids;
}

// The changed files laid out in `stage` (made in the scratch directory),
// after copies of the work tree's attribute files of every folder on their
// way; returns the path of each file there, in the order of `changed`.
result<std::vector<std::string>> layOut(
    const workTree& tree, stageDir& stage,
    const std::vector<const plannedFile*>& changed) {
  if (auto made = stage.make(tree.scratch); !made)
    return std::unexpected(made.error());
  std::set<std::string> dirs{""};
  for (const plannedFile* f : changed) {
    for (size_t slash = f->rel.find('/'); slash != std::string::npos;
         slash = f->rel.find('/', slash + 1)) {
      dirs.insert(f->rel.substr(0, slash + 1));
    }
  }
  for (const auto& dir : dirs) {
    auto attributes = inspect(tree.repo, dir + ".gitattributes");
    if (!attributes || !attributes->present) continue;
    if (auto put = stage.put(dir + ".gitattributes", attributes->data, 0600);
        !put) {
      return std::unexpected(put.error());
    }
  }
  return stage.putAll(changed);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string indexMode(unsigned mode) {
  return (mode & 0100u) != 0 ? "100755" : "100644";
}

// The work tree's side of a capture once the commit exists: which paths
// were written and which directories made, so a failure can undo them.
class workTreeWrite {
 public:
  workTreeWrite(const workTree& tree) : tree_(tree) {}

  // Renames `tmp` over `f`'s place, making missing directories first. The
  // way down is opened one directory at a time without following links, so
  // a directory swapped for a link since the plan was made is refused.
  result<> place(const plannedFile& f, const std::string& tmp) {
    size_t slash = f.rel.rfind('/');
    std::string parent = f.rel.substr(0, slash == std::string::npos ? 0 : slash);
    // Files come in order of their paths, so a folder's files follow each
    // other: its descriptor serves them all, with one walk down.
    if (!parentDir_ || parent != parentRel_) {
      parentDir_.reset();
      auto dir = openParent(f.rel, true);
      if (!dir) return std::unexpected(dir.error());
      parentDir_ = std::move(*dir);
      parentRel_ = parent;
    }
    std::string base = f.rel.substr(slash + 1);
    // The file replaced stays in the stage where the system allows it,
    // removed with the stage when the capture no longer waits for it.
    bool keptOld = false;
    if (int err = renameKeepingOld(AT_FDCWD, tmp, parentDir_.get(), base,
                                   &keptOld);
        err != 0) {
      return std::unexpected(sysError("rename", tmp, err));
    }
    written_.push_back(&f);
    return {};
  }

  // Puts every written path back as it was and removes the directories
  // made, by the same walk that never follows a link. Returns what could
  // not be put back, for the error.
  std::string undo() {
    parentDir_.reset();
    std::string left;
    for (const plannedFile* f : written_) {
      std::string base = f->rel.substr(f->rel.rfind('/') + 1);
      auto dir = openParent(f->rel, false);
      bool ok = false;
      if (!dir) {
        // A directory on the way is no longer one: nothing is written there.
      } else if (!f->present) {
        ok = ::unlinkat(dir->get(), base.c_str(), 0) == 0;
      } else if (auto tmp = writeScratch(tree_.scratch, f->before, f->mode)) {
        ok = ::renameat(AT_FDCWD, tmp->c_str(), dir->get(), base.c_str()) == 0;
        if (!ok) ::unlink(tmp->c_str());
      }
      if (!ok) left += (left.empty() ? "" : ", ") + f->rel;
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (auto dir = openParent(*it, false)) {
        std::string base = it->substr(it->rfind('/') + 1);
        ::unlinkat(dir->get(), base.c_str(), AT_REMOVEDIR);
      }
    }
    written_.clear();
    made_.clear();
    return left;
  }

 private:
  // The directory that holds `rel`, opened from the top of the work tree
  // one element at a time without following links; with `make`, missing
  // directories are made on the way and noted for undo.
  result<uniqueFd> openParent(const std::string& rel, bool make) {
    uniqueFd dir(::open(tree_.repo.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(sysError("open", tree_.repo, errno));
    size_t start = 0;
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         start = slash + 1, slash = rel.find('/', start)) {
      std::string name = rel.substr(start, slash - start);
      std::string shown = rel.substr(0, slash);
      if (make) {
        if (::mkdirat(dir.get(), name.c_str(), 0755) == 0) {
          made_.push_back(shown);
        } else if (errno != EEXIST) {
          return std::unexpected(sysError("mkdir", shown, errno));
        }
      }
      int next = ::openat(dir.get(), name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
          return fail(
              fmt::format("{} in the repository is not a directory", shown));
        }
        return std::unexpected(sysError("open", shown, errno));
      }
      dir.reset(next);
    }
    return dir;
  }

  const workTree& tree_;
  std::vector<const plannedFile*> written_;
  std::vector<std::string> made_;
  std::string parentRel_;  // the folder `parentDir_` is open on
  uniqueFd parentDir_;
};

}  // namespace

laterRemoval::~laterRemoval() {
  {
    std::lock_guard hold(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void laterRemoval::add(std::string dir) {
  {
    std::lock_guard hold(mu_);
    queue_.push_back(std::move(dir));
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

void laterRemoval::run() {
  std::unique_lock hold(mu_);
  for (;;) {
    wake_.wait(hold, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::string dir = std::move(queue_.front());
    queue_.pop_front();
    hold.unlock();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    hold.lock();
  }
}

result<workTree> openWorkTree(const std::string& repo,
                              const std::string& branch) {
  auto gitDir = git(repo, {"rev-parse", "--absolute-git-dir"});
  if (!gitDir) return std::unexpected(gitDir.error());
  workTree tree{repo, trimmed(*gitDir), "", branch, ""};
  tree.scratch = tree.gitDir + "/tovalin-server";
  auto finished = finishPending(tree);
  if (!finished) {
    return fail(fmt::format(
        "cannot finish writing an interrupted capture into the work tree: {}",
        finished.error().message));
  }
  tree.finished = *finished;
  // Whatever else is there is a killed run's: it was never committed, and
  // the client that sent it saw the capture fail.
  std::error_code ec;
  std::filesystem::remove_all(tree.scratch, ec);
  if (ec) {
    return fail(fmt::format("remove {}: {}", tree.scratch, ec.message()));
  }
  if (::mkdir(tree.scratch.c_str(), 0700) != 0)
    return std::unexpected(sysError("mkdir", tree.scratch, errno));
  return tree;
}

result<capturePlan> planCapture(const std::string& repo,
                                const captureRequest& req) {
  capturePlan plan;
  plan.os = req.os;
  std::string listRel = packagesPath(req.os);
  auto list = inspect(repo, listRel);
  if (!list) return std::unexpected(list.error());
  auto before = packageEntries(list->data, req.os);
  plan.count = static_cast<int64_t>(before.size());
  if (req.packages || req.removed) {
    std::string text = editedList(list->data, before, req);
    bool changed =
        text != list->data || (!list->present && req.packages.has_value());
    plan.count = static_cast<int64_t>(packageEntries(text, req.os).size());
    plan.files.push_back({listRel, std::move(text), list->mode, changed,
                          list->present, list->data});
  }
  // Each file looked at on several threads (20,000 took 0.2 s on one); the
  // failure reported is that of the first path in order, as on one.
  std::vector<const std::pair<const std::string, std::string>*> sent;
  for (const auto& entry : req.dotfiles) sent.push_back(&entry);
  size_t first = plan.files.size();
  plan.files.resize(first + sent.size());
  std::vector<std::optional<error>> failed(sent.size());
  auto looked = onThreads(sent.size(), 8, 256, [&](size_t i) -> result<> {
    std::string rel = "dotfiles/" + sent[i]->first;
    const std::string& data = sent[i]->second;
    auto now = inspect(repo, rel);
    if (!now) {
      failed[i] = now.error();
      return {};
    }
    bool changed = !now->present || now->data != data;
    plan.files[first + i] = {std::move(rel), data,         now->mode,
                             changed,        now->present, std::move(now->data)};
    return {};
  });
  if (!looked) return std::unexpected(looked.error());
  for (auto& why : failed) {
    if (why) return std::unexpected(std::move(*why));
  }
  return plan;
}

result<> checkBase(const capturePlan& plan, const captureRequest& req) {
  if (req.bases.empty()) return {};
  constexpr size_t kNamed = 20;
  // Digested on several threads: 20,000 files took 30 ms on one.
  std::vector<char> hasMoved(plan.files.size(), 0);
  auto digested =
      onThreads(plan.files.size(), 8, 256, [&](size_t i) -> result<> {
        const plannedFile& f = plan.files[i];
        // Both sides holding the same content lose nothing to each other.
        if (!f.changed || !f.rel.starts_with("dotfiles/")) return {};
        auto base = req.bases.find(f.rel.substr(9));
        if (base == req.bases.end()) return {};
        std::string now = f.present ? hexDigest(contentDigest(f.before)) : "";
        hasMoved[i] = now != base->second;
        return {};
      });
  if (!digested) return std::unexpected(digested.error());
  std::vector<std::string> moved;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const plannedFile& f = plan.files[i];
    if (hasMoved[i]) moved.push_back(f.rel + (f.present ? "" : " (now removed)"));
  }
  if (moved.empty()) return {};
  std::string names;
  for (size_t i = 0; i < moved.size() && i < kNamed; ++i)
    names += (i == 0 ? "" : ", ") + moved[i];
  if (moved.size() > kNamed)
    names += fmt::format(" and {} more", moved.size() - kNamed);
  if (moved.size() == 1) {
    return fail(fmt::format(
        "{} changed in the repo after this machine compared it", names));
  }
  return fail(fmt::format(
      "{} dotfiles changed in the repo after this machine compared them: {}",
      moved.size(), names));
}

result<> checkUntouched(const workTree& tree, const capturePlan& plan) {
  if (auto op = operationInProgress(tree.gitDir); !op.empty()) {
    return fail(fmt::format(
        "{} is in progress in the work tree; finish or abort it first", op));
  }
  if (plan.files.empty()) return {};
  // One look at the folders the plan writes into (whatever the number of
  // files, so no list of paths can outgrow a command line), sorted out here.
  // No optional locks: looking must not take the index lock from the owner.
  std::set<std::string> tops;
  for (const auto& f : plan.files) tops.insert(f.rel.substr(0, f.rel.find('/')));
  std::vector<std::string> args{"--no-optional-locks", "status",
                                "--porcelain=v1",      "-z",
                                "--no-renames",        "--untracked-files=all",
                                "--ignored=matching",  "--"};
  args.insert(args.end(), tops.begin(), tops.end());
  auto status = git(tree.repo, args);
  if (!status) return std::unexpected(status.error());
  std::set<std::string_view> planned;
  for (const auto& f : plan.files) planned.insert(f.rel);
  std::string_view rest = *status;
  while (rest.size() > 3) {
    size_t nul = rest.find('\0');
    std::string_view path = rest.substr(3, nul == std::string_view::npos
                                               ? std::string_view::npos
                                               : nul - 3);
    rest = nul == std::string_view::npos ? std::string_view()
                                         : rest.substr(nul + 1);
    // An ignored folder shows whole ("dotfiles/dot-cache/"): it holds
    // every planned path below it.
    auto hit = path.ends_with('/') ? planned.lower_bound(path)
                                   : planned.find(path);
    if (hit == planned.end() || !hit->starts_with(path)) continue;
    return fail(fmt::format(
        "{} has uncommitted changes in the work tree; commit or undo them "
        "first",
        *hit));
  }
  return {};
}

result<> checkTrackable(const workTree& tree, const capturePlan& plan) {
  if (plan.files.empty()) return {};
  // Standard input is empty: the id of the empty blob, in the repository's
  // own hash.
  auto empty = git(tree.repo, {"hash-object", "--stdin"});
  if (!empty) return std::unexpected(empty.error());
  auto index = scratchName(tree.scratch);
  if (!index) return std::unexpected(index.error());
  scratchFiles cleanup{{*index}};
  std::string entries;
  for (const auto& f : plan.files)
    entries += "100644 " + trimmed(*empty) + "\t" + f.rel + '\0';
  auto added =
      gitFed(tree.repo, *index, {"update-index", "-z", "--index-info"}, entries);
  if (!added) return std::unexpected(added.error());
  // git skips, with a word on its standard error, a path it would never
  // track: whatever the index lacks now is one of those.
  auto held = gitWithIndex(tree.repo, *index, {"ls-files", "-z"});
  if (!held) return std::unexpected(held.error());
  std::set<std::string_view> tracked;
  for (std::string_view rest = *held; !rest.empty();) {
    size_t nul = rest.find('\0');
    tracked.insert(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view()
                                         : rest.substr(nul + 1);
  }
  for (const auto& f : plan.files) {
    if (!tracked.contains(f.rel)) {
      return fail(fmt::format("Invalid path '{}': git cannot track that path",
                              f.rel));
    }
  }
  return {};
}

writeChecks checkTrackableAndUntouched(const workTree& tree,
                                       const capturePlan& plan) {
  writeChecks checks;
  std::jthread tracking([&] { checks.trackable = checkTrackable(tree, plan); });
  checks.untouched = checkUntouched(tree, plan);
  tracking.join();
  return checks;
}

namespace {

// applyCapture, asking `checksPassed` before its first write outside the
// scratch directory (the objects that hash-object writes).
result<captureAnswer> commitCapture(const workTree& tree,
                                    const capturePlan& plan,
                                    const std::string& login,
                                    laterRemoval* later,
                                    const std::function<bool()>& checksPassed) {
  captureAnswer answer{plan.count, 0, "", plan.os};
  auto head = headCommit(tree.repo);
  if (!head) return std::unexpected(head.error());
  answer.sha = *head;
  std::vector<const plannedFile*> changed;
  for (const auto& f : plan.files) {
    if (f.changed) changed.push_back(&f);
  }
  if (changed.empty()) return answer;

  // Staged in an index of our own, started from HEAD: the owner's index
  // and whatever it holds stay out of the commit.
  scratchFiles cleanup;
  auto index = scratchName(tree.scratch);
  if (!index) return std::unexpected(index.error());
  cleanup.paths.push_back(*index);
  // git reads HEAD's tree into it while the files are laid out and
  // hashed, which need nothing of it: the two took about as long.
  // HEAD's tree id, which tells whether the capture changes anything, is
  // asked for on the way.
  result<std::string> staged;
  result<std::string> headTree;
  std::jthread reading([&] {
    staged = gitWithIndex(
        tree.repo, *index,
        head->empty() ? std::vector<std::string>{"read-tree", "--empty"}
                      : std::vector<std::string>{"read-tree", *head});
    if (staged && !head->empty())
      headTree = git(tree.repo, {"rev-parse", *head + "^{tree}"});
  });
  // Laid out as in the work tree, beside copies of the work tree's
  // attribute files on the way, and hashed by one git process as git add
  // would hash each file at its own path (line endings, clean filters).
  stageDir stage(later);
  auto laidOut = layOut(tree, stage, changed);
  if (laidOut && !checksPassed()) return fail("refused before writing");
  result<std::vector<std::string>> blobs;
  if (laidOut) blobs = hashStaged(tree, stage.path(), changed);
  reading.join();
  if (!staged) return std::unexpected(staged.error());
  if (!headTree) return std::unexpected(headTree.error());
  if (!laidOut) return std::unexpected(laidOut.error());
  if (!blobs) return std::unexpected(blobs.error());
  std::vector<std::string> temps = std::move(*laidOut);
  // Nearly all that the sync before the branch moves waits for is written
  // now (the files and their objects): it starts here, while git makes the
  // commit, and that sync finds little left.
  result<> earlySynced;
  std::jthread early([&] { earlySynced = syncWritten(tree.repo, temps, {}); });
  std::string entries;
  for (size_t i = 0; i < changed.size(); ++i) {
    entries += fmt::format("{} {}\t{}", indexMode(changed[i]->mode),
                           (*blobs)[i], changed[i]->rel);
    entries += '\0';
  }
  if (auto added = gitFed(tree.repo, *index,
                          {"update-index", "--add", "-z", "--index-info"},
                          entries);
      !added) {
    return std::unexpected(added.error());
  }
  // Every object it names is there: HEAD's, or written by hash-object just
  // now. Without the flag git looks each one up again, 20,000 lookups that
  // took longer than the rest of write-tree.
  auto newTree = gitWithIndex(tree.repo, *index, {"write-tree", "--missing-ok"});
  if (!newTree) return std::unexpected(newTree.error());
  if (!head->empty() && trimmed(*headTree) == trimmed(*newTree)) return answer;

  for (const plannedFile* f : changed)
    answer.dotfiles += f->rel.starts_with("dotfiles/") ? 1 : 0;
  std::string message = captureMessage(plan);
  // Our own name and no signing: the commit must not depend on a git
  // configuration or an agent the server may not have.
  std::vector<std::string> commitArgs{
      "-c",          "user.name=" + login,
      "-c",          "user.email=" + login + "@localhost",
      "-c",          "commit.gpgsign=false",
      "commit-tree", trimmed(*newTree)};
  if (!head->empty()) {
    commitArgs.push_back("-p");
    commitArgs.push_back(*head);
  }
  // The message through standard input: its list of dotfiles can be far
  // longer than a command line may be.
  if (!message.ends_with('\n')) message += '\n';
  auto commit = gitFed(tree.repo, "", commitArgs, message);
  if (!commit) return std::unexpected(commit.error());
  std::string sha = trimmed(*commit);
  std::string ref = "refs/heads/" + tree.branch;
  // The objects of the commit (and the staged files, on a system without
  // one sync for all) reach the disk before the branch may name it.
  early.join();
  if (!earlySynced) return std::unexpected(earlySynced.error());
  if (auto last = syncWritten(tree.repo, {}, {}); !last)
    return std::unexpected(last.error());
  // Kept until the work tree holds the commit: a kill in between is
  // finished at the next start.
  if (auto noted = notePending(tree, *head, sha, ref); !noted)
    return std::unexpected(noted.error());
  // The old value is checked: a branch moved meanwhile is never overwritten.
  if (auto moved = git(
          tree.repo,
          {"update-ref", "-m",
           "tovalin-server: " + message.substr(0, message.find('\n')), ref,
           sha, *head});
      !moved) {
    return std::unexpected(moved.error());
  }

  workTreeWrite written(tree);
  auto undo = [&](const error& why) {
    std::string left = written.undo();
    auto back = head->empty() ? git(tree.repo, {"update-ref", "-d", ref, sha})
                              : git(tree.repo, {"update-ref", ref, *head, sha});
    std::string note;
    if (back) clearPending(tree);
    if (!back)
      note +=
          "; the branch still names " + sha + " (" + back.error().message + ")";
    if (!left.empty()) note += "; not put back: " + left;
    return fail(why.message + note);
  };
  for (size_t i = 0; i < changed.size(); ++i) {
    if (auto placed = written.place(*changed[i], temps[i]); !placed)
      return undo(placed.error());
  }
  // The note goes only once the files and their names are on the disk:
  // until then a crash leaves it, and the next start writes them again.
  // The folders are flushed while git writes the owner's index, which
  // neither waits for nor changes them.
  std::set<std::string> folders;
  for (const plannedFile* f : changed)
    folders.insert(tree.repo + "/" + std::string(folderOf(f->rel)));
  result<> synced;
  std::jthread syncing([&] {
    synced = syncWritten(
        tree.repo, {}, std::vector<std::string>(folders.begin(), folders.end()));
  });
  // The owner's index learns the new files, so git status shows the work
  // tree clean: their ids as committed, then their stat data from a
  // refresh, which hashes each file to compare but writes nothing more
  // (update-index --add would write each object again, or touch it). Two
  // processes: update-index takes --index-info only as its last option.
  auto recorded =
      gitFed(tree.repo, "", {"update-index", "-z", "--index-info"}, entries);
  if (recorded) recorded = git(tree.repo, {"update-index", "-q", "--refresh"});
  syncing.join();
  if (!recorded) return undo(recorded.error());
  if (!synced) return undo(synced.error());

  clearPending(tree);
  // The capture is committed, on the branch and in the work tree: what must
  // follow every capture goes here.
  answer.sha = sha;
  return answer;
}

}  // namespace

result<captureAnswer> applyCapture(const workTree& tree,
                                   const capturePlan& plan,
                                   const std::string& login,
                                   laterRemoval* later, writeChecks* checks) {
  if (checks == nullptr)
    return commitCapture(tree, plan, login, later, [] { return true; });
  // Checked while HEAD's tree is read and the files are laid out, which
  // write nothing outside the scratch directory; a capture refused there
  // leaves only its stage, removed as any other.
  std::jthread checking(
      [&] { *checks = checkTrackableAndUntouched(tree, plan); });
  auto passed = [&] {
    if (checking.joinable()) checking.join();
    return checks->trackable && checks->untouched;
  };
  auto answer = commitCapture(tree, plan, login, later, passed);
  if (checking.joinable()) checking.join();
  return answer;
}

}  // namespace tovalin

#include "commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "files.h"
#include "git.h"
#include "message.h"
#include "pending.h"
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

  // Renames `tmp` over `f`'s place, making missing directories first.
  result<> place(const plannedFile& f, const std::string& tmp) {
    std::string path = tree_.repo + "/" + f.rel;
    for (size_t slash = f.rel.find('/'); slash != std::string::npos;
         slash = f.rel.find('/', slash + 1)) {
      std::string dir = tree_.repo + "/" + f.rel.substr(0, slash);
      if (::mkdir(dir.c_str(), 0755) == 0) {
        made_.push_back(dir);
      } else if (errno != EEXIST) {
        return std::unexpected(sysError("mkdir", dir, errno));
      }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      return std::unexpected(sysError("rename", tmp, errno));
    written_.push_back(&f);
    return {};
  }

  // Puts every written path back as it was and removes the directories
  // made. Returns what could not be put back, for the error.
  std::string undo() {
    std::string left;
    for (const plannedFile* f : written_) {
      std::string path = tree_.repo + "/" + f->rel;
      bool ok = false;
      if (!f->present) {
        ok = ::unlink(path.c_str()) == 0;
      } else if (auto tmp = writeScratch(tree_.scratch, f->before, f->mode)) {
        ok = ::rename(tmp->c_str(), path.c_str()) == 0;
        if (!ok) ::unlink(tmp->c_str());
      }
      if (!ok) left += (left.empty() ? "" : ", ") + f->rel;
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      ::rmdir(it->c_str());
    written_.clear();
    made_.clear();
    return left;
  }

 private:
  const workTree& tree_;
  std::vector<const plannedFile*> written_;
  std::vector<std::string> made_;
};

}  // namespace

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
  if (req.packages) {
    // Sent names hold no line break or "#", so joined into lines they read
    // back as themselves, normalised like every list the tool reads.
    std::string sent = joinLines(*req.packages);
    auto after =
        packageEntries(req.merge ? list->data + "\n" + sent : sent, req.os);
    bool changed = !list->present || after != before;
    plan.count = static_cast<int64_t>(after.size());
    plan.files.push_back({listRel, changed ? joinLines(after) : list->data,
                          list->mode, changed, list->present, list->data});
  }
  for (const auto& [path, data] : req.dotfiles) {
    std::string rel = "dotfiles/" + path;
    auto now = inspect(repo, rel);
    if (!now) return std::unexpected(now.error());
    bool changed = !now->present || now->data != data;
    plan.files.push_back(
        {rel, data, now->mode, changed, now->present, std::move(now->data)});
  }
  return plan;
}

result<> checkUntouched(const workTree& tree, const capturePlan& plan) {
  if (auto op = operationInProgress(tree.gitDir); !op.empty()) {
    return fail(fmt::format(
        "{} is in progress in the work tree; finish or abort it first", op));
  }
  if (plan.files.empty()) return {};
  // No optional locks: looking must not take the index lock from the owner.
  std::vector<std::string> args{"--no-optional-locks", "status",
                                "--porcelain=v1",      "-z",
                                "--no-renames",        "--untracked-files=all",
                                "--ignored=matching",  "--"};
  for (const auto& f : plan.files) args.push_back(f.rel);
  auto status = git(tree.repo, args);
  if (!status) return std::unexpected(status.error());
  if (status->size() > 3) {
    std::string path = status->substr(3, status->find('\0') - 3);
    return fail(fmt::format(
        "{} has uncommitted changes in the work tree; commit or undo them "
        "first",
        path));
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
  std::vector<std::string> args{"update-index", "--add"};
  for (const auto& f : plan.files) {
    args.push_back("--cacheinfo");
    args.push_back("100644," + trimmed(*empty) + "," + f.rel);
  }
  auto added = gitWithIndex(tree.repo, *index, args);
  if (!added) {
    std::string why = added.error().message;
    if (why.starts_with("git update-index: "))
      why = why.substr(std::string_view("git update-index: ").size());
    return fail(fmt::format("{}: git cannot track that path", why));
  }
  return {};
}

result<captureAnswer> applyCapture(const workTree& tree,
                                   const capturePlan& plan,
                                   const std::string& login) {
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
  auto staged = gitWithIndex(
      tree.repo, *index,
      head->empty() ? std::vector<std::string>{"read-tree", "--empty"}
                    : std::vector<std::string>{"read-tree", *head});
  if (!staged) return std::unexpected(staged.error());
  std::vector<std::string> temps;
  std::vector<std::string> update{"update-index", "--add"};
  for (const plannedFile* f : changed) {
    auto tmp = writeScratch(tree.scratch, f->data, f->mode);
    if (!tmp) return std::unexpected(tmp.error());
    cleanup.paths.push_back(*tmp);
    temps.push_back(*tmp);
    // --path: the blob is what git add would make of the file there, with
    // the repository's attributes (line endings, clean filters).
    auto blob =
        git(tree.repo, {"hash-object", "-w", "--path=" + f->rel, "--", *tmp});
    if (!blob) return std::unexpected(blob.error());
    update.push_back("--cacheinfo");
    update.push_back(indexMode(f->mode) + "," + trimmed(*blob) + "," + f->rel);
  }
  if (auto added = gitWithIndex(tree.repo, *index, update); !added)
    return std::unexpected(added.error());
  auto newTree = gitWithIndex(tree.repo, *index, {"write-tree"});
  if (!newTree) return std::unexpected(newTree.error());
  if (!head->empty()) {
    auto headTree = git(tree.repo, {"rev-parse", *head + "^{tree}"});
    if (!headTree) return std::unexpected(headTree.error());
    if (trimmed(*headTree) == trimmed(*newTree)) return answer;
  }

  for (const plannedFile* f : changed)
    answer.dotfiles += f->rel.starts_with("dotfiles/") ? 1 : 0;
  std::string message = captureMessage(plan);
  // Our own name and no signing: the commit must not depend on a git
  // configuration or an agent the server may not have.
  std::vector<std::string> commitArgs{
      "-c",          "user.name=" + login,
      "-c",          "user.email=" + login + "@localhost",
      "-c",          "commit.gpgsign=false",
      "commit-tree", trimmed(*newTree),
      "-m",          message};
  if (!head->empty()) {
    commitArgs.push_back("-p");
    commitArgs.push_back(*head);
  }
  auto commit = git(tree.repo, commitArgs);
  if (!commit) return std::unexpected(commit.error());
  std::string sha = trimmed(*commit);
  std::string ref = "refs/heads/" + tree.branch;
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
  // The owner's index learns the new files with their stat data, so git
  // status shows the work tree clean.
  std::vector<std::string> record{"update-index", "--add", "--"};
  for (const plannedFile* f : changed) record.push_back(f->rel);
  if (auto recorded = git(tree.repo, record); !recorded)
    return undo(recorded.error());

  clearPending(tree);
  // The capture is committed, on the branch and in the work tree: what must
  // follow every capture goes here.
  answer.sha = sha;
  return answer;
}

}  // namespace tovalin

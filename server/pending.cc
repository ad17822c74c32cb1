/*
 * Keeps a note of three lines (old head, new commit, branch) so that a branch move cut short can
 * be completed later. notePending has to succeed before the branch moves; clearPending drops the
 * note. finishPending acts only if the branch now names the noted commit, and then checks out just
 * the paths that commit changed.
 */
#include "pending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "files.h"
#include "git.h"

namespace tovalin {
namespace {

std::string notePath(const workTree& tree) { return tree.scratch + "/pending"; }

// Cuts the first line off text and leaves the rest there. Without a newline it takes everything,
// so a line missing from the note comes out empty.
std::string firstLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  text =
      end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

}  // namespace

result<> notePending(const workTree& tree, const std::string& head,
                     const std::string& commit, const std::string& ref) {
  // Written beside the note, so the rename stays in one file system and replaces the old note in
  // one step.
  std::string tmp = notePath(tree) + ".new";
  uniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(sysError("create", tmp, errno));
  if (auto written =
          writeAll(fd.get(), head + "\n" + commit + "\n" + ref + "\n", tmp);
      !written) {
    return std::unexpected(written.error());
  }
  // The contents must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0)
    return std::unexpected(sysError("write", tmp, errno));
  if (int err = fd.close(); err != 0)
    return std::unexpected(sysError("write", tmp, err));
  if (::rename(tmp.c_str(), notePath(tree).c_str()) != 0)
    return std::unexpected(sysError("rename", tmp, errno));
  // Its name too is on the disk before the branch moves.
  uniqueFd dir(::open(tree.scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0)
    return std::unexpected(sysError("write", tree.scratch, errno));
  return {};
}

void clearPending(const workTree& tree) { ::unlink(notePath(tree).c_str()); }

result<std::string> finishPending(const workTree& tree) {
  auto text = readFile(notePath(tree));
  if (!text) return std::string();  // no note: nothing was under way
  std::string_view rest = *text;
  std::string head = firstLine(rest);
  std::string commit = firstLine(rest);
  std::string ref = firstLine(rest);
  // Only head may be empty: the branch had no commit then.
  if (commit.empty() || ref.empty()) return std::string();
  auto tip = git(tree.repo, {"rev-parse", "-q", "--verify", ref});
  std::string at = tip ? std::string(*tip) : std::string();
  while (!at.empty() && at.back() == '\n') at.pop_back();
  // A branch that is gone leaves at empty, which never equals commit.
  if (at != commit) return std::string();
  // Without a head there is nothing to compare with, so every path in the commit counts. NUL
  // separators keep unusual names unquoted.
  auto changed =
      head.empty()
          ? git(tree.repo, {"ls-tree", "-r", "-z", "--name-only", commit})
          : git(tree.repo, {"diff-tree", "-r", "-z", "--no-renames",
                            "--name-only", head, commit});
  if (!changed) return std::unexpected(changed.error());
  // The names go through standard input: a capture of many thousand files
  // would not fit on a command line.
  std::string_view names = *changed;
  if (names.find_first_not_of('\0') == std::string_view::npos) return commit;
  if (auto out = gitFed(tree.repo, "",
                        {"checkout", commit, "--pathspec-from-file=-",
                         "--pathspec-file-nul"},
                        names);
      !out) {
    return std::unexpected(out.error());
  }
  return commit;
}

}  // namespace tovalin

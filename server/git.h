// Running git on the served work tree: always the git program with an
// argument list, never a shell, with lists of paths through standard input,
// and never with the system's or the owner's git configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tovalin {

// Runs `git -C repo --literal-pathspecs args...` and returns its standard
// output. Pathspecs are literal so a file named "*" or ":x" means itself.
// Fails with "git <command>: " and git's own first line on standard error
// ("fatal: " dropped), or how it ended when it said nothing.
result<std::string> git(const std::string& repo,
                        const std::vector<std::string>& args);

// git as above with GIT_INDEX_FILE set to `index` (an absolute path), so
// staging never touches the owner's index.
result<std::string> gitWithIndex(const std::string& repo,
                                 const std::string& index,
                                 const std::vector<std::string>& args);

// git as above with `input` on its standard input, and GIT_INDEX_FILE set
// to `index` unless that is empty: lists of any length go to git this way,
// never on a command line the system caps.
result<std::string> gitFed(const std::string& repo, const std::string& index,
                           const std::vector<std::string>& args,
                           std::string_view input);

// The operation that `gitDir` shows under way and that a commit would
// break into: "a merge", "a rebase", "a cherry-pick" or "a revert"; empty
// when there is none.
std::string operationInProgress(const std::string& gitDir);

// The branch checked out in the work tree at `repo`. Fails with
// "<repo> is not a git work tree: ..." or "<repo> has a detached HEAD".
result<std::string> currentBranch(const std::string& repo);

// The full id of the commit HEAD names; empty on a branch with no commit yet.
result<std::string> headCommit(const std::string& repo);

}  // namespace tovalin

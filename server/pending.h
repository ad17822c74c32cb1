// The note a capture keeps while its commit is on the branch but not yet
// in the work tree, so a run killed in between is finished at the next start.
#pragma once

#include <string>

#include "commit.h"
#include "error.h"

namespace tovalin {

// Records in the scratch directory of `tree` that the branch `ref` is about
// to move from `head` (empty: it has no commit yet) to `commit`. Written
// whole or not at all.
result<> notePending(const workTree& tree, const std::string& head,
                     const std::string& commit, const std::string& ref);

// Drops the note: the capture is whole, or undone.
void clearPending(const workTree& tree);

// When a note is there and its branch names its commit, writes the paths
// that commit changed from the commit into the work tree and the owner's
// index, and returns the commit; otherwise returns "" (a branch that never
// moved leaves nothing to finish). The note stays for openWorkTree to
// remove with the rest. Fails when git cannot read or write them.
result<std::string> finishPending(const workTree& tree);

}  // namespace tovalin

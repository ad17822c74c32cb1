// The apply command: set this machine up from the bound repository.
#pragma once

#include <string>
#include <vector>

#include "client.h"
#include "error.h"

namespace tovalin {

struct applyFlags {
  std::string os;  // empty: detect
  bool dryRun = false;
  bool prune = false;
  bool skipPackages = false;
  bool skipDotfiles = false;
  bool skipSetup = false;
};

// The flags of `tovalin apply`. Fails with "unknown flag %q" at the first
// argument that is no flag, "--os needs a value", or, once all are read, the
// target system's "--os must be ..." for a bad non-empty --os.
result<applyFlags> parseApplyFlags(const std::vector<std::string>& args);

// Runs `tovalin apply` with the arguments after the command word: packages,
// dotfiles, setup script and prune report, in that order. A dotfile that
// lands on the tool's own files (ownFiles) is neither placed nor recorded,
// only named in the step line "dotfiles: not placing X — it is tovalin's
// own".
result<> cmdApply(const client& c, const std::vector<std::string>& args);

}  // namespace tovalin

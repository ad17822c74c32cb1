// `tovalin restore`: undoes an apply from the backup history, putting back
// what it replaced and removing what it created, wherever the file still
// holds what that apply placed.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace tovalin {

// The flags of restore.
struct restoreFlags {
  std::string run;  // the run to undo; empty for the last apply
  bool list = false;
  bool dryRun = false;
  bool force = false;
};

// Reads `args`, the arguments after the word restore. Fails with "unknown
// flag %q", "--run needs a value" or, for --list with --run, --force or
// --dry-run, "--list cannot be combined with %s".
result<restoreFlags> parseRestoreFlags(const std::vector<std::string>& args);

// Runs restore: with --list, prints the runs and what each changed;
// otherwise undoes one run, printing a step line for each file. The last
// apply, once undone whole, is only said to be restored already (without
// --run or --force). Fails when
// there is no such run, and when any file could not be restored (after
// trying them all). The record of what apply placed then says what is on
// disk.
result<> cmdRestore(const std::vector<std::string>& args);

}  // namespace tovalin

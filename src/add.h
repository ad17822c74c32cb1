// The add command: start tracking files of the home directory, sent to the
// repository as a capture of those dotfiles alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "error.h"

namespace tovalin {

// The repository path (below "dotfiles/") that dotDest maps to `path`, a
// clean absolute path below the clean `home`: a first element ".x" becomes
// "dot-x". Fails, naming where the path would be placed instead, when
// dotDest does not lead back to `path` (a first element "dot-x" would become
// ".x"). Never touches the disk.
result<std::string> repoPathFor(std::string_view home, std::string_view path);

// Runs `tovalin add [flags] PATH...`: each PATH must be a regular file below
// the home directory, links followed, none of the tool's own, at most
// 32 MiB, its name valid UTF-8 and one the repository can keep, and not yet
// tracked; none may hold a secret unless --allow-secret names it. Every
// refusal is named in a step line, and then nothing is sent. The service
// commits them with the package list left alone, and the apply record,
// when this machine has one, counts them as applied.
result<> cmdAdd(const client& c, const std::vector<std::string>& args);

}  // namespace tovalin

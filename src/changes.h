// Which tracked dotfiles differ on this machine from the repository's copy.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "error.h"
#include "payload.h"

namespace tovalin {

// Repository path below "dotfiles/" -> the whole contents of the local copy.
using changedDotfiles = std::map<std::string, std::string>;

// Downloads the payload of `os`, reads it and compares its dotfiles with the
// home directory: the tracked dotfiles whose local copy (where apply places
// them) exists, can be read and differs byte for byte. A copy that cannot be
// read, and a path that would leave the home directory, count as unchanged.
// Prints the step line "dotfiles: N changed of M tracked" when any dotfile is
// tracked. Fails, printing nothing, when the download or the payload
// fails or HOME is unset or empty ("$HOME is not defined").
result<changedDotfiles> captureDotfiles(const client& c, std::string_view os);

// The same comparison for payload files already read (names still with
// "dotfiles/"; every other name is ignored), with the same step line.
changedDotfiles diffDotfiles(std::vector<payloadFile> files, std::string_view home);

}  // namespace tovalin

// The server's bearer token: made once from the system's random source, kept
// in a file that only its owner can read, and checked on every /cli/ request
// in time that does not depend on how much of a guess was right.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace tovalin {

// $XDG_STATE_HOME/tovalin-server/token when that variable holds an absolute
// path, else $HOME/.local/state/tovalin-server/token; empty when neither is
// usable. Never looks at the disk.
std::string defaultTokenFile();

// A fresh token: 32 bytes from the system's secure random source, as 64
// lower-case hex digits.
result<std::string> newToken();

struct serverToken {
  std::string value;
  bool created = false;  // true: this start made the file
  std::string note;      // what was done to the file's mode, if anything
};

// The token kept at `path`, surrounding white space removed. When nothing is
// there, makes a new one and writes it to a new file with mode 0600 (missing
// directories made with 0700). A file there with another mode is changed to
// 0600, and `note` says so. Fails when the file is not a regular file,
// belongs to another user, cannot be read, written or changed to 0600, or
// holds fewer than 32 characters.
result<serverToken> loadOrCreateToken(const std::string& path);

// True when the Authorization header value `header` is "Bearer " (the scheme
// in any letter case) followed by exactly `token`. Compares every byte of
// `token` whatever the header holds.
bool bearerMatches(std::string_view header, std::string_view token);

}  // namespace tovalin

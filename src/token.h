// The token file: the user's bearer token kept between runs in
// ~/.config/tovalin/token, readable by the user alone, and beside it the
// base URL of the service that accepted it.
#pragma once

#include <string>

#include "error.h"

namespace tovalin {

// $HOME/.config/tovalin/token, cleaned; empty when HOME is unset or empty.
// Never looks at the disk.
std::string tokenPath();

// The token file's contents without surrounding white space; empty on any
// failure (no home, no file, not a regular file, no permission).
std::string loadToken();

// Writes exactly `token` to the token file, creating missing directories with
// 0700 and the file with 0600. An existing file is rewritten in place and
// tightened to 0600 first: it holds a password in all but name. Fails with
// "cannot resolve home directory" without a home, else with the system's error.
result<> saveToken(const std::string& token);

// $HOME/.config/tovalin/url, cleaned: where login keeps the base URL the
// token belongs to. Empty when HOME is unset or empty. Never looks at the disk.
std::string savedURLPath();

// The saved base URL without surrounding white space; empty on any failure,
// as loadToken.
std::string loadSavedURL();

// Replaces the saved base URL with `url` as a whole (written beside it, then
// renamed), 0600, creating missing directories with 0700. Fails as saveToken.
result<> saveURL(const std::string& url);

}  // namespace tovalin

// The one connection of a run to the service: its base URL and the user's
// bearer token.
#pragma once

#include <string>

namespace tovalin {

struct client {
  std::string base;   // the service's base URL, no trailing slash
  std::string token;  // the bearer token; empty when not logged in
};

}  // namespace tovalin

// The server's command line: which work tree it serves, where it listens,
// where its token lives and which login it reports.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace tovalin {

inline constexpr int kDefaultPort = 8765;

struct serverOptions {
  std::string repo = ".";  // the git work tree served
  std::string branch;      // empty: the branch checked out at start
  std::string listen = "127.0.0.1";
  int port = kDefaultPort;      // 0: the system picks a free one
  std::string tokenFile;        // empty: defaultTokenFile()
  std::string login;            // empty: $USER, else the account's name
  std::string tlsCert, tlsKey;  // both or neither
  std::string push;  // a git remote the branch goes to after each capture
  bool help = false;
  bool version = false;  // --version: print the version and stop
};

// Reads `args` (the arguments after the program name). Each option takes the
// next argument as its value. Fails with "unknown option %q", "%s needs a
// value", "--port must be a number from 0 to 65535" or "--tls-cert and
// --tls-key go together".
result<serverOptions> parseServerArgs(const std::vector<std::string>& args);

// The text of --help.
std::string serverUsage();

// The login reported when --login is not given: $USER, else the name of the
// account the server runs as, else "tovalin".
std::string defaultLogin();

}  // namespace tovalin

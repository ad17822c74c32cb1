// Starting the server: the work tree and branch checked, the token loaded or
// made, the socket bound, and requests served until SIGINT or SIGTERM.
#pragma once

#include "error.h"
#include "options.h"

namespace tovalin {

// Serves as `opts` say and returns when a signal stops the server. Before
// serving it prints three lines on standard output: "tovalin-server:
// listening on <URL>" (the port the system picked when --port was 0), where
// the token file is, and which work tree and branch are served. Fails when
// the work tree is not the top of a git work tree, no branch can be named,
// the token cannot be read or made, TLS files do not load, or the address
// cannot be bound.
result<> runServer(const serverOptions& opts);

}  // namespace tovalin

// The account commands: login and status (also whoami).
#pragma once

#include "client.h"
#include "error.h"

namespace tovalin {

// Reads a pasted token, has the service confirm it and stores it.
result<> cmdLogin(client& c);

// Shows who is signed in and which repository is bound.
result<> cmdStatus(const client& c);

}  // namespace tovalin

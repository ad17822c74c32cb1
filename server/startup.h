// Checks made once at start, so a mistake on the command line shows there
// and not as an error on every request.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace tovalin {

// Fails with "--branch: <repo> has no branch named <branch>" unless the
// repository has that branch or has it checked out (a new repository's
// branch has no commit yet).
result<> checkBranch(const std::string& repo, const std::string& branch);

// True for an address that only this machine reaches: "localhost",
// 127.0.0.0/8, ::1 and ::ffff:127.x.x.x.
bool isLoopback(std::string_view address);

// The warning to print at start when the server listens on `address`
// without TLS and other machines may reach it; empty when there is none.
std::string exposureWarning(std::string_view address, bool tls);

}  // namespace tovalin

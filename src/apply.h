// The apply command: set this machine up from the bound repository.
#pragma once

#include <string>
#include <vector>

#include "client.h"
#include "error.h"

namespace tovalin {

// Runs `tovalin apply` with the arguments after the command word.
result<> cmdApply(const client& c, const std::vector<std::string>& args);

}  // namespace tovalin

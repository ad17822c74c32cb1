// The capture command (also snapshot): post this machine's packages and
// changed dotfiles to the service.
#pragma once

#include <string>
#include <vector>

#include "client.h"
#include "error.h"

namespace tovalin {

// Runs `tovalin capture` with the arguments after the command word.
result<> cmdCapture(const client& c, const std::vector<std::string>& args);

}  // namespace tovalin

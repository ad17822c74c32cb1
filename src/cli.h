// The front door: global options, the base URL and token, and the command
// table. main() hands it the arguments after the program name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tovalin {

// The service the tool talks to unless told otherwise.
inline constexpr std::string_view kDefaultBaseURL = "https://tovalin.dev";

// Reads the global options, resolves the base URL and token, and runs one
// command. Returns the command's error unchanged, or an option error.
result<> run(const std::vector<std::string>& args);

// The environment variable `name` without surrounding white space, or
// `fallback` unchanged when that leaves nothing.
std::string envOr(const char* name, const std::string& fallback);

// The usage text, printed by -h, help and --help.
std::string usageText();

}  // namespace tovalin

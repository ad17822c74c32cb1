// Finding a program on the search path, the way the tool's users expect from
// their shell, but stricter where a default could run the wrong program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalin {

// The path of the program `name`: `name` itself when it holds a slash, else
// the first "dir/name" over the directories of PATH (an empty entry meaning
// the current directory) that is not a directory and that we may execute.
// None when PATH is unset or empty, when nothing matches, or when the first
// match lies in a directory named by a relative path: a program planted in
// the current directory must never run in place of the real one.
std::optional<std::string> findProgram(std::string_view name);

}  // namespace tovalin

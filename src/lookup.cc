#include "lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tovalin {
namespace {

bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Written by hand: execvp and posix_spawnp fall back to a default search path
// when PATH is unset, and run what they find through a relative entry.
std::optional<std::string> findProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutable(path)) return path;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  if (env == nullptr || *env == '\0') return std::nullopt;
  std::string_view dirs(env);
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? "." : std::string(dir);
    candidate += '/';
    candidate += name;
    if (isExecutable(candidate)) {
      if (dir.empty() || dir.front() != '/') return std::nullopt;
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace tovalin

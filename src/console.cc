#include "console.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "text.h"

namespace tovalin {

void unbufferStreams() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

bool colourWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

void step(std::string_view message) {
  // One write, so the line never interleaves with a child's output.
  // Messages carry names from the payload and texts from the service.
  std::string line =
      colourWanted() ? "\x1b[0;34m\xe2\x96\xb6\x1b[0m " : "\xe2\x96\xb6 ";
  line += escapeControls(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tovalin

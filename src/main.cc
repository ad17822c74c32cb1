// The tovalin executable: everything but this file lives in the library.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "console.h"

int main(int argc, char** argv) {
  tovalin::unbufferStreams();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto ran = tovalin::run(args);
  if (!ran) {
    fmt::print(stderr, "tovalin: {}\n", ran.error().message);
    return 1;
  }
  return 0;
}

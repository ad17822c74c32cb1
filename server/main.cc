// The tovalin-server executable: everything but this file lives in the
// server library.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "console.h"
#include "options.h"
#include "serve.h"
#include "version.h"

int main(int argc, char** argv) {
  tovalin::unbufferStreams();
  // The first argument is the program's name and is skipped; with argc 0 there is none, and the
  // range stays empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto opts = tovalin::parseServerArgs(args);
  if (!opts) {
    fmt::print(stderr, "tovalin-server: {}\n", opts.error().message);
    return 1;
  }
  // Version and help go to standard output with status 0 and start no server, while failures go to
  // standard error with status 1.
  if (opts->version) {
    fmt::print("tovalin-server {}\n", tovalin::kVersion);
    return 0;
  }
  if (opts->help) {
    fmt::print("{}", tovalin::serverUsage());
    return 0;
  }
  auto served = tovalin::runServer(*opts);
  if (!served) {
    fmt::print(stderr, "tovalin-server: {}\n", served.error().message);
    return 1;
  }
  return 0;
}

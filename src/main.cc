// The tovalin executable: everything but this file lives in the library.
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "console.h"
#include "interrupt.h"
#include "text.h"

namespace {

// Errors carry what the service said and names from the payload, so control
// characters are escaped on the way out.
int report(std::string_view message) {
  std::string line =
      fmt::format("tovalin: {}\n", tovalin::escapeControls(message));
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tovalin::unbufferStreams();
  // Our code reports through error values, but the standard library and
  // the libraries below us throw (out of memory, above all); whatever gets
  // this far still ends as one readable line and status 1, not an abort.
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto ran = tovalin::run(args);
    // A command that stopped for a signal has cleaned up; it now ends as
    // the signal would have ended it. A closed output pipe needs no words.
    if (tovalin::stopSignal() == SIGPIPE) tovalin::endByStopSignal();
    int status = ran ? 0 : report(ran.error().message);
    tovalin::endByStopSignal();
    return status;
  } catch (const std::bad_alloc&) {
    return report("out of memory");
  } catch (const std::exception& e) {
    return report(e.what());
  } catch (...) {
    return report("stopped by an unknown exception");
  }
}

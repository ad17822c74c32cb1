// Running other programs: package managers and the setup script in the
// foreground, listing commands with their output captured, and the desktop's
// URL opener left to run on its own. Never through a shell.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform.h"

namespace tovalin {

// Runs `line` (program first, looked up with findProgram) with the tool's own
// standard streams, environment and working directory, or `dir` when it is
// not empty, and waits for it. Fails when the program is not found or cannot
// start ("exec: ..."), exits non-zero ("exit status N") or dies of a signal
// ("signal: ..."). Descriptors above 2 are closed in the child.
result<> runCmd(const std::vector<std::string>& line, const std::string& dir = "");

// True when `err`, from runCmd or captureOutput, says the child ran and then
// failed (an exit status or a signal), false when it never started.
bool childFailed(const error& err);

// Runs `line` with standard input on the null device and returns its whole
// standard output. Its standard error is read and dropped, both pipes drained
// together so a chatty child cannot stall; when `errText` is given, the first
// 64 KiB of it land there, for callers that report a child's own words. Fails
// as runCmd does.
result<std::string> captureOutput(const std::vector<std::string>& line,
                                  std::string* errText = nullptr);

// captureOutput with `input` on the child's standard input instead of the
// null device, written while its output is read so that neither side stalls
// on a full pipe, then closed. A child that stops reading early ends the
// writing without a signal; its exit status says what went wrong.
result<std::string> captureOutputFed(const std::vector<std::string>& line,
                                     std::string_view input,
                                     std::string* errText = nullptr);

// captureOutput for a child that must not outlive `giveUp` (asked ten times
// a second): the child runs in a process group of its own, and once
// `giveUp` says true the whole group is ended (SIGTERM, SIGKILL a second
// later) and the call fails with "ended before it finished".
result<std::string> captureOutputUntil(const std::vector<std::string>& line,
                                       const std::function<bool()>& giveUp,
                                       std::string* errText = nullptr);

// The desktop's URL opener on a machine whose kernel calls itself `kernel`
// (as uname() does): "open" on a Mac ("Darwin"), "xdg-open" elsewhere.
std::string_view urlOpener(std::string_view kernel);

// Starts the URL opener of the machine (of `kernel`, by default this one's)
// with `url`, all three streams on the null device, and does not wait for
// it. Fails only when it cannot be found or started.
result<> openBrowser(const std::string& url,
                     std::string_view kernel = kernelName());

}  // namespace tovalin

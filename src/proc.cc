#include "proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "files.h"
#include "interrupt.h"
#include "lookup.h"
#include "platform.h"
#include "text.h"

extern char** environ;

namespace tovalin {
namespace {

struct fileActions {
  posix_spawn_file_actions_t fa;
  fileActions() { posix_spawn_file_actions_init(&fa); }
  ~fileActions() { posix_spawn_file_actions_destroy(&fa); }
  fileActions(const fileActions&) = delete;
  fileActions& operator=(const fileActions&) = delete;
};

// Starts `line` with the streams that `fa` sets up. The child's descriptors
// above 2 are closed, so it never holds our sockets or pipes.
result<pid_t> spawn(const std::vector<std::string>& line, fileActions& fa) {
  std::optional<std::string> path = findProgram(line.at(0));
  if (!path) {
    return fail(fmt::format("exec: {}: executable file not found in $PATH",
                            quote(line[0])));
  }
  closeOthersInChild(&fa.fa);
  std::vector<char*> argv;
  argv.reserve(line.size() + 1);
  for (const auto& a : line) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &fa.fa, nullptr, argv.data(), environ);
  if (rc != 0) {
    return fail(fmt::format("fork/exec {}: {}", *path, std::strerror(rc)));
  }
  return pid;
}

result<> waitFor(pid_t pid) {
  int status = 0;
  bool passedOn = false;
  for (;;) {
    // A stop meant for us reaches the child too, which we then wait for:
    // it must not outlive us, nor we remove what it is still using.
    if (int sig = stopSignal(); sig != 0 && !passedOn) {
      ::kill(pid, sig);
      passedOn = true;
    }
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return fail(fmt::format("wait: {}", std::strerror(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return fail(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  }
  return fail("child ended in an unknown way");
}

}  // namespace

bool childFailed(const error& err) {
  // The two texts that waitFor writes once a child has run.
  return err.message.starts_with("exit status ") ||
         err.message.starts_with("signal: ");
}

result<> runCmd(const std::vector<std::string>& line, const std::string& dir) {
  fileActions fa;
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, dir.c_str());
  auto pid = spawn(line, fa);
  if (!pid) return std::unexpected(pid.error());
  return waitFor(*pid);
}

result<std::string> captureOutput(const std::vector<std::string>& line,
                                  std::string* errText) {
  constexpr size_t kMaxErrText = 64 * 1024;
  int outPipe[2];
  int errPipe[2];
  if (makePipe(outPipe) != 0) {
    return fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  uniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (makePipe(errPipe) != 0) {
    return fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  uniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  fileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, errWrite.get(), 2);
  auto pid = spawn(line, fa);
  if (!pid) return std::unexpected(pid.error());
  outWrite.reset();
  errWrite.reset();

  std::string out;
  char buf[65536];
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  int pending = 2;
  while (pending > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --pending;
        continue;
      }
      if (i == 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (errText != nullptr && errText->size() < kMaxErrText) {
        errText->append(buf, std::min(static_cast<size_t>(n),
                                      kMaxErrText - errText->size()));
      }
    }
  }
  auto waited = waitFor(*pid);
  if (!waited) return std::unexpected(waited.error());
  return out;
}

std::string_view urlOpener(std::string_view kernel) {
  return kernel == "Darwin" ? "open" : "xdg-open";
}

result<> openBrowser(const std::string& url, std::string_view kernel) {
  fileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  auto pid = spawn({std::string(urlOpener(kernel)), url}, fa);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

}  // namespace tovalin

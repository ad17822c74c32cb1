/*
 * Starts programs straight from an argument vector and turns the way they end into a result. Each
 * entry point fills a set of stream actions and hands it to spawn; after that it waits through
 * waitFor, or, for the browser, returns at once. The capturing calls share runCaptured, where one
 * poll loop serves both output pipes and the optional input pipe before the child is reaped. The
 * error texts are part of the contract, since childFailed tells a child that ran from one that
 * never started by their wording.
 */
#include "proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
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

// Ties the action list to a scope, so that each early return after its set-up still destroys it. A
// copy would destroy the same list twice, hence none is allowed.
struct fileActions {
  posix_spawn_file_actions_t fa;
  fileActions() { posix_spawn_file_actions_init(&fa); }
  ~fileActions() { posix_spawn_file_actions_destroy(&fa); }
  fileActions(const fileActions&) = delete;
  fileActions& operator=(const fileActions&) = delete;
};

// Starts `line` with the streams that `fa` sets up. The child's descriptors
// above 2 are closed, so it never holds our sockets or pipes.
result<pid_t> spawn(const std::vector<std::string>& line, fileActions& fa,
                    bool ownGroup = false) {
  // Looked up before anything starts, so a missing program fails here with "exec:". An empty
  // `line` throws from at().
  std::optional<std::string> path = findProgram(line.at(0));
  if (!path) {
    return fail(fmt::format("exec: {}: executable file not found in $PATH",
                            quote(line[0])));
  }
  // Must come after the caller's own actions: they run in the order added, and closing from 3 up
  // any earlier would take the pipe ends away before they are copied onto 0, 1 and 2.
  closeOthersInChild(&fa.fa);
  // Only pointers into `line`, which outlives the call below. posix_spawn leaves the strings alone
  // but wants them non-const, and a null ends the list.
  std::vector<char*> argv;
  argv.reserve(line.size() + 1);
  for (const auto& a : line) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // In a group of its own, the child and whatever it starts (git's ssh) can
  // be ended together.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is what lets endGroup signal
    // `-pid`.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // The error number is the return value, not errno, so strerror gets `rc`.
  int rc = posix_spawn(&pid, path->c_str(), &fa.fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return fail(fmt::format("fork/exec {}: {}", *path, std::strerror(rc)));
  }
  return pid;
}

// Reaps `pid`. A signal that interrupts waitpid brings the loop round to ask stopSignal again.
// Only exit status 0 is success: a child that calls exit 3 gives "exit status 3".
result<> waitFor(pid_t pid) {
  int status = 0;
  bool passedOn = false;
  for (;;) {
    // A stop meant for us reaches the child too, which we then wait for:
    // it must not outlive us, nor we remove what it is still using.
    if (int sig = stopSignal(); sig != 0 && !passedOn) {
      ::kill(pid, sig);
      // Once is enough: later interruptions of the wait do not signal the child again.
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

// Matches by prefix, so a change of wording in waitFor has to be made here too. "exec: ...",
// "fork/exec ..." and "ended before it finished" all give false.
bool childFailed(const error& err) {
  // The two texts that waitFor writes once a child has run.
  return err.message.starts_with("exit status ") ||
         err.message.starts_with("signal: ");
}

result<> runCmd(const std::vector<std::string>& line, const std::string& dir) {
  fileActions fa;
  // Changes directory in the child alone; ours stays, which matters to other threads.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, dir.c_str());
  auto pid = spawn(line, fa);
  if (!pid) return std::unexpected(pid.error());
  return waitFor(*pid);
}

namespace {

// SIGPIPE blocked on this thread while it lives; one raised by a write to a
// pipe whose reader went away is taken before it is unblocked, so it never
// reaches the process (whose default for it is to die). POSIX has no way to
// ask a pipe write not to raise it.
class quietPipes {
 public:
  quietPipes() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending beforehand is not ours to take, so the destructor leaves it.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~quietPipes() {
    sigset_t pending;
    sigpending(&pending);
    // The check comes first because sigwait would block with nothing pending. The signal has to be
    // taken before the mask goes back, or unblocking would deliver it.
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      int sig = 0;
      sigwait(&pipeOnly, &sig);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  quietPipes(const quietPipes&) = delete;
  quietPipes& operator=(const quietPipes&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

// Ends the process group `pid` leads: politely, then for sure a second
// later when it is still there.
void endGroup(pid_t pid) {
  ::kill(-pid, SIGTERM);
  // Ten rounds of 100 ms make the second. WNOHANG gives 0 while the leader still runs, so a prompt
  // exit cuts the wait short.
  for (int i = 0; i < 10; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    ::poll(nullptr, 0, 100);
  }
  ::kill(-pid, SIGKILL);
  // Collects the killed leader, so it does not stay behind as a zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Without `input` the child reads the null device; without `giveUp` it stays in our process group
// and poll waits without limit. When the child fails, its output is dropped with the error, but
// `errText` keeps what was gathered.
result<std::string> runCaptured(const std::vector<std::string>& line,
                                const std::string_view* input,
                                std::string* errText,
                                const std::function<bool()>* giveUp = nullptr) {
  constexpr size_t kMaxErrText = 64 * 1024;
  int outPipe[2];
  int errPipe[2];
  int inPipe[2] = {-1, -1};
  if (makePipe(outPipe) != 0) {
    return fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  uniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (makePipe(errPipe) != 0) {
    return fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  uniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  if (input != nullptr && makePipe(inPipe) != 0) {
    return fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  uniqueFd inRead(inPipe[0]), inWrite(inPipe[1]);

  fileActions fa;
  if (input != nullptr) {
    // The copies made by dup2 lack close-on-exec and so survive the exec, while the original pipe
    // ends from makePipe do not.
    posix_spawn_file_actions_adddup2(&fa.fa, inRead.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa.fa, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, errWrite.get(), 2);
  auto pid = spawn(line, fa, giveUp != nullptr);
  if (!pid) return std::unexpected(pid.error());
  // Only now: the child would inherit the blocked signal.
  std::optional<quietPipes> quiet;
  if (input != nullptr) quiet.emplace();
  // Our copies of the child's ends must go: with a write end still open here the reads would never
  // see end of file, and with `inRead` open a write would not fail once the child stops reading.
  outWrite.reset();
  errWrite.reset();
  inRead.reset();
  std::string_view toWrite = input != nullptr ? *input : std::string_view();
  if (inWrite && toWrite.empty()) inWrite.reset();
  if (inWrite) {
    // POLLOUT promises only some room. A blocking write of up to 64 KiB could stall here while the
    // child itself stalls on a full output pipe.
    int flags = ::fcntl(inWrite.get(), F_GETFL);
    ::fcntl(inWrite.get(), F_SETFL, flags | O_NONBLOCK);
  }

  std::string out;
  char buf[65536];
  // poll skips a negative descriptor and clears its revents, so setting -1 retires a slot.
  pollfd fds[3] = {{outRead.get(), POLLIN, 0},
                   {errRead.get(), POLLIN, 0},
                   {inWrite ? inWrite.get() : -1, POLLOUT, 0}};
  // Counts the output pipes still open; unwritten input keeps the loop going as well.
  int pending = 2;
  while (pending > 0 || fds[2].fd >= 0) {
    int ready = ::poll(fds, 3, giveUp != nullptr ? 100 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Asked before the timeout check below, so that a silent child is covered too. endGroup has
    // already reaped the child, so waitFor must not follow.
    if (giveUp != nullptr && (*giveUp)()) {
      endGroup(*pid);
      return fail("ended before it finished");
    }
    if (ready == 0) continue;
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(fds[2].fd, toWrite.data(),
                          std::min<size_t>(toWrite.size(), sizeof buf));
      if (n > 0) toWrite.remove_prefix(static_cast<size_t>(n));
      bool again = n < 0 && (errno == EINTR || errno == EAGAIN);
      // A failed write, such as EPIPE, only ends the feeding; the child's exit status decides the
      // result.
      if (toWrite.empty() || (n < 0 && !again)) {
        fds[2].fd = -1;
        inWrite.reset();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both retire the pipe. A hang-up alone sets revents without
      // POLLIN, which is why any event leads to the read.
      if (n <= 0) {
        fds[i].fd = -1;
        --pending;
        continue;
      }
      if (i == 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (errText != nullptr && errText->size() < kMaxErrText) {
        // With 60,000 bytes held and 10,000 read, 5,536 are appended to reach 65,536. Beyond that
        // the pipe is still read, and the bytes dropped.
        errText->append(buf, std::min(static_cast<size_t>(n),
                                      kMaxErrText - errText->size()));
      }
    }
  }
  inWrite.reset();
  auto waited = waitFor(*pid);
  if (!waited) return std::unexpected(waited.error());
  return out;
}

}  // namespace

result<std::string> captureOutput(const std::vector<std::string>& line,
                                  std::string* errText) {
  return runCaptured(line, nullptr, errText);
}

result<std::string> captureOutputUntil(const std::vector<std::string>& line,
                                       const std::function<bool()>& giveUp,
                                       std::string* errText) {
  return runCaptured(line, nullptr, errText, &giveUp);
}

result<std::string> captureOutputFed(const std::vector<std::string>& line,
                                     std::string_view input,
                                     std::string* errText) {
  // The pointer is set even for empty input, so the child then gets a pipe closed at once.
  return runCaptured(line, &input, errText);
}

std::string_view urlOpener(std::string_view kernel) {
  // An exact, case-sensitive match.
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

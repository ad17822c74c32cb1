/*
 * Runs programs with all three standard streams on pipes, and sets up and clears away the files,
 * directories and variables that tests need. runTool puts the tool's path before the arguments and
 * hands over to runProgram, which spawns the child, feeds and drains it in one poll loop, then
 * reaps it. A child sees only the environment map it is given, while scopedEnv and the colour
 * setting change this process's own environment.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tovalin::testing {

namespace {

// Tests that print step lines in this process expect them coloured, as on
// a terminal; whoever runs the tests may have said otherwise (TERM=dumb,
// NO_COLOR), which must not change what the tests see. Set before main().
[[maybe_unused]] const bool kColourTerminal = [] {
  ::unsetenv("NO_COLOR");
  ::setenv("TERM", "xterm", 1);
  return true;
}();

}  // namespace

runResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     const std::string& input, const std::string& cwd) {
  int in[2], out[2], err[2];
  // With O_CLOEXEC the child keeps only the copies made on 0, 1 and 2. Otherwise it would hold the
  // write end of its own input and never see its end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Takes effect before the exec, so a relative argv[0] is looked up from `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // A loop of its own, because growing envStrings could move the strings and leave earlier
  // pointers dangling.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held a write end of out or err, read would
  // never report the end and the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);

  runResult r;
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    // poll ignores a negative descriptor, so -1 marks a finished stream.
    inFd = -1;
  } else {
    // A blocking write of a large input could deadlock with a child that is itself stuck on a full
    // output pipe.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up must lead to the read that returns 0 and
      // closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      // A write may be partial: if 65536 of 100000 bytes go in, the next round sends the other
      // 34464.
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) close(fds[2].fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

runResult runTool(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  const std::string& input, const std::string& cwd) {
  std::vector<std::string> argv{TOVALIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env, input, cwd);
}

tempDir::tempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/tovalin-test-XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

tempDir::~tempDir() {
  std::error_code ec;
  // Tests make directories unreadable on purpose; open them up to remove them.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are excluded; chmod would otherwise reach a directory
    // outside. The mode changes before increment() descends.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

scopedEnv::scopedEnv(std::string name, const char* value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    // Tells a variable that was set but empty from one that was unset.
    had_ = true;
    old_ = old;
  }
  if (value == nullptr) {
    unsetenv(name_.c_str());
  } else {
    setenv(name_.c_str(), value, 1);
  }
}

scopedEnv::~scopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("write " + path);
  }
  // Set after the file is closed, and by chmod so that the umask does not alter it.
  chmod(path.c_str(), mode);
}

void writeScript(const std::string& dir, const std::string& name, const std::string& body) {
  writeFile(dir + "/" + name, "#!/bin/sh\n" + body, 0755);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type: 0100644 becomes 0644.
  return static_cast<int>(st.st_mode & 07777);
}

std::string stepLine(const std::string& message) {
  return "\x1b[0;34m\xe2\x96\xb6\x1b[0m " + message + "\n";
}

}  // namespace tovalin::testing

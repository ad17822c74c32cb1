/*
 * Runs the server binary as a child process on a git repository copied from the example tree, and
 * gives tests the means to talk to both. The serverProcess constructor spawns the child and reads
 * its start lines from a pipe to learn the port; stop() drains the same pipe until it closes and
 * then reaps the child. servedRepoTest builds on this: SetUp fills the repository before starting
 * the server on it, and its methods then reach the service through url() and the token file, and
 * the repository through gitIn. A failing git command surfaces as an exception, so a broken step
 * does not pass unnoticed.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tovalin::testing {

std::string gitIn(const std::string& repo,
                  const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/git",
                                "-C",
                                repo,
                                "-c",
                                "user.name=Test",
                                "-c",
                                "user.email=test@example.com"};
  // The caller's arguments start with the subcommand and must come last, because git takes -C and
  // -c only before it.
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProgram(argv, {{"PATH", "/usr/bin:/bin"},
                             {"GIT_CONFIG_NOSYSTEM", "1"},
                             {"GIT_CONFIG_GLOBAL", "/dev/null"},
                             {"HOME", repo}});
  if (r.status != 0)
    throw std::runtime_error("git " + args.at(0) + ": " + r.err);
  return r.out;
}

std::string base64(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four characters of six bits. "Ma" gives n = 0x4D6100, whose groups 19, 22
  // and 4 print as "TWE", and the missing third byte prints as "=". The casts to unsigned char
  // keep bytes above 127 from sign-extending into the other groups.
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

void makeExampleRepo(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::copy(TOVALIN_EXAMPLES_DIR, dir, fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // Git records just the owner's execute bit, so the modes are set outright and do not depend on
    // the checkout or the umask the examples came with.
    bool exec =
        (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    ::chmod(e.path().c_str(), exec ? 0755 : 0644);
  }
  gitIn(dir, {"init", "-q", "-b", "main"});
  gitIn(dir, {"add", "-A"});
  gitIn(dir, {"commit", "-q", "-m", "example repository"});
}

serverProcess::serverProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  // Close-on-exec keeps both pipe ends out of other children. The dup2 below makes descriptor 1
  // without that flag, so the server holds the write end as its standard output alone.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, (logDir_ / "stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv{TOVALIN_SERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers reach into the strings of argv, and envp likewise into envStrings. Both vectors
  // must be complete before this and stay untouched until posix_spawn returns.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(),
                       envp.data());
  // The parent also gives up its write end. If it stayed open, read() would never report end of
  // file after the server exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  out_ = out[0];
  if (rc != 0) throw std::runtime_error("spawn tovalin-server");
  // Blocking reads: the start lines come, or the pipe closes when the
  // server gives up.
  size_t lines = 0;
  char c;
  // Reading a byte at a time ends exactly at the third newline and leaves later output in the pipe
  // for stop().
  while (lines < 3 && ::read(out_, &c, 1) == 1) {
    out_text_.push_back(c);
    if (c == '\n') ++lines;
  }
  const std::string kListening = "tovalin-server: listening on ";
  if (out_text_.starts_with(kListening)) {
    std::string first = out_text_.substr(0, out_text_.find('\n'));
    port_ = std::stoi(first.substr(first.rfind(':') + 1));
  }
}

serverProcess::~serverProcess() {
  // A test that has already called stop() left pid_ at -1, so the child is not signalled or waited
  // for twice.
  if (pid_ > 0) stop();
}

std::string serverProcess::log() const { return slurp(logDir_ / "stderr"); }

int serverProcess::stop(int sig) {
  // The guard matters beyond a second call: kill() with pid -1 would signal every process this
  // user may signal.
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  // Standard output closes when the server exits; the bound only keeps a
  // server that ignores the signal from hanging the test run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // The time left is worked out anew on each pass, so a server that keeps printing cannot push
    // the deadline back.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{out_, POLLIN, 0};
    if (left.count() <= 0 ||
        ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    char buf[4096];
    // Draining the pipe also keeps a server with much to print from blocking on a full pipe and
    // never reaching its exit.
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    out_text_.append(buf, static_cast<size_t>(n));
  }
  ::close(out_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by a signal reports 128 plus its number, so SIGKILL gives 137 and cannot be
  // mistaken for a clean 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the six-character label and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

int connectTo(int port, const std::string& from) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return -1;
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!from.empty()) {
    // sin_port is still 0 here, so the kernel picks the source port. The same structure is filled
    // with the destination afterwards.
    if (::inet_pton(AF_INET, from.c_str(), &addr.sin_addr) != 1 ||
        ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(sock);
      return -1;
    }
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

std::unique_ptr<serverProcess> startServerFor(const std::string& repo,
                                              const std::string& state) {
  return std::make_unique<serverProcess>(
      std::vector<std::string>{"--repo", repo, "--port", "0", "--token-file",
                               state + "/token", "--login", "alice"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                         {"HOME", state}});
}

void servedRepoTest::SetUp() {
  // makeRepo is virtual and runs before the server starts, so a derived suite can shape what is
  // there at startup.
  makeRepo();
  server_ = startServerFor(repo_.path(), state_.path());
  ASSERT_NE(server_->port(), 0) << server_->output() << server_->log();
  writeScript(bin_.path(), "xdg-open", "exit 0\n");
}

void servedRepoTest::makeRepo() { makeExampleRepo(repo_.path()); }

std::map<std::string, std::string> servedRepoTest::env(
    const std::string& home) const {
  return {{"HOME", home},
          {"PATH", bin_.path() + ":/usr/bin:/bin"},
          {"NO_PROXY", "127.0.0.1"},
          {"TZ", "UTC"},
          {"LC_ALL", "C.UTF-8"}};
}

std::string servedRepoTest::token() const {
  return trimmed(slurp(state_ / "token"));
}

httpResponse servedRepoTest::payloadAnswer(
    const std::string& os, const std::string& ifNoneMatch) const {
  httpClient http;
  auto r = http.send({.method = "GET",
                      .url = server_->url() + "/cli/payload?os=" + os,
                      .authorization = "Bearer " + token(),
                      .body = std::nullopt,
                      .contentType = "",
                      .ifNoneMatch = ifNoneMatch,
                      .maxBody = size_t{64} << 20});
  EXPECT_TRUE(r) << r.error().message;
  // A method that returns a value cannot use ASSERT, so the failure is recorded and the caller
  // goes on with an empty answer.
  return r ? *r : httpResponse{};
}

void servedRepoTest::login(const std::string& home) {
  auto r = runTool({"--url", server_->url(), "login"}, env(home),
                   token() + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
}

runResult servedRepoTest::tool(const std::string& home,
                               const std::vector<std::string>& args,
                               const std::string& cwd) const {
  return runTool(args, env(home), "", cwd);
}

std::string servedRepoTest::git(const std::vector<std::string>& args) const {
  return gitIn(repo_.path(), args);
}

std::string servedRepoTest::head() const {
  return trimmed(git({"rev-parse", "HEAD"}));
}

std::string servedRepoTest::inRepo(const std::string& rel) const {
  return slurp(repo_ / rel);
}

void servedRepoTest::commit(const std::map<std::string, std::string>& files) {
  // At least one file has to differ from HEAD: git commit fails when there is nothing to commit,
  // and gitIn then throws.
  for (const auto& [rel, data] : files) writeFile(repo_ / rel, data);
  git({"add", "-A"});
  git({"commit", "-q", "-m", "from another machine"});
}

}  // namespace tovalin::testing

// Fixtures for tests that talk to the real tovalin-server: a throw-away git
// repository made from examples/, and the server run as a subprocess on a
// free loopback port.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "http.h"

namespace tovalin::testing {

// Runs git with `args` in `repo`, with a fixed identity and no user or
// system configuration. Throws when git fails.
std::string gitIn(const std::string& repo,
                  const std::vector<std::string>& args);

// Copies examples/ to `dir`, files 0644 or 0755 by their owner's execute
// bit, and makes it a git work tree on branch main with one commit.
void makeExampleRepo(const std::string& dir);

// `data` in standard base64, padded, as the tool sends dotfiles.
std::string base64(std::string_view data);

// tovalin-server started with `args` and exactly `env`, standard error going
// to a file. The constructor returns once the three start lines are read;
// the destructor sends SIGTERM and waits.
class serverProcess {
 public:
  serverProcess(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);
  ~serverProcess();
  serverProcess(const serverProcess&) = delete;
  serverProcess& operator=(const serverProcess&) = delete;

  int port() const { return port_; }  // 0 when the server did not start
  pid_t pid() const { return pid_; }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  // Standard output: the start lines, and after stop() all of it.
  const std::string& output() const { return out_text_; }
  std::string log() const;  // standard error so far
  // Sends `sig` and returns the exit status. A server that has not ended
  // 30 seconds later is killed, and the status tells so (128 + 9).
  int stop(int sig = SIGTERM);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string out_text_;
  tempDir logDir_;
};

// The most memory process `pid` has held resident so far, in KiB, from
// /proc; -1 where there is none.
long peakResidentKiB(pid_t pid);

// A TCP connection to `port` on 127.0.0.1, made from the loopback address
// `from` when it is not empty; -1 when it fails.
int connectTo(int port, const std::string& from = "");

// tovalin-server on a free loopback port serving `repo`, its token file in
// `state` (also its HOME), signed in as "alice", with the plain system PATH.
std::unique_ptr<serverProcess> startServerFor(const std::string& repo,
                                              const std::string& state);

// A suite whose machines talk to the real tovalin-server: a repository
// served from state_ (its token file there too), and bin_, first on each
// machine's PATH, for fake programs; a browser opener that opens nothing is
// there from the start, so login only prints the page's address.
class servedRepoTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Fills repo_ before it is served: the example files.
  virtual void makeRepo();
  // The environment of a machine whose home is `home`.
  virtual std::map<std::string, std::string> env(const std::string& home) const;

  std::string token() const;
  // Signs the machine at `home` in with the service's token.
  void login(const std::string& home);
  runResult tool(const std::string& home, const std::vector<std::string>& args,
                 const std::string& cwd = "") const;
  std::string git(const std::vector<std::string>& args) const;
  std::string head() const;
  std::string inRepo(const std::string& rel) const;
  // Writes `files` and commits them, as the owner or another machine would.
  void commit(const std::map<std::string, std::string>& files);
  // The service's payload answer for `os`, asked with `ifNoneMatch` (none
  // when empty); an empty answer, after a test failure, when none came.
  httpResponse payloadAnswer(const std::string& os,
                             const std::string& ifNoneMatch) const;

  tempDir repo_, state_, bin_;
  std::unique_ptr<serverProcess> server_;
};

}  // namespace tovalin::testing

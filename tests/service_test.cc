// tovalin-server as a long-running service: the branch and the push remote
// checked at start, a backup pushed after each capture without holding up
// the answer, and a log whose lines say when.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "harness.h"
#include "server_harness.h"

namespace tovalin::testing {
namespace {

// Fixture whose server, repository and remotes belong to one test. env() and args() describe how
// to start the server; capture() drives it over HTTP, and refIn() and waitFor() look at what the
// push did afterwards.
class Service : public ::testing::Test {
 protected:
  void SetUp() override { makeExampleRepo(repo_.path()); }
  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path()}, {"USER", "alice"}};
  }
  // Port 0 leaves the choice of port to the system, so tests read the real one from the running
  // process. The token file must be the one capture() reads, and `extra` goes last.
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a{"--repo", repo_.path(), "--port", "0", "--token-file",
                               home_ / "token"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Posts a capture that changes one dotfile to `text`; returns the commit.
  std::string capture(const serverProcess& s, const std::string& text) const {
    httplib::Client c("127.0.0.1", s.port());
    // The token is trimmed because a header value cannot hold a line break.
    auto r = c.Post("/cli/capture", {{"Authorization", "Bearer " + trimmed(slurp(home_ / "token"))}},
                    R"({"os":"ubuntu","packages":null,"dotfiles":{"dot-note":")" +
                        base64(text) + R"("}})",
                    "application/json");
    // EXPECT and not ASSERT, since a fatal gtest check can only be used in a function returning
    // void. The explicit return below then keeps a failed request from being dereferenced.
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << r->body;
    // HEAD is read once the answer is in, so this relies on the commit being made before the
    // server answers and on no other capture running meanwhile.
    return trimmed(gitIn(repo_.path(), {"rev-parse", "HEAD"}));
  }
  // The commit `ref` names in the bare repository `bare`, "" while none.
  static std::string refIn(const std::string& bare, const std::string& ref = "refs/heads/main") {
    // With --verify --quiet a missing ref gives a non-zero status and no message, so polling
    // before the first push simply yields "".
    auto r = runProgram({"/usr/bin/git", "--git-dir", bare, "rev-parse", "--verify", "--quiet", ref},
                        {{"PATH", "/usr/bin:/bin"}});
    return r.status == 0 ? trimmed(r.out) : "";
  }
  // The push runs beside the answers; wait (up to a minute) for its trace.
  static bool waitFor(const std::function<bool()>& done) {
    // 6000 rounds of 10 ms make the minute, not counting the time `done` takes itself. The check
    // comes before the sleep, so a condition already true costs no wait. A timeout returns false
    // and lets the caller print the log.
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      ::usleep(10000);
    }
    return false;
  }
  tempDir repo_, home_, remotes_;
};

TEST_F(Service, PushesEachCaptureToTheBackupAndRetriesAfterAFailure) {
  const std::string backup = remotes_ / "backup.git";
  gitIn(remotes_.path(), {"init", "-q", "--bare", "backup.git"});
  gitIn(repo_.path(), {"remote", "add", "backup", backup});
  const std::string later = remotes_ / "later.git";  // not a repository yet
  {
    // The inner scope ends this server before the second one starts on the same repository.
    serverProcess s(args({"--push", "backup"}), env());
    ASSERT_NE(s.port(), 0) << s.log();
    const std::string sha = capture(s, "one\n");
    EXPECT_TRUE(waitFor([&] { return refIn(backup) == sha; })) << s.log();
    // A separate wait, because the ref can move in the backup before the log line is written.
    EXPECT_TRUE(waitFor([&] { return s.log().find(" pushed main to backup\n") != std::string::npos; }))
        << s.log();
  }
  // Here --push gets a path and not the name of a remote. The server has to start although nothing
  // is there yet; the failure shows only when it pushes.
  serverProcess s(args({"--push", later}), env());
  ASSERT_NE(s.port(), 0) << s.log();
  const std::string first = capture(s, "two\n");
  const std::string failed = " push of main to " + later + " failed: ";
  // The failure must be in the log before the repository is created below, or the first push might
  // find it and succeed.
  ASSERT_TRUE(waitFor([&] { return s.log().find(failed) != std::string::npos; })) << s.log();
  EXPECT_NE(s.log().find("does not appear to be a git repository"), std::string::npos) << s.log();
  EXPECT_NE(s.log().find("(tried again after the next capture)\n"), std::string::npos) << s.log();
  EXPECT_EQ(trimmed(gitIn(repo_.path(), {"rev-parse", "HEAD"})), first);  // kept

  gitIn(remotes_.path(), {"init", "-q", "--bare", "later.git"});
  const std::string second = capture(s, "three\n");
  EXPECT_TRUE(waitFor([&] { return refIn(later) == second; })) << s.log();
  // `second` is the child of `first`, so pushing main brings both; ~1 names the parent.
  EXPECT_EQ(refIn(later, "refs/heads/main~1"), first);  // the failed one came along
}

TEST_F(Service, RefusesAnUnknownBranchOrRemoteAtStart) {
  gitIn(repo_.path(), {"branch", "other"});
  // The messages show the resolved path, which differs from repo_.path() when the temporary
  // directory is reached through a symbolic link.
  const std::string repo = std::filesystem::canonical(repo_.path()).string();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--branch", "mian"}, "--branch: " + repo + " has no branch named mian"},
      {{"--push", "backpu"}, "--push: " + repo + " has no remote named backpu"},
  };
  for (const auto& [extra, message] : cases) {
    std::vector<std::string> argv{TOVALIN_SERVER_BIN};
    for (const auto& a : args(extra)) argv.push_back(a);
    // Run to its end with runProgram, as the server is expected to exit by itself. Standard error
    // is compared whole, so one extra line fails the case.
    auto r = runProgram(argv, env());
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_EQ(r.err, "tovalin-server: " + message + "\n");
  }
  // A branch that is there starts, checked out or not.
  serverProcess s(args({"--branch", "other"}), env());
  EXPECT_NE(s.port(), 0) << s.log();
  EXPECT_NE(s.output().find(" on branch other\n"), std::string::npos) << s.output();
}

TEST_F(Service, EachLogLineStartsWithTheTimeInUTC) {
  serverProcess s(args({}), env());
  ASSERT_NE(s.port(), 0) << s.log();
  const std::time_t before = std::time(nullptr);
  httplib::Client c("127.0.0.1", s.port());
  ASSERT_TRUE(c.Get("/cli/status"));
  ASSERT_TRUE(c.Get("/nowhere"));
  const std::time_t after = std::time(nullptr);
  // Stopping first means the log is no longer growing when it is read.
  s.stop();
  std::smatch m;
  std::string log = s.log();
  const std::regex line(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z (GET /\S+ \d{3} \d+)\n)");
  std::vector<std::string> requests;
  // Each round takes the matched line off the front; a line of another form stays behind and fails
  // the check for an empty rest.
  while (std::regex_search(log, m, line)) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC, where mktime would apply the local zone. Both bounds are
    // whole seconds too, so a request within the same second still passes.
    const std::time_t when = ::timegm(&t);
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
    // Drops the last number, so "GET /nowhere 404 12" is compared as "GET /nowhere 404".
    requests.push_back(m[7].str().substr(0, m[7].str().rfind(' ')));
    log = m.suffix();
  }
  EXPECT_EQ(log, "");  // every line matched
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /cli/status 401", "GET /nowhere 404"}));
}

}  // namespace
}  // namespace tovalin::testing

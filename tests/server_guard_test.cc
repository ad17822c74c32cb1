// The real tovalin-server against hostile clients on loopback: slow ones
// that trickle their requests, and large bodies sent without the token.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "harness.h"
#include "server_harness.h"

namespace tovalin::testing {
namespace {

using clock = std::chrono::steady_clock;

// Each test gets a fresh repository, a fresh home and its own server, so a test may stop or strain
// the server without touching the next one.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    makeExampleRepo(repo_.path());
    server_ = std::make_unique<serverProcess>(
        std::vector<std::string>{"--repo", repo_.path(), "--port", "0",
                                 "--token-file", home_ / "token"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", home_.path()},
                                           {"USER", "alice"}});
    ASSERT_NE(server_->port(), 0) << server_->log();
    token_ = slurp(home_ / "token");
    // The token file ends in a newline, which has to go: left in, it would put a line break inside
    // the Authorization header.
    token_.pop_back();
  }
  httplib::Headers auth() const {
    return {{"Authorization", "Bearer " + token_}};
  }

  // Members are destroyed in reverse order, so server_ stops its process before the two
  // directories it works in go away.
  tempDir repo_, home_;
  std::unique_ptr<serverProcess> server_;
  std::string token_;
};

TEST_F(Hostile, SlowClientsNeitherStarveOthersNorDelayTheStop) {
  constexpr int kTricklers = 16;
  // The request is 255 bytes long. At one byte per 100 ms it needs about 25 seconds, so no
  // trickler completes it while the checks below run.
  const std::string request =
      "GET /cli/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
      std::string(200, 'z') + "\r\n\r\n";
  std::vector<int> socks;
  for (int i = 0; i < kTricklers; ++i) {
    int sock = connectTo(server_->port());
    ASSERT_GE(sock, 0);
    socks.push_back(sock);
  }
  // One byte on each connection every 100 ms, for as long as the test runs.
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::thread trickle([&] {
    for (size_t at = 0; !done && at < request.size(); ++at) {
      // The server closes these sockets when it stops. MSG_NOSIGNAL turns the SIGPIPE that would
      // then end the test process into an ignored error.
      for (int sock : socks) ::send(sock, &request[at], 1, MSG_NOSIGNAL);
      ++rounds;
      // The 100 ms pause is cut into ten slices so that done is noticed within about 10 ms and
      // join() returns promptly.
      for (int i = 0; i < 10 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  while (rounds < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // With one-second timeouts, a request that is starved by the tricklers shows up as a client
  // error and does not merely run slowly.
  httplib::Client c("127.0.0.1", server_->port());
  c.set_connection_timeout(std::chrono::seconds(1));
  c.set_read_timeout(std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) {
    auto t0 = clock::now();
    auto r = c.Get("/cli/status", auth());
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(clock::now() - t0, std::chrono::seconds(1));
  }

  auto t0 = clock::now();
  // The tricklers are still sending here, so the stop is measured with 16 unfinished requests
  // open. A server killed at the harness's own limit would return 137, not 0.
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(server_->output().ends_with("tovalin-server: stopped\n"))
      << server_->output();
  done = true;
  trickle.join();
  for (int sock : socks) ::close(sock);
}

TEST_F(Hostile, ABodyWithoutTheTokenIsRefusedUnread) {
  pid_t pid = server_->pid();
  // The figure is a high-water mark that never falls, so a body buffered for a moment and then
  // freed would still show in the second reading.
  long before = peakResidentKiB(pid);
  ASSERT_GT(before, 0);
  // 60 MiB stays under the 64 MiB body limit, so a refusal here comes from the token or the route
  // and not from the size.
  const std::string body(60 << 20, '{');
  httplib::Client c("127.0.0.1", server_->port());
  c.set_write_timeout(std::chrono::seconds(60));
  c.set_read_timeout(std::chrono::seconds(60));
  for (const char* path : {"/cli/capture", "/cli/status", "/"}) {
    auto r = c.Post(path, {{"Authorization", "Bearer wrong"}}, body,
                    "application/json");
    ASSERT_TRUE(r) << path << " " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, std::string(path) == "/" ? 404 : 401) << path;
  }
  long after = peakResidentKiB(pid);
  // Far less than one body: nothing of it was kept.
  EXPECT_LT(after - before, 16 * 1024) << before << " KiB -> " << after;

  // The connection it came on is closed; the next one is served.
  auto ok = c.Get("/cli/status", auth());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

}  // namespace
}  // namespace tovalin::testing

// The real tovalin-server's front end against clients that never show a
// token, over raw sockets on loopback: endless headers, crowds of idle and
// trickling connections, and requests whose bodies could be read two ways.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "harness.h"
#include "server_harness.h"

namespace tovalin::testing {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One answer as it came over the socket.
struct rawAnswer {
  int status = 0;    // 0: none came
  std::string head;  // the status line and headers
  std::string body;
};

// Waits up to `wait` for `sock` to become readable.
bool readable(int sock, milliseconds wait) {
  pollfd p{sock, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// Reads one answer (a body delimited by Content-Length) within `wait`.
rawAnswer readAnswer(int sock, milliseconds wait = milliseconds(5000)) {
  rawAnswer a;
  std::string in;
  auto until = clock::now() + wait;
  size_t end = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (end == std::string::npos) {
      end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        a.head = in.substr(0, end + 2);
        a.status = std::stoi(a.head.substr(9, 3));
        size_t at = a.head.find("Content-Length: ");
        if (at != std::string::npos)
          length = std::stoul(a.head.substr(at + 16));
      }
    }
    if (end != std::string::npos && in.size() >= end + 4 + length) {
      a.body = in.substr(end + 4, length);
      return a;
    }
    auto left = std::chrono::duration_cast<milliseconds>(until - clock::now());
    if (left.count() <= 0 || !readable(sock, left)) return a;
    char buf[16384];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n <= 0) return a;
    in.append(buf, static_cast<size_t>(n));
  }
}

// True when the server ends the connection within `wait` without sending
// anything more.
bool endsAfter(int sock, milliseconds wait = milliseconds(2000)) {
  if (!readable(sock, wait)) return false;
  char c;
  ssize_t n = ::recv(sock, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool sendAll(int sock, const std::string& data) {
  return ::send(sock, data.data(), data.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(data.size());
}

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    makeExampleRepo(repo_.path());
    server_ = startServerFor(repo_.path(), home_.path());
    ASSERT_NE(server_->port(), 0) << server_->log();
    token_ = slurp(home_ / "token");
    token_.pop_back();
  }
  std::string authLine() const {
    return "Authorization: Bearer " + token_ + "\r\n";
  }
  // `tovalin status` as the user runs it, and how long it took.
  std::pair<runResult, milliseconds> status() const {
    auto t0 = clock::now();
    auto r = runTool({"status"}, {{"PATH", "/usr/bin:/bin"},
                                  {"HOME", home_.path()},
                                  {"TOVALIN_URL", server_->url()},
                                  {"TOVALIN_TOKEN", token_}});
    return {r, std::chrono::duration_cast<milliseconds>(clock::now() - t0)};
  }

  tempDir repo_, home_;
  std::unique_ptr<serverProcess> server_;
  std::string token_;
};

TEST_F(FrontEnd, EndlessHeaderLinesGet431AndHoldNoMemory) {
  long before = peakResidentKiB(server_->pid());
  ASSERT_GT(before, 0);
  int sock = connectTo(server_->port());
  ASSERT_GE(sock, 0);
  ASSERT_TRUE(sendAll(sock, "GET /tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Header lines until the server answers: at most 8 MiB of them.
  std::string lines;
  for (int i = 0; i < 13000; ++i) lines += "a:b\r\n";
  size_t sent = 0;
  while (sent < (8u << 20) && !readable(sock, milliseconds(0))) {
    if (!sendAll(sock, lines)) break;
    sent += lines.size();
  }
  rawAnswer a = readAnswer(sock);
  EXPECT_EQ(a.status, 431) << a.head;
  EXPECT_NE(a.head.find("Connection: close\r\n"), std::string::npos) << a.head;
  EXPECT_TRUE(endsAfter(sock));
  ::close(sock);
  long after = peakResidentKiB(server_->pid());
  std::printf("headers: 431 after %zu bytes sent; peak RSS %ld -> %ld KiB\n",
              sent, before, after);
  EXPECT_LT(after - before, 8 * 1024)
      << before << " KiB -> " << after << " KiB after " << sent << " bytes";

  // Many short header lines are refused by their count alone.
  sock = connectTo(server_->port());
  ASSERT_GE(sock, 0);
  std::string many =
      "GET /cli/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authLine();
  for (int i = 0; i < 120; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
  ASSERT_TRUE(sendAll(sock, many + "\r\n"));
  a = readAnswer(sock);
  EXPECT_EQ(a.status, 431) << a.head;
  EXPECT_EQ(a.body, R"({"error":"request headers are too large"})");
  EXPECT_TRUE(endsAfter(sock));
  ::close(sock);

  // So is a request line past the cap.
  sock = connectTo(server_->port());
  ASSERT_GE(sock, 0);
  ASSERT_TRUE(sendAll(sock, "GET /cli/" + std::string(20000, 'a') +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                authLine() + "\r\n"));
  a = readAnswer(sock);
  EXPECT_EQ(a.status, 431) << a.head;
  EXPECT_TRUE(endsAfter(sock));
  ::close(sock);

  auto [r, took] = status();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(took, milliseconds(2000));
}

// 130 connections that send their request a byte at a time and 64 that
// ask for a page without the token again and again, all from one address
// (127.0.0.2): the address gets 64 connections at most, each is closed
// after one answer or at its deadline, and the tool, from another address,
// is answered at once throughout.
TEST_F(FrontEnd, CrowdsWithoutTheTokenNeitherStarveTheToolNorStay) {
  constexpr int kAskers = 64, kTricklers = 130, kPerAddress = 64;
  constexpr char kAttacker[] = "127.0.0.2";
  int probe = connectTo(server_->port(), kAttacker);
  if (probe < 0) GTEST_SKIP() << "no loopback address " << kAttacker;
  ::close(probe);
  std::this_thread::sleep_for(milliseconds(200));  // its slot is given back

  auto start = clock::now();
  std::vector<int> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    int sock = connectTo(server_->port(), kAttacker);
    ASSERT_GE(sock, 0);
    tricklers.push_back(sock);
  }
  // Those past the address's cap are closed as soon as they are accepted.
  std::vector<bool> gone(tricklers.size(), false);
  std::this_thread::sleep_for(milliseconds(300));
  int admitted = 0;
  for (size_t i = 0; i < tricklers.size(); ++i) {
    gone[i] = endsAfter(tricklers[i], milliseconds(0));
    if (!gone[i]) ++admitted;
  }
  EXPECT_LE(admitted, kPerAddress);
  EXPECT_GT(admitted, kPerAddress / 2);

  const std::string slow =
      "GET /cli/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
      std::string(100, 'z') + "\r\n\r\n";
  std::atomic<bool> done{false};
  std::atomic<int> ended{kTricklers - admitted};
  std::thread trickle([&] {
    for (size_t at = 0; !done && at < slow.size(); ++at) {
      for (size_t i = 0; i < tricklers.size(); ++i) {
        if (gone[i]) continue;
        if (!sendAll(tricklers[i], slow.substr(at, 1)) ||
            endsAfter(tricklers[i], milliseconds(0))) {
          gone[i] = true;
          ++ended;
        }
      }
      for (int t = 0; t < 20 && !done; ++t)
        std::this_thread::sleep_for(milliseconds(10));
    }
  });

  const std::string ask = "GET /tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<int> askersRefused{0}, answersThatClosed{0}, answersKept{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&] {
      // Each asks every 200 ms on its connection, connecting again when
      // the server ends it, until the test is over.
      while (!done) {
        int sock = connectTo(server_->port(), kAttacker);
        if (sock < 0) break;
        while (!done && sendAll(sock, ask)) {
          rawAnswer a = readAnswer(sock, milliseconds(2000));
          if (a.status == 0) {
            ++askersRefused;
            break;
          }
          if (a.head.find("Connection: close\r\n") != std::string::npos &&
              endsAfter(sock)) {
            ++answersThatClosed;
            break;
          }
          ++answersKept;
          std::this_thread::sleep_for(milliseconds(200));
        }
        ::close(sock);
        for (int t = 0; t < 20 && !done; ++t)
          std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }

  // The tool, every half second while the crowd is there.
  milliseconds slowest{0};
  for (int i = 0; i < 6; ++i) {
    auto [r, took] = status();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, milliseconds(2000)) << "status " << i;
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(milliseconds(500));
  }
  // Every trickler is gone by its deadline, 5 s after its accept.
  while (ended < kTricklers && clock::now() - start < milliseconds(8000))
    std::this_thread::sleep_for(milliseconds(50));
  auto tookTricklers = clock::now() - start;
  // The askers, no longer held off by the cap, get answers that close.
  std::this_thread::sleep_for(milliseconds(700));
  done = true;
  trickle.join();
  for (auto& t : askers) t.join();
  for (int sock : tricklers) ::close(sock);

  std::printf(
      "crowd: %d of %d tricklers admitted, all gone after %lld ms; askers "
      "refused %d times, answered and closed %d times; slowest status %lld "
      "ms\n",
      admitted, kTricklers,
      static_cast<long long>(
          std::chrono::duration_cast<milliseconds>(tookTricklers).count()),
      askersRefused.load(), answersThatClosed.load(),
      static_cast<long long>(slowest.count()));
  EXPECT_EQ(ended.load(), kTricklers);
  EXPECT_LT(tookTricklers, milliseconds(7500));
  EXPECT_GT(askersRefused.load(), 0);
  EXPECT_GT(answersThatClosed.load(), 0);
  EXPECT_EQ(answersKept.load(), 0);
}

// Raw requests whose framing is unsafe: each gets 400 and the connection
// ends, so what follows the headers is never taken for a request.
TEST_F(FrontEnd, ABodyThatCouldBeReadTwoWaysIsRefusedAndTheConnectionEnds) {
  const std::string smuggled =
      "GET /cli/nope HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authLine() + "\r\n";
  const std::string capture =
      "POST /cli/capture HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authLine();
  const std::string smuggledLength = std::to_string(smuggled.size());
  const std::pair<std::string, std::string> cases[] = {
      {"GET /tokens HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
       "Content-Length: " +
           smuggledLength + "\r\n\r\n" + smuggled,
       "more than one Content-Length header"},
      {capture + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}\n",
       "more than one Content-Length header"},
      {capture + "Transfer-Encoding: xchunked\r\nContent-Length: " +
           smuggledLength + "\r\n\r\n" + smuggled,
       "unknown Transfer-Encoding"},
      {capture + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled,
       "unknown Transfer-Encoding"},
      {capture +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
           "0\r\n\r\n" +
           smuggled,
       "both Content-Length and Transfer-Encoding"},
  };
  for (const auto& [request, why] : cases) {
    SCOPED_TRACE(request);
    int sock = connectTo(server_->port());
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(sendAll(sock, request));
    rawAnswer a = readAnswer(sock);
    EXPECT_EQ(a.status, 400) << a.head;
    EXPECT_EQ(a.body, R"({"error":")" + why + R"("})");
    EXPECT_NE(a.head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(endsAfter(sock));
    ::close(sock);
  }
  server_->stop();
  EXPECT_EQ(server_->log().find("/cli/nope"), std::string::npos)
      << server_->log();
  EXPECT_EQ(server_->log().find(" 200 "), std::string::npos) << server_->log();
}

// An answer says "Connection: close" exactly when the connection then ends,
// and never promises a number of requests: a client that believes the
// headers never sends a request into a connection being closed.
TEST_F(FrontEnd, ConnectionHeadersSayWhatTheServerDoes) {
  int sock = connectTo(server_->port());
  ASSERT_GE(sock, 0);
  const std::string capture =
      R"({"os":"ubuntu","packages":null,"dotfiles":{"dot-note":")" +
      base64("kept\n") + R"("}})";
  const std::string requests[] = {
      "GET /cli/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authLine() + "\r\n",
      "GET /cli/payload?os=ubuntu HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
          authLine() + "\r\n",
      // Once the token was shown, a page without it keeps the connection.
      "GET /tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /cli/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authLine() + "\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    ASSERT_TRUE(sendAll(sock, request));
    rawAnswer a;
    if (request.starts_with("GET /cli/payload")) {
      // Streamed, in chunks: read to the last one.
      std::string in;
      while (in.find("\r\n0\r\n\r\n") == std::string::npos &&
             readable(sock, milliseconds(5000))) {
        char buf[16384];
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      a.head = in.substr(0, in.find("\r\n\r\n") + 2);
      a.status = in.starts_with("HTTP/1.1 200") ? 200 : 0;
      EXPECT_NE(a.head.find("Transfer-Encoding: chunked"), std::string::npos);
    } else {
      a = readAnswer(sock);
    }
    EXPECT_EQ(a.status, 200) << a.head << a.body;
    EXPECT_EQ(a.head.find("Connection:"), std::string::npos) << a.head;
    EXPECT_EQ(a.head.find("Keep-Alive"), std::string::npos) << a.head;
  }
  EXPECT_FALSE(endsAfter(sock, milliseconds(300)));
  // A request with a body ends its connection, and its answer says so.
  ASSERT_TRUE(sendAll(
      sock, "POST /cli/capture HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authLine() +
                "Content-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(capture.size()) + "\r\n\r\n" + capture));
  rawAnswer captured = readAnswer(sock);
  EXPECT_EQ(captured.status, 200) << captured.head << captured.body;
  EXPECT_NE(captured.head.find("Connection: close\r\n"), std::string::npos)
      << captured.head;
  EXPECT_EQ(captured.head.find("Keep-Alive"), std::string::npos);
  EXPECT_TRUE(endsAfter(sock));
  ::close(sock);

  // HTTP/1.0 asking to keep the connection: kept, and said so.
  sock = connectTo(server_->port());
  ASSERT_GE(sock, 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sendAll(sock, "GET /cli/status HTTP/1.0\r\n" + authLine() +
                                  "Connection: keep-alive\r\n\r\n"));
    rawAnswer a = readAnswer(sock);
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_NE(a.head.find("Connection: Keep-Alive\r\n"), std::string::npos)
        << a.head;
    EXPECT_EQ(a.head.find("Keep-Alive:"), std::string::npos) << a.head;
  }
  ::close(sock);

  // Without the token: each answer closes, and says so.
  for (const char* path : {"/tokens", "/cli/status", "/nowhere"}) {
    SCOPED_TRACE(path);
    sock = connectTo(server_->port());
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(sendAll(sock, std::string("GET ") + path +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    rawAnswer a = readAnswer(sock);
    EXPECT_NE(a.status, 0);
    EXPECT_NE(a.head.find("Connection: close\r\n"), std::string::npos)
        << a.head;
    EXPECT_TRUE(endsAfter(sock));
    ::close(sock);
  }
}

}  // namespace
}  // namespace tovalin::testing

// A bounded load on the real tovalin-server over loopback: parallel status
// and payload requests, then twenty captures at once. It asserts that no
// answer fails and no capture is lost or mixed with another; the figures it
// prints are for reading, never compared.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "harness.h"
#include "server_harness.h"

namespace tovalin::testing {
namespace {

using nlohmann::json;

constexpr int kReaders = 8;
constexpr int kRounds = 25;  // each a status and a payload request
constexpr int kCaptures = 20;

double millisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - t0)
      .count();
}

// The added and removed lines of a unified diff, headers left out.
std::string changedLines(const std::string& diff) {
  // For "@@ -2,0 +3 @@\n+load-07\n" the result is "+load-07\n": the hunk line starts with neither
  // sign and is dropped, as context lines are.
  std::string out;
  size_t start = 0;
  while (start < diff.size()) {
    // A last line without a newline makes `end` npos. substr then takes the rest of the text, and
    // the next line moves `start` to the end so that the loop stops.
    size_t end = diff.find('\n', start);
    std::string line = diff.substr(start, end - start);
    start = end == std::string::npos ? diff.size() : end + 1;
    // File headers also begin with a plus or minus sign, so they have to be ruled out before the
    // test below.
    bool header = line.starts_with("+++") || line.starts_with("---");
    if (!header && (line.starts_with("+") || line.starts_with("-")))
      out += line + "\n";
  }
  return out;
}

// The two-digit padding makes text order equal number order: load-02 sorts before load-10. The
// list expected at the end of the test depends on that.
std::string loadName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "load-%02d", i);
  return buf;
}

TEST(ServerLoad, ParallelReadsAndTwentyConcurrentCapturesLoseNothing) {
  tempDir repo, home;
  makeExampleRepo(repo.path());
  // A list in the form captures write, so each commit's diff is its own line.
  writeFile(repo / "packages/ubuntu.txt", "curl\ngit\nripgrep\nvim\n");
  gitIn(repo.path(), {"commit", "-q", "-am", "sorted list"});
  serverProcess server(
      {"--repo", repo.path(), "--port", "0", "--token-file", home / "token"},
      {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path()}, {"USER", "alice"}});
  ASSERT_NE(server.port(), 0) << server.log();
  std::string token = slurp(home / "token");
  token.pop_back();
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  auto client = [&] {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server.port());
    c->set_read_timeout(30);
    return c;
  };
  auto wantPayload = client()->Get("/cli/payload?os=ubuntu", auth);
  ASSERT_TRUE(wantPayload);

  // Reads alone: every answer must be whole and the same.
  std::atomic<int> failures{0};
  std::mutex noteMutex;
  std::vector<std::string> notes;  // the first few failures, described
  auto failed = [&](const std::string& what, const httplib::Result& r) {
    ++failures;
    std::lock_guard lock(noteMutex);
    if (notes.size() >= 5) return;
    notes.push_back(
        what + ": " +
        (r ? "HTTP " + std::to_string(r->status) + " (" +
                 std::to_string(r->body.size()) + " bytes) " +
                 r->body.substr(0, 200)
           : "error " + httplib::to_string(r.error())));
  };
  auto allNotes = [&] {
    std::lock_guard lock(noteMutex);
    std::string text;
    for (const auto& n : notes) text += n + "\n";
    return text;
  };
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      auto c = client();
      for (int i = 0; i < kRounds; ++i) {
        auto status = c->Get("/cli/status", auth);
        if (!status || status->status != 200 ||
            status->body.find("\"summary\"") == std::string::npos) {
          failed("status", status);
        }
        auto payload = c->Get("/cli/payload?os=ubuntu", auth);
        if (!payload || payload->status != 200 ||
            payload->body != wantPayload->body) {
          failed("payload", payload);
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  double readMs = millisSince(t0);
  EXPECT_EQ(failures.load(), 0) << allNotes();
  std::printf(
      "load: %d status and payload requests on %d connections in %.0f ms "
      "(%.0f/s)\n",
      2 * kReaders * kRounds, kReaders, readMs,
      2 * kReaders * kRounds * 1000 / readMs);

  // Twenty captures released at once, with readers alongside.
  std::vector<std::string> shas(kCaptures);
  std::latch go(kCaptures);
  std::atomic<bool> capturing{true};
  std::atomic<int> readsDuring{0};
  readers.clear();
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      auto c = client();
      while (capturing) {
        auto status = c->Get("/cli/status", auth);
        if (!status || status->status != 200) failed("status", status);
        auto payload = c->Get("/cli/payload?os=ubuntu", auth);
        if (!payload || payload->status != 200 ||
            !payload->body.starts_with("\x1f\x8b")) {
          failed("payload", payload);
        }
        readsDuring += 2;
      }
    });
  }
  t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> capturers;
  for (int i = 0; i < kCaptures; ++i) {
    capturers.emplace_back([&, i] {
      json body = {
          {"dotfiles",
           {{"load/" + loadName(i), base64("capture " + loadName(i) + "\n")}}},
          {"merge", true},
          {"os", "ubuntu"},
          {"packages", {loadName(i)}}};
      auto c = client();
      go.arrive_and_wait();
      auto r = c->Post("/cli/capture", auth, body.dump(), "application/json");
      if (!r || r->status != 200) {
        failed("capture " + loadName(i), r);
        return;
      }
      shas[static_cast<size_t>(i)] = json::parse(r->body).value("sha", "");
    });
  }
  for (auto& t : capturers) t.join();
  double captureMs = millisSince(t0);
  capturing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0) << allNotes();
  std::printf("load: %d concurrent captures in %.0f ms, %d reads alongside\n",
              kCaptures, captureMs, readsDuring.load());

  // Twenty commits in one line, each holding its own change and no other.
  EXPECT_EQ(gitIn(repo.path(), {"rev-list", "--count", "HEAD"}),
            std::to_string(2 + kCaptures) + "\n");
  EXPECT_EQ(std::set<std::string>(shas.begin(), shas.end()).size(),
            static_cast<size_t>(kCaptures));
  for (int i = 0; i < kCaptures; ++i) {
    const std::string& sha = shas[static_cast<size_t>(i)];
    SCOPED_TRACE(loadName(i));
    ASSERT_EQ(sha.size(), 40u);
    EXPECT_EQ(gitIn(repo.path(), {"show", "--format=", "--name-only", sha}),
              "dotfiles/load/" + loadName(i) + "\npackages/ubuntu.txt\n");
    std::string diff = gitIn(repo.path(), {"diff", "--unified=0", sha + "^",
                                           sha, "--", "packages/ubuntu.txt"});
    EXPECT_EQ(changedLines(diff), "+" + loadName(i) + "\n") << diff;
  }
  // Every capture's name is in, each appended in the order the captures
  // were committed, after the lines that were there.
  std::string list = slurp(repo / "packages/ubuntu.txt");
  const std::string kept = "curl\ngit\nripgrep\nvim\n";
  EXPECT_TRUE(list.starts_with(kept)) << list;
  std::vector<std::string> added;
  for (size_t start = kept.size(), lf; start < list.size(); start = lf + 1) {
    lf = list.find('\n', start);
    if (lf == std::string::npos) lf = list.size();
    added.push_back(list.substr(start, lf - start));
  }
  std::sort(added.begin(), added.end());
  std::vector<std::string> want;
  for (int i = 0; i < kCaptures; ++i) want.push_back(loadName(i));
  EXPECT_EQ(added, want);
  EXPECT_EQ(gitIn(repo.path(), {"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace tovalin::testing

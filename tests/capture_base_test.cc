// Captures against a repository that moved on, on the real tovalin-server:
// the base each dotfile comes with is checked under the repository's lock,
// two machines editing one file never overwrite each other, and a capture
// waits only for the payloads already being read.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "harness.h"
#include "record.h"
#include "server_harness.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

using nlohmann::json;
using clock = std::chrono::steady_clock;

std::string hexOf(std::string_view data) {
  return hexDigest(contentDigest(data));
}

double secondsSince(clock::time_point t0) {
  return std::chrono::duration<double>(clock::now() - t0).count();
}

class CaptureBase : public servedRepoTest {
 protected:
  httplib::Headers auth() const {
    return {{"Authorization", "Bearer " + token()}};
  }
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    c->set_read_timeout(60);
    return c;
  }
  // Files written (or, for nullopt, removed) and committed, as the owner or
  // another machine would.
  void commit(const std::map<std::string, std::optional<std::string>>& files) {
    for (const auto& [rel, data] : files) {
      if (data) {
        writeFile(repo_ / rel, *data);
      } else {
        git({"rm", "-q", rel});
      }
    }
    git({"add", "-A"});
    git({"commit", "-q", "-m", "from another machine"});
  }
  std::map<std::string, std::string> toolEnv(const std::string& home,
                                             const std::string& url) const {
    return {{"HOME", home},
            {"PATH", "/usr/bin:/bin"},
            {"NO_PROXY", "127.0.0.1"},
            {"TOVALIN_URL", url},
            {"TOVALIN_TOKEN", token()},
            {"TZ", "UTC"},
            {"LC_ALL", "C.UTF-8"}};
  }

};

// Each row: the repository as another machine left it, then a capture whose
// bases say what this machine compared with.
TEST_F(CaptureBase, ACaptureOverAMovedFileIsRefusedWhole) {
  const std::string vimrc = slurp(repo_ / "dotfiles/dot-vimrc");
  const std::string bashrc = slurp(repo_ / "dotfiles/dot-bashrc");
  std::map<std::string, std::optional<std::string>> many;
  for (int i = 0; i < 25; ++i)
    many[fmt::format("dotfiles/many/f{:02}", i)] = "theirs\n";
  struct row {
    const char* name;
    std::map<std::string, std::optional<std::string>> before;  // committed
    json dotfiles;  // path -> contents, as sent
    json base;      // as sent; null: no member
    int status;
    std::string error;  // "" for a commit
  };
  const row rows[] = {
      {"the base still holds",
       {},
       {{"dot-vimrc", "mine\n"}},
       {{"dot-vimrc", hexOf(vimrc)}},
       200,
       ""},
      {"one of two moved: neither is written",
       {{"dotfiles/dot-bashrc", "theirs\n"}},
       {{"dot-bashrc", "mine\n"}, {"dot-vimrc", "mine, again\n"}},
       {{"dot-bashrc", hexOf(bashrc)}, {"dot-vimrc", hexOf("mine\n")}},
       409,
       "dotfiles/dot-bashrc changed in the repo after this machine compared "
       "it"},
      {"removed since",
       {{"dotfiles/dot-profile", std::nullopt}},
       {{"dot-profile", "mine\n"}},
       {{"dot-profile", hexOf("anything\n")}},
       409,
       "dotfiles/dot-profile (now removed) changed in the repo after this "
       "machine compared it"},
      {"none there when compared, one there now",
       {{"dotfiles/dot-new", "theirs\n"}},
       {{"dot-new", "mine\n"}},
       {{"dot-new", ""}},
       409,
       "dotfiles/dot-new changed in the repo after this machine compared it"},
      {"none there when compared, none now",
       {},
       {{"dot-newer", "mine\n"}},
       {{"dot-newer", ""}},
       200,
       ""},
      {"upper-case digits name the same digest",
       {},
       {{"dot-vimrc", "mine, in capitals\n"}},
       {{"dot-vimrc", [] {
          std::string h = hexOf("mine\n");
          for (char& c : h) c = static_cast<char>(std::toupper(c));
          return h;
        }()}},
       200,
       ""},
      {"moved to just what this machine sends: nothing is lost",
       {{"dotfiles/dot-vimrc", "same\n"}},
       {{"dot-vimrc", "same\n"}, {"dot-newest", "mine\n"}},
       {{"dot-vimrc", hexOf("mine, in capitals\n")}, {"dot-newest", ""}},
       200,
       ""},
      {"an old tool sends no base",
       {{"dotfiles/dot-vimrc", "theirs\n"}},
       {{"dot-vimrc", "an old tool's\n"}},
       nullptr,
       200,
       ""},
      {"a base for a file not sent is no matter",
       {},
       {{"dot-vimrc", "mine at last\n"}},
       {{"dot-vimrc", hexOf("an old tool's\n")}, {"dot-bashrc", hexOf("x")}},
       200,
       ""},
      {"not a digest",
       {},
       {{"dot-vimrc", "mine\n"}},
       {{"dot-vimrc", "abc"}},
       400,
       "base of dotfile \"dot-vimrc\" is not a SHA-256 digest"},
      {"many moved: twenty named, the rest counted",
       many,
       [&] {
         json d;
         for (const auto& [rel, data] : many) d[rel.substr(9)] = "mine\n";
         return d;
       }(),
       [&] {
         json d;
         for (const auto& [rel, data] : many) d[rel.substr(9)] = "";
         return d;
       }(),
       409,
       [] {
         std::string names;
         for (int i = 0; i < 20; ++i)
           names += fmt::format("{}dotfiles/many/f{:02}", i ? ", " : "", i);
         return "25 dotfiles changed in the repo after this machine compared "
                "them: " +
                names + " and 5 more";
       }()},
  };
  auto c = client();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.before.empty()) commit(r.before);
    const std::string before = head();
    json dotfiles = json::object();
    for (const auto& [path, data] : r.dotfiles.items())
      dotfiles[path] = base64(data.get<std::string>());
    json body{{"os", "ubuntu"}, {"packages", nullptr}, {"dotfiles", dotfiles}};
    if (!r.base.is_null()) body["base"] = r.base;
    auto answer = c->Post("/cli/capture", auth(), body.dump(),
                          "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.status) << answer->body;
    if (r.status == 200) {
      for (const auto& [path, data] : r.dotfiles.items())
        EXPECT_EQ(slurp(repo_ / ("dotfiles/" + path)), data.get<std::string>());
      continue;
    }
    EXPECT_EQ(answer->body, json({{"error", r.error}}).dump());
    EXPECT_EQ(head(), before);
    EXPECT_EQ(git({"status", "--porcelain", "--ignored"}), "");
  }
}

// Two machines edit the same file; B's capture reaches the service only
// after A's has been committed (its request held back by a forwarding
// proxy between B's payload download and its post). B learns of the
// conflict, nothing of B's is committed or recorded, and B's next apply
// keeps B's edit in a backup.
TEST_F(CaptureBase, TwoMachinesEditingOneFileNeverOverwriteEachOther) {
  // A name that is a terminal control sequence, to see the names escaped.
  const std::string evil = "dot-x\x1b]0;owned\a";
  commit({{"dotfiles/" + evil, "repo\n"}});
  tempDir homeA, homeB;
  testServer proxy;
  std::atomic<int> held{0};
  std::string heldRun;  // A's capture, run while B's waits
  auto forward = [&](const httplib::Request& req, httplib::Response& res) {
    auto upstream = client();
    httplib::Headers h{{"Authorization", req.get_header_value("Authorization")}};
    std::string target = req.path;
    if (!req.params.empty()) target += "?os=" + req.get_param_value("os");
    httplib::Result r =
        req.method == "POST"
            ? upstream->Post(target, h, req.body, "application/json")
            : upstream->Get(target, h);
    if (!r) {
      res.status = 502;
      return;
    }
    res.status = r->status;
    res.set_content(r->body, r->get_header_value("Content-Type"));
  };
  auto envA = toolEnv(homeA.path(), server_->url());
  auto envB = toolEnv(homeB.path(), proxy.url());
  for (const char* path : {"/cli/payload", "/cli/status", "/cli/whoami"})
    proxy.on(path, forward);
  proxy.on("/cli/capture", [&](const httplib::Request& req,
                               httplib::Response& res) {
    if (held++ == 0) {
      auto a = runTool({"capture", "--os", "ubuntu", "--skip-packages"}, envA);
      heldRun = std::to_string(a.status) + "\n" + a.out + a.err;
    }
    forward(req, res);
  });
  const std::vector<std::string> apply{"apply", "--os", "ubuntu",
                                       "--skip-packages", "--skip-setup"};
  ASSERT_EQ(runTool(apply, envA).status, 0);
  auto appliedB = runTool(apply, envB);
  ASSERT_EQ(appliedB.status, 0) << appliedB.err;
  const std::string evilHome = "." + evil.substr(4);
  writeFile(homeA / ".bashrc", "A's edit\n");
  writeFile(homeA / evilHome, "A's\n");
  writeFile(homeB / ".bashrc", "B's edit\n");
  writeFile(homeB / evilHome, "B's\n");
  const std::string before = head();

  auto b = runTool({"capture", "--os", "ubuntu", "--skip-packages"}, envB);
  EXPECT_EQ(held.load(), 1);
  EXPECT_TRUE(heldRun.starts_with("0\n")) << heldRun;
  const std::string afterA = head();
  EXPECT_NE(afterA, before);
  EXPECT_EQ(b.status, 1) << b.out << b.err;
  EXPECT_EQ((b.out + b.err).find("\x1b]0"), std::string::npos) << b.err;
  EXPECT_TRUE(b.err.ends_with(
      stepLine("conflict: the repo changed while this capture was compared "
               "\u2014 nothing was committed") +
      "tovalin: 2 dotfiles changed in the repo after this machine compared "
      "them: dotfiles/dot-bashrc, dotfiles/dot-x\\x1b]0;owned\\a "
      "\u2014 run `tovalin diff` to see what changed, then capture again\n"))
      << b.err;
  // A's commit stands alone.
  EXPECT_EQ(head(), afterA);
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-bashrc"), "A's edit\n");
  EXPECT_EQ(slurp(repo_ / ("dotfiles/" + evil)), "A's\n");

  // B's record still holds what B applied: both files count as changed on
  // both sides, and the next apply keeps B's edits.
  auto dry = runTool({"capture", "--os", "ubuntu", "--skip-packages", "-n"},
                     envB);
  EXPECT_NE(dry.out.find("   .bashrc\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.err.find("conflict:"), std::string::npos) << dry.err;
  auto again = runTool(apply, envB);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(slurp(homeB / ".bashrc"), "A's edit\n");
  EXPECT_EQ(slurp(homeB / ".bashrc.tovalin.bak"), "B's edit\n");
  EXPECT_EQ(slurp(homeB / (evilHome + ".tovalin.bak")), "B's\n");
  EXPECT_EQ(head(), afterA);
}

// Twelve clients fetch payloads of a 2,000-file repository back to back
// while one capture comes in: it waits for the payloads already being read,
// never for those asked for after it, so it ends within a few payloads'
// time, while the readers keep going until it has (or a cap far above
// that bound, where a capture kept out for good would end the test).
TEST_F(CaptureBase, ACaptureWaitsOnlyForThePayloadsAlreadyBeingRead) {
  std::map<std::string, std::optional<std::string>> files;
  // Small files: reading them is most of a payload's time, and that part
  // is under the lock.
  const std::string text = "set x=1\n";
  for (int i = 0; i < 2000; ++i)
    files[fmt::format("dotfiles/dot-config/app{}/f{}.conf", i % 40, i)] =
        text + std::to_string(i) + "\n";
  commit(files);
  auto c = client();
  auto post = [&](const std::string& data) {
    json body{{"os", "ubuntu"},
              {"packages", nullptr},
              {"dotfiles", {{"dot-vimrc", base64(data)}}}};
    auto t0 = clock::now();
    auto r = c->Post("/cli/capture", auth(), body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return secondsSince(t0);
  };
  double alone = post("alone\n");

  constexpr int kReaders = 12;
  constexpr double kCap = 20;  // seconds the readers go on at most
  std::atomic<bool> stop{false};
  std::atomic<int> started{0}, failed{0};
  std::mutex mu;
  double slowest = 0;  // the longest payload seen, in seconds
  std::vector<std::thread> readers;
  auto t0 = clock::now();
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      auto rc = client();
      bool counted = false;
      while (!stop && secondsSince(t0) < kCap) {
        auto t = clock::now();
        auto r = rc->Get("/cli/payload?os=ubuntu", auth());
        if (!r || r->status != 200) ++failed;
        double took = secondsSince(t);
        {
          std::lock_guard hold(mu);
          slowest = std::max(slowest, took);
        }
        if (!counted) {
          counted = true;
          ++started;
        }
      }
    });
  }
  // Every reader has had a payload, so the load is steady.
  while (started < kReaders && secondsSince(t0) < kCap)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double underLoad = post("under load\n");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-vimrc"), "under load\n");
  // The readers running when it came, each at most the slowest payload,
  // then its own work, slowed by the load as much as a payload is: a bound
  // that grows with the machine's load, far below the cap.
  double bound = 4 * slowest + 8 * alone + 2;
  std::printf("capture alone %.3f s, under load %.3f s; slowest payload "
              "%.3f s; bound %.3f s\n",
              alone, underLoad, slowest, bound);
  EXPECT_LT(underLoad, bound);
}

// status answers from the last summary while a capture holds the lock: a
// git that stops at commit-tree until told to go on holds one there.
TEST_F(CaptureBase, StatusAnswersWhileACaptureHoldsTheRepository) {
  tempDir bin, marks, home;
  writeScript(bin.path(), "git",
              "case \"$*\" in *commit-tree*)\n"
              "  : > '" + marks / "in-commit" + "'\n"
              "  i=0\n"
              "  while [ ! -e '" + marks / "go-on" + "' ] && [ $i -lt 300 ]; do\n"
              "    sleep 0.1; i=$((i+1))\n"
              "  done;;\n"
              "esac\n"
              "exec /usr/bin/git \"$@\"\n");
  serverProcess s({"--repo", repo_.path(), "--port", "0", "--token-file",
                   home / "token"},
                  {{"PATH", bin.path() + ":/usr/bin:/bin"},
                   {"HOME", home.path()},
                   {"USER", "alice"}});
  ASSERT_NE(s.port(), 0) << s.log();
  httplib::Headers h{
      {"Authorization", "Bearer " + trimmed(slurp(home / "token"))}};
  auto c = std::make_unique<httplib::Client>("127.0.0.1", s.port());
  c->set_read_timeout(60);
  auto first = c->Get("/cli/status", h);
  ASSERT_TRUE(first && first->status == 200);
  std::atomic<bool> captured{false};
  std::thread capture([&] {
    auto cc = std::make_unique<httplib::Client>("127.0.0.1", s.port());
    cc->set_read_timeout(60);
    json body{{"os", "ubuntu"},
              {"packages", nullptr},
              {"dotfiles", {{"dot-vimrc", base64("mine\n")}}}};
    auto r = cc->Post("/cli/capture", h, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    captured = true;
  });
  auto t0 = clock::now();
  while (slurp(marks / "in-commit") == "<missing>" && secondsSince(t0) < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto during = c->Get("/cli/status", h);
  bool answeredDuring = !captured;
  writeFile(marks / "go-on", "");
  capture.join();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);
  EXPECT_TRUE(answeredDuring);
  EXPECT_EQ(json::parse(during->body)["summary"],
            json::parse(first->body)["summary"]);
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-vimrc"), "mine\n");
}

}  // namespace
}  // namespace tovalin::testing

// What keeps capture from harming the repository and the tool from leaking
// its own files, on the real tovalin-server with several HOMEs: the tool's
// token, saved service and state reached through links, names that are
// terminal control sequences, machines without an apply on record, secrets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "harness.h"
#include "record.h"
#include "server_harness.h"
#include "store.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

namespace fs = std::filesystem;

class CaptureGuard : public servedRepoTest {
 protected:
  void SetUp() override {
    servedRepoTest::SetUp();
    // Nothing installed: diff asks the package manager, never this host's.
    writeScript(bin_.path(), "apt-mark", "exit 0\n");
  }
  runResult applyIn(const std::string& home,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"apply", "--os", "ubuntu", "--skip-packages",
                                  "--skip-setup"};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool(home, args);
  }
  runResult captureIn(const std::string& home,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"capture", "--os", "ubuntu",
                                  "--skip-packages"};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool(home, args);
  }
};

// A tracked dotfile that is a link to one of the tool's own files, reached
// every way a home can lead there: no command reads, shows, sends or writes
// through it, and each names it once.
TEST_F(CaptureGuard, NoCommandGoesThroughALinkToTheToolsOwnFiles) {
  struct linkCase {
    const char* name;
    // Makes the home's links; returns the path of the file to guard.
    std::function<std::string(const tempDir&)> arrange;
    const char* rel;    // the repository entry that lands on it
    const char* shown;  // as the step line names it
  };
  const linkCase cases[] = {
      {"dotfile linked to the token",
       [](const tempDir& h) {
         fs::remove(h / ".bashrc");
         fs::create_symlink(h / ".config/tovalin/token", h / ".bashrc");
         return h / ".config/tovalin/token";
       },
       "dot-bashrc", ".bashrc"},
      {"dotfile linked by a relative link to the saved service",
       [](const tempDir& h) {
         fs::remove(h / ".vimrc");
         fs::create_symlink(".config/tovalin/url", h / ".vimrc");
         return h / ".config/tovalin/url";
       },
       "dot-vimrc", ".vimrc"},
      {"dotfile that is a second name of the token",
       [](const tempDir& h) {
         fs::remove(h / ".profile");
         fs::create_hard_link(h / ".config/tovalin/token", h / ".profile");
         return h / ".config/tovalin/token";
       },
       "dot-profile", ".profile"},
      {"token file itself a link into a tracked directory",
       [](const tempDir& h) {
         fs::create_directories(h / ".secrets");
         fs::rename(h / ".config/tovalin/token", h / ".secrets/tovalin-token");
         fs::create_symlink(h / ".secrets/tovalin-token",
                            h / ".config/tovalin/token");
         return h / ".secrets/tovalin-token";
       },
       "dot-secrets/tovalin-token", ".secrets/tovalin-token"},
      {"saved service a link into a tracked directory",
       [](const tempDir& h) {
         fs::create_directories(h / "notes");
         fs::rename(h / ".config/tovalin/url", h / "notes/service");
         fs::create_symlink("../../notes/service", h / ".config/tovalin/url");
         return h / "notes/service";
       },
       "notes/service", "notes/service"},
      {"state directory a link",
       [](const tempDir& h) {
         fs::create_directories(h / "kept");
         fs::rename(h / ".local/state/tovalin", h / "kept/tovalin");
         fs::create_symlink(h / "kept/tovalin", h / ".local/state/tovalin");
         return h / "kept/tovalin/state.db";
       },
       "kept/tovalin/state.db", "kept/tovalin/state.db"},
      {"dotfile linked to a directory holding the state",
       [](const tempDir& h) {
         fs::create_symlink(h / ".local/state", h / "st");
         return h / ".local/state/tovalin/state.db";
       },
       "st/tovalin/state.db", "st/tovalin/state.db"},
      {"dotfile two directories below a link to an ancestor of the state",
       [](const tempDir& h) {
         fs::create_symlink(h / ".local", h / "lc");
         return h / ".local/state/tovalin/state.db";
       },
       "lc/state/tovalin/state.db", "lc/state/tovalin/state.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir repo;  // each case on a repository of its own
    makeExampleRepo(repo.path());
    serverProcess server({"--repo", repo.path(), "--port", "0",
                          "--token-file", state_ / "token", "--login",
                          "alice"},
                         {{"PATH", "/usr/bin:/bin"}, {"HOME", state_.path()}});
    ASSERT_NE(server.port(), 0) << server.log();
    tempDir h;
    auto r = runTool({"--url", server.url(), "login"}, env(h.path()),
                     token() + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(applyIn(h.path()).status, 0);
    const std::string guarded = c.arrange(h);
    const std::string before = slurp(guarded);
    ASSERT_NE(before, "<missing>");
    writeFile(repo / ("dotfiles/" + std::string(c.rel)),
              "the repository's own\n");
    gitIn(repo.path(), {"add", "-A"});
    gitIn(repo.path(), {"commit", "-q", "-m", "names the tool's file"});
    const std::string repoHead = trimmed(gitIn(repo.path(), {"rev-parse", "HEAD"}));

    auto diff = tool(h.path(), {"diff", "--os", "ubuntu"});
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_EQ(diff.out.find(trimmed(before)), std::string::npos) << diff.out;
    const std::string notReading = stepLine(
        "dotfiles: not reading " + std::string(c.shown) +
        " \u2014 it is tovalin's own");
    EXPECT_NE(diff.err.find(notReading), std::string::npos) << diff.err;

    for (bool dryRun : {true, false}) {
      auto cap = captureIn(h.path(), dryRun ? std::vector<std::string>{"-n"}
                                            : std::vector<std::string>{});
      EXPECT_EQ(cap.status, 1) << cap.err;
      EXPECT_NE(cap.err.find(notReading), std::string::npos) << cap.err;
      EXPECT_EQ(cap.out.find(c.shown), std::string::npos) << cap.out;
    }
    EXPECT_EQ(trimmed(gitIn(repo.path(), {"rev-parse", "HEAD"})), repoHead);

    auto ap = applyIn(h.path());
    EXPECT_EQ(ap.status, 0) << ap.err;
    EXPECT_NE(ap.err.find(stepLine("dotfiles: not placing " +
                                   std::string(c.shown) +
                                   " \u2014 it is tovalin's own")),
              std::string::npos)
        << ap.err;
    if (!std::string(c.rel).ends_with("state.db")) {
      EXPECT_EQ(slurp(guarded), before);
    }
    auto st = tool(h.path(), {"status"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_TRUE(st.out.starts_with("logged in as alice\n")) << st.out;
  }
}

// A dangling link on a tracked name that points where the token would go:
// apply writes nothing through it, so no login is made from the repository.
TEST_F(CaptureGuard, ApplyWritesNothingThroughALinkToAMissingOwnFile) {
  tempDir h;
  fs::create_directories(h / ".config/tovalin");
  fs::create_symlink(h / ".config/tovalin/token", h / ".bashrc");
  auto viaEnv = env(h.path());
  viaEnv["TOVALIN_TOKEN"] = token();
  viaEnv["TOVALIN_URL"] = server_->url();
  auto r = runTool({"apply", "--os", "ubuntu", "--skip-packages",
                    "--skip-setup"},
                   viaEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(stepLine("dotfiles: not placing .bashrc \u2014 it is "
                                "tovalin's own")),
            std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(h / ".config/tovalin/token"), "<missing>");
}

// Names that hold terminal control sequences reach the terminal escaped, in
// every line that names them.
TEST_F(CaptureGuard, NamesAreEscapedInEveryLine) {
  const std::string evil = "x\x1b]0;owned\a\x1b[2J";
  const std::string shown = "x\\x1b]0;owned\\a\\x1b[2J";
  tempDir a;
  login(a.path());
  commit({{"dotfiles/" + evil, "repo\n"}});
  ASSERT_EQ(applyIn(a.path()).status, 0);
  writeFile(a / evil, "edited here\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"diff", "--os", "ubuntu"},
           {"capture", "--os", "ubuntu", "--skip-packages", "-n"},
       }) {
    auto r = tool(a.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ((r.out + r.err).find("\x1b]0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
  }
  // The same edit made in the repository too: the conflict list.
  commit({{"dotfiles/" + evil, "repo, edited\n"}});
  auto conflict = captureIn(a.path());
  EXPECT_EQ(conflict.status, 1);
  EXPECT_EQ((conflict.out + conflict.err).find("\x1b]0"), std::string::npos);
  EXPECT_NE(conflict.out.find("   " + shown + "\n"), std::string::npos)
      << conflict.out;
}

// A machine that never applied knows neither side of a difference: its stock
// .bashrc must not replace the repository's curated one unless forced.
TEST_F(CaptureGuard, NoApplyOnRecordSendsNothingUntilForced) {
  tempDir c;
  login(c.path());
  writeFile(c / ".bashrc", "# Debian's stock .bashrc\n");
  writeFile(c / ".vimrc", inRepo("dotfiles/dot-vimrc"));  // the same
  const std::string before = head();
  const std::string listed =
      stepLine("dotfiles: 1 changed of 5 tracked") +
      stepLine("1 dotfile(s) differ from the repo, and this machine has no "
               "apply on record:");
  const std::string refusal =
      "tovalin: nothing sent: with no apply on record, which side changed "
      "them is unknown \u2014 `tovalin diff` shows the differences, `tovalin "
      "apply` takes the repo's version, `tovalin capture --force` sends this "
      "machine's\n";
  for (bool dryRun : {false, true}) {
    auto r = captureIn(c.path(), dryRun ? std::vector<std::string>{"-n"}
                                        : std::vector<std::string>{});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "   .bashrc\n");
    EXPECT_EQ(r.err, listed + refusal);
  }
  EXPECT_EQ(head(), before);
  EXPECT_NE(inRepo("dotfiles/dot-bashrc"), "# Debian's stock .bashrc\n");

  auto wouldForce = captureIn(c.path(), {"-n", "--force"});
  EXPECT_EQ(wouldForce.status, 0) << wouldForce.err;
  EXPECT_TRUE(wouldForce.err.starts_with(
      stepLine("dotfiles: 1 changed of 5 tracked") +
      stepLine("would send anyway: 1 dotfile(s) differ from the repo, and "
               "this machine has no apply on record:")))
      << wouldForce.err;
  EXPECT_EQ(head(), before);

  auto forced = captureIn(c.path(), {"--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.err,
            stepLine("dotfiles: 1 changed of 5 tracked") +
                stepLine("sending anyway: 1 dotfile(s) differ from the repo, "
                         "and this machine has no apply on record:"));
  EXPECT_EQ(inRepo("dotfiles/dot-bashrc"), "# Debian's stock .bashrc\n");
  // Now on record: the next edit goes by the usual rules.
  writeFile(c / ".bashrc", "# edited\n");
  auto next = captureIn(c.path());
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(inRepo("dotfiles/dot-bashrc"), "# edited\n");
}

// Each documented secret format on a line of an edited dotfile: nothing is
// sent, the error names the file and the line and never the secret, and
// --allow-secret sends that file alone anyway.
TEST_F(CaptureGuard, SecretsStayOutUnlessAllowed) {
  tempDir a;
  login(a.path());
  ASSERT_EQ(applyIn(a.path()).status, 0);
  const std::string tok = token();
  const std::pair<std::string, const char*> secrets[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "private key"},
      {"-----BEGIN RSA PRIVATE KEY-----", "private key"},
      {"export AWS_ACCESS_KEY_ID=AKIAQWERTYUIOPASDFGH", "AWS access key ID"},
      {"export GH=ghp_0123456789abcdefghijklmnopqrstuvwxyz", "GitHub token"},
      {"export GH=gho_0123456789abcdefghijklmnopqrstuvwxyz", "GitHub token"},
      {"export GH=github_pat_" + std::string(82, 'Q'), "GitHub token"},
      {"export GL=glpat-abcdefghij0123456789", "GitLab token"},
      {"export SLACK=xoxb-123456789012-abcdefghijkl", "Slack token"},
      {"export STRIPE=sk_live_abcdefghijklmnopqrstuvwx", "Stripe live key"},
      {"export MAPS=AIzaSyA-abcdefghijklmnopqrstuvwxyz01234", "Google API key"},
      {"//registry.npmjs.org/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123456789",
       "npm token"},
      {"export TOVALIN=" + tok, "tovalin token"},
  };
  const std::string before = head();
  for (const auto& [line, kind] : secrets) {
    SCOPED_TRACE(kind);
    writeFile(a / ".bashrc", "# mine\n" + line + "\nalias ll='ls -l'\n");
    auto r = captureIn(a.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              stepLine("dotfiles: 1 changed of 5 tracked") +
                  stepLine(std::string("secret: .bashrc line 2 holds what "
                                       "looks like a ") +
                           kind) +
                  "tovalin: nothing sent: take the secret out, or send the "
                  "file anyway with `tovalin capture --allow-secret PATH`\n");
    // The line's secret part is nowhere in what the user sees.
    std::string secret = line.substr(line.find_first_of("=-") + 1);
    EXPECT_EQ((r.out + r.err).find(secret.substr(5)), std::string::npos);
  }
  EXPECT_EQ(head(), before);

  // Texts near the formats pass.
  writeFile(a / ".bashrc",
            "export K=AKIA1234\n"
            "export T=ghp_short\n"
            "export S=sk_test_abcdefghijklmnopqrstuvwx\n"
            "-----BEGIN PUBLIC KEY-----\n"
            "export N=npm_install\n"
            "alias gs='git status'\n");
  auto near = captureIn(a.path());
  EXPECT_EQ(near.status, 0) << near.err;
  EXPECT_NE(head(), before);

  // Allowed by path: that file goes; another with a secret still stops all.
  writeFile(a / ".bashrc", "export GH=ghp_0123456789abcdefghijklmnopqrstuvwxyz\n");
  writeFile(a / ".vimrc", "\" " + tok + "\n");
  auto one = captureIn(a.path(), {"--allow-secret", a / ".bashrc"});
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.err.find(stepLine("secret: .vimrc line 1 holds what looks "
                                  "like a tovalin token")),
            std::string::npos)
      << one.err;
  EXPECT_EQ(one.err.find("secret: .bashrc"), std::string::npos) << one.err;
  auto both = captureIn(a.path(), {"--allow-secret", a / ".bashrc",
                                   "--allow-secret", a / ".vimrc"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(inRepo("dotfiles/dot-bashrc"),
            "export GH=ghp_0123456789abcdefghijklmnopqrstuvwxyz\n");
  auto bad = captureIn(a.path(), {"--allow-secret"});
  EXPECT_EQ(bad.err, "tovalin: --allow-secret needs a value\n");
}

// Secrets in a few of many edited dotfiles, looked for on several threads:
// each named once, in the files' order, and nothing sent.
TEST_F(CaptureGuard, SecretsInManyFilesAreNamedInOrder) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i)
    files[fmt::format("dotfiles/dot-many/f{:03}", i)] = "# as applied\n";
  commit(files);
  tempDir a;
  login(a.path());
  ASSERT_EQ(applyIn(a.path()).status, 0);
  const std::map<int, std::string> secretAt = {
      {10, "# mine\nexport GH=ghp_0123456789abcdefghijklmnopqrstuvwxyz\n"},
      {150, "export AWS_ACCESS_KEY_ID=AKIAQWERTYUIOPASDFGH\n"},
      {299, "# one\n# two\n-----BEGIN RSA PRIVATE KEY-----\n"},
  };
  for (int i = 0; i < 300; ++i) {
    auto it = secretAt.find(i);
    writeFile(a / fmt::format(".many/f{:03}", i),
              it != secretAt.end() ? it->second : "# edited here\n");
  }
  const std::string before = head();
  auto r = captureIn(a.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            stepLine("dotfiles: 300 changed of 305 tracked") +
                stepLine("secret: .many/f010 line 2 holds what looks like a "
                         "GitHub token") +
                stepLine("secret: .many/f150 line 1 holds what looks like a "
                         "AWS access key ID") +
                stepLine("secret: .many/f299 line 3 holds what looks like a "
                         "private key") +
                "tovalin: nothing sent: take the secret out, or send the "
                "file anyway with `tovalin capture --allow-secret PATH`\n");
  EXPECT_EQ(head(), before);
}

// What capture sends beside each dotfile: the digest of the repository's
// copy it compared with. A 409 is a conflict that changes nothing here, and
// a request that got no answer may still have been committed.
TEST(CaptureAnswers, SendsTheBaseAndSaysWhatAFailureLeaves) {
  tempDir home;
  testServer server;
  server.on("/cli/payload", answer(200, makePayload({{"dotfiles/dot-bashrc", "repo\n"},
                                                     {"dotfiles/dot-vimrc", "vim\n"}}),
                                   "application/gzip"));
  server.on("/cli/capture",
            answer(409, R"({"error":"the repo changed since: dot-bashrc"})"));
  writeFile(home / ".bashrc", "mine\n");
  writeFile(home / ".vimrc", "vim\n");
  std::map<std::string, std::string> e = {{"HOME", home.path()},
                                          {"PATH", "/usr/bin:/bin"},
                                          {"NO_PROXY", "127.0.0.1"},
                                          {"TOVALIN_URL", server.url()},
                                          {"TOVALIN_TOKEN", "t0ken"}};
  auto r = runTool({"capture", "--os", "ubuntu", "--skip-packages", "--force"}, e);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "   .bashrc\n");  // sent without a record: --force
  EXPECT_TRUE(r.err.ends_with(
      stepLine("conflict: the repo changed while this capture was compared "
               "\u2014 nothing was committed") +
      "tovalin: the repo changed since: dot-bashrc \u2014 run `tovalin diff` "
      "to see what changed, then capture again\n"))
      << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body,
            "{\"base\":{\"dot-bashrc\":\"" + hexDigest(contentDigest("repo\n")) +
                "\"},\"dotfiles\":{\"dot-bashrc\":\"" + base64("mine\n") +
                "\"},\"merge\":false,\"os\":\"ubuntu\",\"packages\":null}");
  // Nothing went on record: the next run still knows no apply.
  auto again = runTool({"capture", "--os", "ubuntu", "--skip-packages", "-n"}, e);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("this machine has no apply on record"),
            std::string::npos)
      << again.err;

  // A service that takes the request and closes without an answer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Every connection, the payload's and the capture's: with one taken alone,
  // the capture would wait out the tool's time limit instead.
  std::thread closer([fd] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;  // the listener was shut down
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      ::close(c);
    }
  });
  tempDir bin;
  writeScript(bin.path(), "apt-mark", "echo jq\n");
  e["PATH"] = bin.path() + ":/usr/bin:/bin";
  e["TOVALIN_URL"] = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto lost = runTool({"capture", "--os", "ubuntu", "--skip-dotfiles"}, e);
  ::shutdown(fd, SHUT_RDWR);
  closer.join();
  ::close(fd);
  EXPECT_EQ(lost.status, 1);
  EXPECT_TRUE(lost.err.ends_with(
      " \u2014 the service may still have committed this capture: `tovalin "
      "diff` and the repo's last commit show whether it did\n"))
      << lost.err;
}

// The record after a capture whose request fails, then after one that the
// service commits: what was sent is vouched for only once committed, while
// the stamps learned on the way are kept either way.
TEST(CaptureAnswers, WhatWasSentGoesOnRecordOnlyOnceCommitted) {
  tempDir home;
  testServer server;
  server.on("/cli/payload",
            answer(200, makePayload({{"dotfiles/dot-a", "a\n"},
                                     {"dotfiles/dot-b", "b\n"},
                                     {"dotfiles/dot-c", "c\n"}}),
                   "application/gzip"));
  std::atomic<int> status{500};
  server.on("/cli/capture",
            [&](const httplib::Request&, httplib::Response& res) {
              res.status = status;
              res.set_content(status == 200 ? R"({"sha":"f00d","dotfiles":1})"
                                            : R"({"error":"down for now"})",
                              "application/json");
            });
  std::map<std::string, std::string> e = {{"HOME", home.path()},
                                          {"PATH", "/usr/bin:/bin"},
                                          {"NO_PROXY", "127.0.0.1"},
                                          {"TOVALIN_URL", server.url()},
                                          {"TOVALIN_TOKEN", "t0ken"}};
  auto applied = runTool(
      {"apply", "--os", "ubuntu", "--skip-packages", "--skip-setup"}, e);
  ASSERT_EQ(applied.status, 0) << applied.err;
  const std::string db = home / ".local/state/tovalin/state.db";
  auto record = [&] {
    auto store = stateStore::openAt(db);
    EXPECT_TRUE(store) << store.error().message;
    auto all = store ? store->entries(server.url(), "ubuntu")
                     : decltype(store->entries("", ""))();
    EXPECT_TRUE(all);
    return all ? *all : std::unordered_map<std::string, recordEntry>();
  };
  {
    // Without their stamps, the copies are read and their stamps learned.
    auto store = stateStore::openAt(db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->writeEntries(
        server.url(), "ubuntu",
        {{"dot-b", recordEntry{contentDigest("b\n"), {}, std::nullopt}},
         {"dot-c", recordEntry{contentDigest("c\n"), {}, std::nullopt}}}));
  }
  writeFile(home / ".a", "mine\n");
  // Stamps are trusted only once the files' times are well past.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));

  auto failed = runTool({"capture", "--os", "ubuntu", "--skip-packages"}, e);
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.ends_with("tovalin: down for now\n")) << failed.err;
  auto after = record();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after["dot-a"].placed, contentDigest("a\n"));
  for (const char* rel : {"dot-b", "dot-c"}) {
    EXPECT_TRUE(after[rel].stamp.has_value()) << rel;
    EXPECT_EQ(after[rel].placed, contentDigest(std::string(rel + 4) + "\n"))
        << rel;
  }

  status = 200;
  auto sent = runTool({"capture", "--os", "ubuntu", "--skip-packages"}, e);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "committed  (0 packages, 1 dotfiles) \u2192 f00d\n");
  auto committed = record();
  ASSERT_EQ(committed.size(), 3u);
  EXPECT_EQ(committed["dot-a"],
            (recordEntry{contentDigest("mine\n"), {}, std::nullopt}));
  EXPECT_EQ(committed["dot-b"], after["dot-b"]);
  EXPECT_EQ(committed["dot-c"], after["dot-c"]);
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs.back().body, reqs[reqs.size() - 3].body);
}

}  // namespace
}  // namespace tovalin::testing

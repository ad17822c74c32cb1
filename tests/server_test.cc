// The real tovalin-server as a subprocess on a loopback port, spoken to over
// HTTP(S), serving a throw-away git repository made from examples/.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "server_harness.h"

namespace tovalin::testing {
namespace {

using nlohmann::json;

// Bodies are compared byte for byte in these tests, so a change in wording or spacing on the
// server has to be repeated here.
const char kUnauthorized[] = R"({"error":"missing or invalid bearer token"})";
// The counts come from the example tree, so adding a package or dotfile there changes this text.
const char kSummary[] =
    "4 packages for omarchy, 4 for ubuntu, 4 for macos; 5 dotfiles; "
    "setup scripts: omarchy, ubuntu, macos";
// tar prints times in the local zone. With UTC, a zero timestamp lists as 1970-01-01 00:00
// wherever the tests run.
const std::map<std::string, std::string> kToolEnv = {
    {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"LC_ALL", "C.UTF-8"}};

// dump() writes compact JSON and escapes the message, so expected texts can be given unescaped.
std::string errorBody(const std::string& message) {
  return json{{"error", message}}.dump();
}

// SetUp makes the repository but starts no server. Tests can therefore prepare token files, git
// configuration or branches first and then call start(), with the options they need. The
// directories are members, so they outlive the servers that tests hold as locals.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    makeExampleRepo(repo_.path());
    // The server prints the resolved path of its repository. Where the temporary directory is
    // reached through a symbolic link, repo_.path() would not match it.
    repoPath_ = std::filesystem::canonical(repo_.path()).string();
  }
  std::map<std::string, std::string> env() const {
    return {
        {"PATH", "/usr/bin:/bin"}, {"HOME", home_.path()}, {"USER", "alice"}};
  }
  // Port 0 lets the system choose a free port, so several servers can run side by side.
  std::vector<std::string> args(
      const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a{"--repo", repo_.path(),   "--port",
                               "0",      "--token-file", home_ / "token"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::unique_ptr<serverProcess> start(
      const std::vector<std::string>& extra = {}) {
    auto s = std::make_unique<serverProcess>(args(extra), env());
    // start() returns a value, so it cannot use ASSERT: a server that failed to start is still
    // returned, with port() 0.
    EXPECT_NE(s->port(), 0) << s->output() << s->log();
    return s;
  }
  // Read from the file at each call, so the file must exist: either a server has started and made
  // it, or the test wrote it.
  std::string token() const { return trimmed(slurp(home_ / "token")); }
  httplib::Headers auth() const {
    return {{"Authorization", "Bearer " + token()}};
  }
  std::string git(const std::vector<std::string>& a) const {
    return gitIn(repo_.path(), a);
  }
  std::string head() const { return trimmed(git({"rev-parse", "HEAD"})); }

  tempDir repo_, home_;
  std::string repoPath_;
};

// A client that asks for no compression, so bodies and logged sizes match.
std::unique_ptr<httplib::Client> clientFor(const serverProcess& s) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", s.port());
  c->set_decompress(false);
  return c;
}

TEST_F(Server, StartsOnAFreePortAndKeepsItsTokenPrivate) {
  auto e = env();
  // No --token-file is passed in this test, so the token's place follows from XDG_STATE_HOME.
  e["XDG_STATE_HOME"] = home_ / "state";
  std::string tokenFile = home_ / "state/tovalin-server/token";
  serverProcess first({"--repo", repo_.path(), "--port", "0"}, e);
  ASSERT_NE(first.port(), 0) << first.log();
  // The whole of standard output is compared, which pins the order of the three start lines and
  // shows that nothing else is printed.
  EXPECT_EQ(first.output(), "tovalin-server: listening on http://127.0.0.1:" +
                                std::to_string(first.port()) + "\n" +
                                "tovalin-server: token in " + tokenFile +
                                " (made now)\n" + "tovalin-server: serving " +
                                repoPath_ + " on branch main\n");
  std::string tok = trimmed(slurp(tokenFile));
  // 64 lowercase hexadecimal digits stand for 32 bytes.
  ASSERT_EQ(tok.size(), 64u);
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both the file and the directory made for it must be closed to other users.
  EXPECT_EQ(modeOf(tokenFile), 0600);
  EXPECT_EQ(modeOf(home_ / "state/tovalin-server"), 0700);

  auto c = clientFor(first);
  auto r = c->Get("/cli/whoami", {{"Authorization", "Bearer " + tok}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(first.stop(), 0);
  EXPECT_TRUE(first.output().ends_with("tovalin-server: stopped\n"))
      << first.output();
  // The token may appear neither on standard output nor in the log. Both are checked after stop(),
  // when they are complete.
  EXPECT_EQ(first.output().find(tok), std::string::npos);
  EXPECT_EQ(first.log().find(tok), std::string::npos);

  // The second start must reuse the file. The newline right after the path in the searched text
  // rules out the "(made now)" ending of a first start.
  serverProcess second({"--repo", repo_.path(), "--port", "0"}, e);
  EXPECT_NE(
      second.output().find("tovalin-server: token in " + tokenFile + "\n"),
      std::string::npos)
      << second.output();
  EXPECT_EQ(trimmed(slurp(tokenFile)), tok);
}

TEST_F(Server, MakesALooseTokenFileItsOwnersAloneAtStart) {
  std::string tokenFile = home_ / "token";
  writeFile(tokenFile, std::string(64, 'c') + "\n", 0600);
  // chmod sets the mode exactly. A mode given when a file is created would be narrowed by the
  // umask, and group and others might not get their write bits.
  ASSERT_EQ(::chmod(tokenFile.c_str(), 0666), 0);
  auto s = start();
  EXPECT_EQ(modeOf(tokenFile), 0600);
  EXPECT_EQ(s->log(), "tovalin-server: token file " + tokenFile +
                          " had mode 0666; changed it to 0600\n");
  // The request is signed with what the file holds now, so a 200 shows that the server tightened
  // the mode and still accepts the token in the file.
  auto r = clientFor(*s)->Get("/cli/status", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// What is tested is a race, so it is run six times, alternating the two signals. Each pass starts
// a new server on the same repository and token file.
TEST_F(Server, StopsCleanlyOnASignalSentAsSoonAsItHasStarted) {
  // The signal may come before the server has begun to accept.
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    serverProcess s(args(), env());
    ASSERT_NE(s.port(), 0) << s.log();
    EXPECT_EQ(s.stop(sig), 0) << strsignal(sig);
    // The stop line has to follow the last start line directly, so nothing may be printed in
    // between, such as a complaint about the early signal.
    EXPECT_TRUE(
        s.output().ends_with(" on branch main\ntovalin-server: stopped\n"))
        << s.output();
  }
}

// Like the test before it, but with a push target, which gives the server one more thread that
// could receive the signal. Eight passes make an unlucky delivery likelier to show.
TEST_F(Server, StopsCleanlyOnASignalWhenItAlsoPushes) {
  // The mirror's thread is the first the server starts: it must not be the
  // one a stop signal lands on.
  gitIn(home_.path(), {"init", "-q", "--bare", "backup.git"});
  std::vector<std::string> pushing = args();
  // The target is a bare repository on the local disk, so pushing needs no network.
  pushing.insert(pushing.end(), {"--push", home_ / "backup.git"});
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM,
                  SIGINT}) {
    serverProcess s(pushing, env());
    ASSERT_NE(s.port(), 0) << s.log();
    EXPECT_EQ(s.stop(sig), 0) << strsignal(sig) << s.log();
    EXPECT_TRUE(s.output().ends_with("tovalin-server: stopped\n"))
        << s.output();
  }
}

TEST_F(Server, EveryCliEndpointWantsTheBearerToken) {
  auto s = start();
  auto c = clientFor(*s);
  std::string tok = token();
  // Near misses of the right header: none at all, a scheme without a token, a token one character
  // short (63) or long (65), the wrong scheme, and the bare token. A comparison that accepted a
  // prefix would let the third or fourth through.
  const std::vector<httplib::Headers> refused = {
      {},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer " + tok.substr(0, 63)}},
      {{"Authorization", "Bearer " + tok + "0"}},
      {{"Authorization", "Basic " + tok}},
      {{"Authorization", tok}},
  };
  // Apart from the token this is a well-formed capture. If one got past the check, it would add a
  // commit, and the count after the loop would no longer be 1.
  const std::string body =
      R"({"os":"ubuntu","packages":["evil"],"dotfiles":{"dot-bashrc":"ZXZpbA=="}})";
  for (const auto& h : refused) {
    std::string which = h.empty() ? "(none)" : h.begin()->second;
    // The last path does not exist and still gets 401: a client without the token cannot learn
    // which endpoints there are. With the token the same path gives 404 further down.
    for (const char* path : {"/cli/whoami", "/cli/status",
                             "/cli/payload?os=ubuntu", "/cli/nope"}) {
      auto r = c->Get(path, h);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 401) << path << " " << which;
      EXPECT_EQ(r->body, kUnauthorized) << path;
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
    }
    auto r = c->Post("/cli/capture", h, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << which;
    EXPECT_EQ(r->body, kUnauthorized);
  }
  // The refused captures left neither a commit nor a changed or untracked file.
  EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "1\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");

  // The scheme's name is matched without regard to case, while the token itself is sent exactly.
  auto lower = c->Get("/cli/status", {{"Authorization", "bearer " + tok}});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 200);
  auto unknown = c->Get("/cli/nope", auth());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"error":"no such endpoint: GET /cli/nope"})");
}

TEST_F(Server, StatusAndWhoamiTellWhoAndWhat) {
  // The environment says USER is alice, so an answer with bob shows that the option wins.
  auto s = start({"--login", "bob"});
  auto c = clientFor(*s);
  // nlohmann::json keeps object keys sorted, so the dumped text has one fixed order that can be
  // compared as a string.
  std::string want = json{
      {"bound", true},
      {"branch", "main"},
      {"login", "bob"},
      {"private", true},
      {"repo", std::filesystem::path(repoPath_).filename().string()},
      {"summary",
       kSummary}}.dump();
  for (const char* path : {"/cli/status", "/cli/whoami"}) {
    auto r = c->Get(path, auth());
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->body, want) << path;
  }
}

// The server starts on main, and then the work tree is moved away from it. Status still answers
// 200 and carries the problem in its "error" member, while payload and capture fail with 500 and
// the same message.
TEST_F(Server, AnUnusableWorkTreeIsReportedNotServed) {
  auto s = start();
  auto c = clientFor(*s);
  const std::string capture = R"({"os":"ubuntu","packages":["x"]})";
  // The cases run in order on one repository: the first detaches HEAD, and the second makes a new
  // branch from that state. Both leave main itself alone.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"checkout", "-q", "--detach"}, repoPath_ + " has a detached HEAD"},
      {{"checkout", "-q", "-b", "other"},
       "the work tree is on branch other, not on the served branch main"},
  };
  for (const auto& [how, want] : cases) {
    git(how);
    // Taken after the checkout, so that the comparison below shows just what the refused requests
    // did.
    std::string before = head();
    auto status = c->Get("/cli/status", auth());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(json::parse(status->body).value("error", ""), want);
    auto payload = c->Get("/cli/payload?os=ubuntu", auth());
    auto captured =
        c->Post("/cli/capture", auth(), capture, "application/json");
    // The loop goes over pointers because httplib::Result cannot be copied into an initializer
    // list.
    for (const auto* r : {&payload, &captured}) {
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->status, 500);
      EXPECT_EQ((*r)->body, errorBody(want));
    }
    EXPECT_EQ(head(), before);
    EXPECT_EQ(git({"status", "--porcelain"}), "");
  }
}

TEST_F(Server, PayloadIsTheRepositoryForOneSystem) {
  auto s = start();
  auto c = clientFor(*s);
  auto r = c->Get("/cli/payload?os=macos", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/gzip");
  EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
  // Standard tar reads the archive, which checks the gzip and tar formats independently of the
  // server. An empty error output matters too, since tar reports damage there.
  auto listing = runProgram({"/bin/tar", "-tzvf", "-"}, kToolEnv, r->body);
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.err, "");
  // The listing fixes the order of the entries, owner and group 0, a zero timestamp and modes of
  // 0644 or 0755. The files of the chosen system appear under neutral names: packages/macos.txt as
  // packages.txt and setup/macos.sh as setup.sh.
  EXPECT_EQ(
      listing.out,
      "-rw-r--r-- 0/0              84 1970-01-01 00:00 packages.txt\n"
      "-rwxr-xr-x 0/0             123 1970-01-01 00:00 setup.sh\n"
      "-rw-r--r-- 0/0             125 1970-01-01 00:00 dotfiles/dot-bashrc\n"
      "-rw-r--r-- 0/0              83 1970-01-01 00:00 "
      "dotfiles/dot-config/git/config\n"
      "-rwxr-xr-x 0/0              51 1970-01-01 00:00 "
      "dotfiles/dot-local/bin/hello\n"
      "-rw-r--r-- 0/0             128 1970-01-01 00:00 dotfiles/dot-profile\n"
      "-rw-r--r-- 0/0              48 1970-01-01 00:00 dotfiles/dot-vimrc\n");
  tempDir out;
  // The listing shows sizes alone, so the archive is also unpacked and its contents are compared
  // with the repository's files.
  auto x = runProgram({"/bin/tar", "-xzf", "-", "-C", out.path()}, kToolEnv,
                      r->body);
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(slurp(out / "packages.txt"), slurp(repo_ / "packages/macos.txt"));
  EXPECT_EQ(slurp(out / "setup.sh"), slurp(repo_ / "setup/macos.sh"));
  for (const char* rel : {"dot-bashrc", "dot-config/git/config",
                          "dot-local/bin/hello", "dot-profile", "dot-vimrc"}) {
    EXPECT_EQ(slurp(out / ("dotfiles/" + std::string(rel))),
              slurp(repo_ / ("dotfiles/" + std::string(rel))))
        << rel;
  }

  // Left is the query, right is how the message quotes the name. The match is exact: a capital
  // letter or a trailing blank is refused. A decoded line feed is shown as a backslash and an n,
  // so it cannot break the message; errorBody then escapes that backslash once more for JSON.
  const std::pair<const char*, const char*> unknown[] = {
      {"/cli/payload?os=", ""},
      {"/cli/payload", ""},
      {"/cli/payload?os=Ubuntu", "Ubuntu"},
      {"/cli/payload?os=ubuntu%20", "ubuntu "},
      {"/cli/payload?os=win%0A", "win\\n"},
  };
  for (const auto& [path, shown] : unknown) {
    auto bad = c->Get(path, auth());
    ASSERT_TRUE(bad) << path;
    EXPECT_EQ(bad->status, 400) << path;
    EXPECT_EQ(bad->body, errorBody(std::string("unknown os \"") + shown +
                                   "\" (must be omarchy, macos or ubuntu)"))
        << path;
  }
}

TEST_F(Server, ServesRegularFilesAloneWithTheModesGitKeeps) {
  // The modes are changed without a commit. Git tracks no more than the execute bit, so the
  // payload must show 0666 as 0644 and 0700 as 0755, whatever the work tree happens to have.
  ASSERT_EQ(::chmod((repo_ / "dotfiles/dot-vimrc").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((repo_ / "dotfiles/dot-local/bin/hello").c_str(), 0700),
            0);
  auto s = start();
  auto c = clientFor(*s);
  auto r = c->Get("/cli/payload?os=macos", auth());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto listing = runProgram({"/bin/tar", "-tzvf", "-"}, kToolEnv, r->body);
  EXPECT_NE(listing.out.find("-rw-r--r-- 0/0              48 1970-01-01 00:00 "
                             "dotfiles/dot-vimrc\n"),
            std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find("-rwxr-xr-x 0/0              51 1970-01-01 00:00 "
                             "dotfiles/dot-local/bin/hello\n"),
            std::string::npos)
      << listing.out;

  // A link committed to the repository must not make the server hand out the file it points to.
  // One target lies in /proc, the other in a directory outside the repository.
  tempDir outside;
  writeFile(outside / "evil.sh", "echo owned\n", 0755);
  const std::pair<std::string, std::string> links[] = {
      {"packages/ubuntu.txt", "/proc/self/environ"},
      {"setup/ubuntu.sh", outside / "evil.sh"},
  };
  for (const auto& [rel, target] : links) {
    std::string path = repo_ / rel;
    std::filesystem::remove(path);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    // The link is committed so that the refusal comes from the file's type and not from an
    // uncommitted change.
    git({"add", "-A"});
    git({"commit", "-q", "-m", "link " + rel});
    std::string want = rel + " in the repository is not a regular file";
    auto status = c->Get("/cli/status", auth());
    ASSERT_TRUE(status);
    // Status finds the same fault in advance and reports it in its body.
    EXPECT_EQ(json::parse(status->body).value("error", ""), want);
    auto payload = c->Get("/cli/payload?os=ubuntu", auth());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->status, 500);
    EXPECT_EQ(payload->body, errorBody(want));
    git({"rm", "-q", rel});
    // HEAD is still the commit that made the link, so HEAD~1 holds the regular file. Restoring and
    // committing it gives the next case a repository with a single fault.
    git({"checkout", "-q", "HEAD~1", "--", rel});
    git({"commit", "-q", "-m", "unlink " + rel});
  }
  // The same server recovers without a restart once the links are gone.
  auto back = c->Get("/cli/payload?os=ubuntu", auth());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
}

// Four captures run one after another on the same repository, so the expected list of each step
// builds on the step before. The history and a payload are then checked at the end.
TEST_F(Server, CaptureCommitsAndTheNextPayloadCarriesIt) {
  auto s = start();
  auto c = clientFor(*s);
  // Without an answer the pair is (0, ""), which fails the status check below and does not
  // dereference an empty result.
  auto post = [&](const json& body) {
    auto r = c->Post("/cli/capture", auth(), body.dump(), "application/json");
    EXPECT_TRUE(r);
    return r ? std::make_pair(r->status, r->body)
             : std::make_pair(0, std::string());
  };
  // The fields count and dotfiles are what the answer must report: the length of the package list
  // afterwards, and the dotfiles that really changed. commits tells whether the step adds a
  // commit.
  struct row {
    json request;
    const char* list;  // packages/ubuntu.txt afterwards
    int64_t count, dotfiles;
    bool commits;
  };
  // Without merge the list becomes what was sent, so ripgrep and vim go. With merge, zsh and git
  // add just zsh, as git is already there, and the count is 3. A null package list leaves the file
  // alone even when merge is false. The last step repeats known content, so it reports 0 dotfiles
  // and makes no commit.
  const row cases[] = {
      {{{"dotfiles", {{"dot-vimrc", base64("set nonumber\n")}}},
        {"merge", false},
        {"os", "ubuntu"},
        {"packages", {"git", "curl"}}},
       // Edited, not rewritten: the comment and the lines that stay.
       "# Packages for ubuntu (apt-get).\ngit\ncurl\n",
       2,
       1,
       true},
      {{{"merge", true}, {"os", "ubuntu"}, {"packages", {"zsh", "git"}}},
       "# Packages for ubuntu (apt-get).\ngit\ncurl\nzsh\n",
       3,
       0,
       true},
      {{{"dotfiles", {{"dot-config/new/file", base64("")}}},
        {"merge", false},
        {"os", "ubuntu"},
        {"packages", nullptr}},
       "# Packages for ubuntu (apt-get).\ngit\ncurl\nzsh\n",
       3,
       1,
       true},
      // The same again: nothing to commit, HEAD is the answer.
      {{{"dotfiles", {{"dot-config/new/file", base64("")}}},
        {"merge", true},
        {"os", "ubuntu"},
        {"packages", {"zsh"}}},
       "# Packages for ubuntu (apt-get).\ngit\ncurl\nzsh\n",
       3,
       0,
       false},
  };
  // Starts at 1 for the commit that holds the example files. The steps bring it to 2, 3, 4 and
  // again 4.
  int commits = 1;
  for (const auto& step : cases) {
    SCOPED_TRACE(step.request.dump());
    auto [status, body] = post(step.request);
    EXPECT_EQ(status, 200) << body;
    commits += step.commits ? 1 : 0;
    EXPECT_EQ(git({"rev-list", "--count", "HEAD"}),
              std::to_string(commits) + "\n");
    // sha must equal HEAD in every step, including the last, which commits nothing.
    EXPECT_EQ(body, json({{"count", step.count},
                          {"dotfiles", step.dotfiles},
                          {"os", "ubuntu"},
                          {"sha", head()}})
                        .dump());
    EXPECT_EQ(slurp(repo_ / "packages/ubuntu.txt"), step.list);
    // A clean status shows that the work tree was brought along with the commit. Otherwise the
    // captured files would appear here as changes.
    EXPECT_EQ(git({"status", "--porcelain"}), "");
  }
  // Git lists the newest commit first, so the captures appear in reverse order, and the fourth is
  // missing because it committed nothing. The author comes from the USER variable, and the subject
  // writes "1 dotfile" but "0 dotfiles".
  EXPECT_EQ(
      git({"log", "--format=%an <%ae> %s", "--name-status"}),
      "alice <alice@localhost> capture ubuntu: 3 packages, 1 dotfile\n\n"
      "A\tdotfiles/dot-config/new/file\n"
      "alice <alice@localhost> capture ubuntu: 3 packages, 0 dotfiles\n\n"
      "M\tpackages/ubuntu.txt\n"
      "alice <alice@localhost> capture ubuntu: 2 packages, 1 dotfile\n\n"
      "M\tdotfiles/dot-vimrc\nM\tpackages/ubuntu.txt\n"
      "Test <test@example.com> example repository\n\n"
      "A\tdotfiles/dot-bashrc\nA\tdotfiles/dot-config/git/config\n"
      "A\tdotfiles/dot-local/bin/hello\nA\tdotfiles/dot-profile\nA\tdotfiles/"
      "dot-vimrc\n"
      "A\tpackages/macos.txt\nA\tpackages/omarchy.txt\nA\tpackages/ubuntu.txt\n"
      "A\tsetup/macos.sh\nA\tsetup/omarchy.sh\nA\tsetup/ubuntu.sh\n");
  // Each body names what its capture changed.
  EXPECT_EQ(git({"log", "-3", "--format=%b|"}),
            "dotfiles changed:\n  dot-config/new/file\n|\n"
            "packages added:\n  zsh\n|\n"
            "dotfiles changed:\n  dot-vimrc\n\npackages removed:\n  ripgrep\n  vim\n|\n");

  // The loop ends at the commit; this takes the content back out through the service, as another
  // machine would get it.
  auto payload = c->Get("/cli/payload?os=ubuntu", auth());
  ASSERT_TRUE(payload);
  auto vimrc = runProgram({"/bin/tar", "-xzOf", "-", "dotfiles/dot-vimrc"},
                          kToolEnv, payload->body);
  EXPECT_EQ(vimrc.out, "set nonumber\n");
}

TEST_F(Server, IgnoresTheOwnersGitConfigAndWarnsOfNamesItNeverServes) {
  // A dotfile under edit, broken, where git would read it.
  writeFile(home_ / ".gitconfig", "[user\n\tname = broken\n");
  // Together with ~/.gitconfig these are the two places where git looks for a user's configuration
  // under HOME. Both are broken, so any git run by the server that read them would fail.
  writeFile(home_ / ".config/git/config", "[core\n");
  // These files are misplaced or misnamed, each in another way: an unknown system, a misspelt
  // directory, and a dotfile without the dot- prefix. The file under .github must cause no
  // warning.
  writeFile(repo_ / "packages/debian.txt", "git\n");
  writeFile(repo_ / "dotfile/dot-x", "x\n");
  writeFile(repo_ / "dotfiles/inputrc", "set bell-style none\n");
  writeFile(repo_ / ".github/ci.yml", "");
  auto s = start();
  ASSERT_NE(s->port(), 0);
  const std::string known =
      "the server knows packages/omarchy.txt, packages/ubuntu.txt or packages/macos.txt";
  // The log is compared as a whole, so an extra warning fails the test as much as a missing one.
  EXPECT_EQ(s->log(),
            "tovalin-server: warning: dotfile/ is never served: a payload holds packages/, "
            "setup/ and dotfiles/ only\n"
            "tovalin-server: warning: packages/debian.txt is never served: " + known + "\n"
            "tovalin-server: warning: dotfiles/inputrc lands as ~/inputrc; name it "
            "dotfiles/dot-inputrc for ~/.inputrc\n");

  auto c = clientFor(*s);
  json capture = {{"dotfiles", {{"dot-vimrc", base64("set number\n")}}},
                  {"merge", true},
                  {"os", "ubuntu"},
                  {"packages", {"zsh"}}};
  // A capture has to run git and commit, so its success shows that the broken configuration is
  // kept out there as well as at startup.
  auto r = c->Post("/cli/capture", auth(), capture.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(git({"log", "-1", "--format=%an <%ae>"}), "alice <alice@localhost>\n");

  // What appears later goes to the log once, at the next payload.
  writeFile(repo_ / "setup/arch.sh", "");
  // Two requests are made so that a warning repeated for each payload would be found twice.
  for (int i = 0; i < 2; ++i) {
    auto p = c->Get("/cli/payload?os=ubuntu", auth());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 200);
  }
  const std::string log = s->log();
  const std::string line =
      " warning: setup/arch.sh is never served: the server knows setup/omarchy.sh, "
      "setup/ubuntu.sh or setup/macos.sh\n";
  size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  // The search goes on one character past the first hit, so it succeeds just when the line is
  // there a second time.
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

TEST_F(Server, BadCapturesAreRefusedAndChangeNothing) {
  auto s = start();
  auto c = clientFor(*s);
  const std::string before = head();
  // Each case is a request body, the status and the exact message. A request that is wrong in
  // itself gets 400; the last one is well formed but needs a directory where the repository has a
  // file, and gets 409. Where a case mixes good and bad entries, the good ones must not be kept
  // either, which the checks at the end of the test confirm.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"{\"os\":", 400,
       "capture request is not JSON: [json.exception.parse_error.101] parse "
       "error at line 1, "
       "column 7: syntax error while parsing value - unexpected end of input; "
       "expected '[', "
       "'{', or a literal"},
      {R"(["ubuntu"])", 400, "capture request must be a JSON object"},
      {R"({"os":"debian","packages":["x"]})", 400,
       "unknown os \"debian\" (must be omarchy, macos or ubuntu)"},
      {R"({"os":"ubuntu","merge":1,"packages":["x"]})", 400,
       "\"merge\" must be true or false"},
      {R"({"os":"ubuntu","packages":"x"})", 400,
       "\"packages\" must be a list of strings or null"},
      {R"({"os":"ubuntu","packages":["-oDPkg::Pre-Invoke::=touch /tmp/x"]})",
       400,
       "package name \"-oDPkg::Pre-Invoke::=touch /tmp/x\" begins with "
       "\"-\", which an installer would take for an option"},
      {R"({"os":"ubuntu","packages":["curl","./.cache/evil.deb"],)"
       R"("dotfiles":{"dot-cache/evil.deb":"eA=="}})",
       400,
       "package name \"./.cache/evil.deb\" begins with \".\", which an "
       "installer would take for a path"},
      {R"({"os":"ubuntu","packages":["vim\u0000"]})", 400,
       "package name \"vim\\x00\" holds a control character"},
      {R"({"os":"ubuntu","dotfiles":{"dot-bashrc":"not base64"}})", 400,
       "dotfile \"dot-bashrc\" is not valid base64"},
      {R"({"os":"ubuntu","dotfiles":{"/etc/passwd":"eA=="}})", 400,
       "dotfile path \"/etc/passwd\" is absolute"},
      {R"({"os":"ubuntu","dotfiles":{"../../outside":"eA=="}})", 400,
       "dotfile path \"../../outside\" has a \"..\" element"},
      {R"({"os":"ubuntu","dotfiles":{"":"eA=="}})", 400,
       "dotfile path \"\" is empty"},
      {R"({"os":"ubuntu","packages":["ok"],"dotfiles":{"dot-bashrc/x":"eA=="}})",
       409, "dotfiles/dot-bashrc in the repository is not a directory"},
  };
  for (const auto& [body, status, message] : cases) {
    auto r = c->Post("/cli/capture", auth(), body, "application/json");
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, status) << body;
    EXPECT_EQ(r->body, errorBody(message)) << body;
  }

  // Over 64 MiB, with its length declared and without (chunked).
  const std::string tooBig(64 * 1024 * 1024 + 1, ' ');
  // This body is one byte over the limit, and its Content-Length says so, so the server can refuse
  // it before reading it.
  auto declared = c->Post("/cli/capture", auth(), tooBig, "application/json");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(declared->body,
            R"({"error":"request body is larger than 64 MiB"})");
  // A new client gives this upload a connection of its own, independent of what the refusal above
  // did to the other one.
  auto chunked = clientFor(*s);
  size_t sent = 0;
  auto streamed = chunked->Post(
      "/cli/capture", auth(),
      [&](size_t, httplib::DataSink& sink) {
        std::string piece(1 << 20, ' ');
        // After 64 pieces of 1 MiB sent is 67108864, one less than tooBig.size(), so a 65th piece
        // goes out before the stream ends. The limit is thus crossed without a declared length.
        if (sent > tooBig.size()) {
          sink.done();
          return true;
        }
        sent += piece.size();
        // Handing on the result of write() ends the upload when the connection no longer takes
        // data.
        return sink.write(piece.data(), piece.size());
      },
      "application/json");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 413);
  EXPECT_EQ(streamed->body,
            R"({"error":"request body is larger than 64 MiB"})");

  // Far more dotfiles than any repository holds: refused on the text,
  // before it is parsed.
  std::string many = R"({"os":"ubuntu","dotfiles":{)";
  // The loop runs from 0 through 100000 and so writes 100001 entries, one more than the limit.
  for (int i = 0; i <= 100000; ++i) {
    many += fmt::format("{}\"f{}\":\"\"", i == 0 ? "" : ",", i);
  }
  many += "}}";
  auto crowded = c->Post("/cli/capture", auth(), many, "application/json");
  ASSERT_TRUE(crowded);
  EXPECT_EQ(crowded->status, 413);
  EXPECT_EQ(crowded->body,
            errorBody("capture request holds more than 100000 dotfiles"));

  EXPECT_EQ(head(), before);
  // --ignored also lists files that git's ignore rules hide, so leftovers cannot escape the check
  // that way.
  EXPECT_EQ(git({"status", "--porcelain", "--ignored"}), "");
}

// Two situations in which writing a capture would destroy work: a dotfile edited but not
// committed, and a merge stopped halfway. In both the capture gets 409 and the owner's files must
// stay as they are.
TEST_F(Server, CaptureNeverOverwritesTheOwnersUncommittedWork) {
  auto s = start();
  auto c = clientFor(*s);
  const std::string before = head();
  auto post = [&](const json& body) {
    return c->Post("/cli/capture", auth(), body.dump(), "application/json");
  };
  std::string vimrc = slurp(repo_ / "dotfiles/dot-vimrc") + "set spell\n";
  writeFile(repo_ / "dotfiles/dot-vimrc", vimrc);
  auto edited = post({{"os", "ubuntu"},
                      {"packages", {"git"}},
                      {"dotfiles", {{"dot-vimrc", base64("client's\n")}}}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->status, 409);
  EXPECT_EQ(edited->body,
            errorBody("dotfiles/dot-vimrc has uncommitted changes in the work "
                      "tree; commit or undo them first"));
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-vimrc"), vimrc);
  // The blank before the M means the edit is still unstaged, so the refused capture did not touch
  // the index.
  EXPECT_EQ(git({"status", "--porcelain"}), " M dotfiles/dot-vimrc\n");
  git({"checkout", "-q", "--", "dotfiles/dot-vimrc"});

  // A merge stopped on a conflict: the capture is refused and the pending
  // merge, index and work tree alike, is left as it was.
  git({"checkout", "-q", "-b", "other"});
  // Both branches replace the same file with different text, which guarantees a conflict in the
  // merge below.
  writeFile(repo_ / "dotfiles/dot-profile", "theirs\n");
  git({"commit", "-q", "-am", "theirs"});
  git({"checkout", "-q", "main"});
  writeFile(repo_ / "dotfiles/dot-profile", "ours\n");
  git({"commit", "-q", "-am", "ours"});
  const std::string merging = head();
  // Git exits with an error when a merge stops on conflicts, and gitIn turns that into an
  // exception. Here the exception is the expected outcome, and the half-finished merge stays in
  // the work tree.
  EXPECT_THROW(git({"merge", "-q", "other"}), std::runtime_error);
  // ls-files -s prints the index with its stage numbers, so the separate entries of the conflicted
  // file are part of the comparison.
  std::string index = git({"ls-files", "-s"});
  std::string profile = slurp(repo_ / "dotfiles/dot-profile");
  // dot-bashrc has no conflict of its own. The request is still refused as a whole, since a commit
  // made now would interfere with the pending merge.
  auto merge = post({{"os", "ubuntu"},
                     {"packages", {"git"}},
                     {"dotfiles",
                      {{"dot-profile", base64("client's\n")},
                       {"dot-bashrc", base64("client's\n")}}}});
  ASSERT_TRUE(merge);
  const std::string busy =
      "a merge is in progress in the work tree; finish or abort it first";
  EXPECT_EQ(merge->status, 409);
  EXPECT_EQ(merge->body, errorBody(busy));
  EXPECT_EQ(git({"ls-files", "-s"}), index);
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-profile"), profile);
  EXPECT_EQ(head(), merging);
  auto status = c->Get("/cli/status", auth());
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(status->body).value("error", ""), busy);
  auto payload = c->Get("/cli/payload?os=ubuntu", auth());
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->status, 500);
  git({"merge", "--abort"});
  // Confirms that the commit on main really moved HEAD, so that the comparison with merging above
  // was not made against the starting commit.
  EXPECT_NE(before, merging);
}

TEST_F(Server, CaptureChecksEveryPathWithGitBeforeWritingAny) {
  // The server's own user ignores everything; captures go on regardless.
  writeFile(home_ / "ignore-all", "*\n");
  writeFile(home_ / ".gitconfig",
            "[core]\n\texcludesFile = " + (home_ / "ignore-all") + "\n");
  auto s = start();
  auto c = clientFor(*s);
  const std::string before = head();
  // Spellings of .git that some file systems treat as the same name: other letter case, a trailing
  // dot or blank, and the short form git~1. Git refuses to track them, since checking one out
  // there could write into a repository's own directory.
  for (const char* path :
       {".GIT/config", ".Git", "x/.git./config", "x/git~1/c", "x/.git /c"}) {
    // dot-new is a valid path sent along with the bad one. If files were written as they were
    // checked, it could be left behind, and the status check after the loop would show it.
    json body{{"os", "ubuntu"},
              {"packages", {"curl"}},
              {"dotfiles",
               {{"dot-new", base64("n\n")}, {path, base64("[core]\n")}}}};
    auto r = c->Post("/cli/capture", auth(), body.dump(), "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(r->body,
              errorBody("Invalid path 'dotfiles/" + std::string(path) +
                        "': git cannot track that path"));
  }
  EXPECT_EQ(head(), before);
  EXPECT_EQ(git({"status", "--porcelain", "--ignored"}), "");

  // The order of the two captures matters. The first commits a .gitignore that ignores everything
  // in dot-config; the second adds a file in that directory, which must be committed all the same.
  for (const json& files :
       {json{{"dot-config/.gitignore", base64("*\n")}},
        json{{"dot-config/later", base64("l\n")}, {"dot-new", base64("n\n")}}}) {
    json body{{"os", "ubuntu"}, {"packages", nullptr}, {"dotfiles", files}};
    auto r = c->Post("/cli/capture", auth(), body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  // The newer commit is shown first, so its two files come before the .gitignore of the older one.
  EXPECT_EQ(git({"show", "--format=", "--name-only", "HEAD", "HEAD~1"}),
            "dotfiles/dot-config/later\ndotfiles/dot-new\n"
            "dotfiles/dot-config/.gitignore\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

// Kills a server in the middle of a capture, plants a leftover file, and starts a second server on
// the same repository. The kill may fall before or after the commit, so both outcomes are
// accepted, but nothing in between.
TEST_F(Server, AKilledCaptureLeavesNothingToServe) {
  // 8 MiB makes the body large enough that taking it in and storing it needs some time, which
  // leaves room for the kill.
  const std::string big(8 << 20, 'b');
  const std::string body =
      json{{"os", "ubuntu"},
           {"packages", {"git"}},
           {"dotfiles", {{"dot-big", base64(big)}, {"dot-vimrc", base64("v\n")}}}}
          .dump();
  // Compared with HEAD after the restart, this tells which of the two outcomes occurred.
  const std::string before = head();
  {
    auto s = start();
    auto c = clientFor(*s);
    std::thread post([&] {
      size_t handed = 0;
      // Killed once the whole body is on its way: somewhere in reading,
      // staging, committing or writing.
      c->Post(
          "/cli/capture", auth(), body.size(),
          [&](size_t offset, size_t length, httplib::DataSink& sink) {
            sink.write(body.data() + offset, length);
            handed += length;
            // stop() returns after the process has been reaped, and it runs on the posting thread.
            // Once that thread is joined, the first server is gone and the second can take over
            // the repository.
            if (handed == body.size()) s->stop(SIGKILL);
            return true;
          },
          "application/json");
    });
    post.join();
  }
  // Where the kill lands is a matter of chance, so a stray file is put there by hand. The cleanup
  // at startup then always has something to remove.
  writeFile(repo_ / ".git/tovalin-server/file-Ab12Cd", "left by a kill");
  auto s = start();
  auto c = clientFor(*s);
  auto r = c->Get("/cli/payload?os=ubuntu", auth());
  ASSERT_TRUE(r);
  // A payload is refused when the work tree is unusable, so a 200 already shows that the restart
  // left it in order.
  ASSERT_EQ(r->status, 200) << r->body;
  auto listing = runProgram({"/bin/tar", "-tzf", "-"}, kToolEnv, r->body);
  std::string want =
      "packages.txt\nsetup.sh\ndotfiles/dot-bashrc\n"
      "dotfiles/dot-config/git/config\ndotfiles/dot-local/bin/hello\n"
      "dotfiles/dot-profile\ndotfiles/dot-vimrc\n";
  // The commit may have been made before the kill, and then the restart
  // has written it whole; never half of it.
  if (head() != before) {
    want.insert(want.find("dotfiles/dot-bashrc"), "dotfiles/dot-big\n");
    EXPECT_EQ(slurp(repo_ / "dotfiles/dot-big"), big);
  }
  EXPECT_EQ(listing.out, want);
  EXPECT_EQ(git({"status", "--porcelain", "--ignored"}), "");
  // The directory itself may stay, but both the planted file and whatever the killed server left
  // there must be gone.
  EXPECT_TRUE(std::filesystem::is_empty(repo_ / ".git/tovalin-server"));
}

// The pages are fetched without an Authorization header, so anyone who can reach the port can read
// them. That is why they may name the token's file but must not contain the token.
TEST_F(Server, PagesNameTheTokenFileAndTheRepositoryNeverTheToken) {
  auto s = start();
  auto c = clientFor(*s);
  std::string nav =
      "<p><a href=\"/\">home</a> \u00b7 <a href=\"/tokens\">token</a> \u00b7 "
      "<a href=\"/?tab=settings\">settings</a></p>\n</body></html>\n";
  // Builds the frame the pages have in common around a title and a body. The title appears twice,
  // in the head and as the heading, and nav also closes the document.
  auto page = [&](const char* title, const std::string& body) {
    return std::string(
               "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>") +
           title + " \u2014 tovalin-server</title></head>\n<body>\n<h1>" +
           title + "</h1>\n" + body + nav;
  };
  std::string tokenFile = home_ / "token";
  // The home page and the settings share the path "/" and differ in the query, so the server has
  // to look at the tab parameter.
  const std::pair<const char*, std::string> cases[] = {
      {"/tokens",
       page("Token",
            "<p>This server's bearer token is kept in the file <code>" +
                tokenFile +
                "</code> on the machine that runs it; this page never shows "
                "it.</p>\n"
                "<p>Copy it from there and paste it at the prompt of "
                "<code>tovalin login</code>, "
                "for example:</p>\n<pre>cat " +
                tokenFile +
                " | tovalin --url URL login</pre>\n"
                "<p>To change it, stop the server, remove the file and start "
                "the server again: "
                "it makes a new one.</p>\n")},
      {"/?tab=settings",
       page("Settings", "<p>Repository: <code>" + repoPath_ +
                            "</code></p>\n<p>Branch: <code>main</code></p>\n"
                            "<p>Login: <code>alice</code></p>\n"
                            "<p>The repository is bound when the server "
                            "starts: restart it with "
                            "<code>--repo DIR</code> and <code>--branch "
                            "NAME</code> to serve "
                            "another.</p>\n")},
      {"/", page("tovalin-server", "<p>Serving <code>" + repoPath_ +
                                       "</code> on branch <code>main</code> to "
                                       "<code>tovalin</code>.</p>\n")},
  };
  for (const auto& [path, want] : cases) {
    auto r = c->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, want) << path;
    EXPECT_EQ(r->body.find(token()), std::string::npos) << path;
  }
}

TEST_F(Server, LogsOneLinePerRequestWithoutSecrets) {
  auto s = start();
  auto c = clientFor(*s);
  c->set_url_encode(false);  // the path goes out as written
  auto status = c->Get("/cli/status", auth());
  // The token is also put in the query here. The expected log line has the path without its query,
  // so it cannot leak that way.
  auto payload = c->Get("/cli/payload?os=ubuntu&token=" + token(), auth());
  auto refused = c->Get("/cli/status", {{"Authorization", "Bearer wrong"}});
  // Decoded, this path would contain a line feed followed by text that looks like a log line of
  // its own. The log must keep it encoded, on one line.
  auto forged = c->Get("/x%0AGET%20/cli/fake%20200%200");
  auto capture =
      c->Post("/cli/capture", auth(), R"({"os":"ubuntu","packages":null})",
              "application/json");
  ASSERT_TRUE(status && payload && refused && forged && capture);
  // The server has exited when stop() returns, so all its handlers are done and the log file is
  // complete before it is read.
  s->stop();
  // Each handler thread logs once its answer is out, so lines from
  // different connections may come in either order.
  // Each line starts with its time, "2026-12-14T15:04:05Z ".
  auto sortedLines = [](const std::string& text, bool stamped = false) {
    std::vector<std::string> lines;
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    for (size_t i = 0; i < text.size();) {
      size_t end = text.find('\n', i);
      std::string line = text.substr(i, end - i);
      // stamped says which kind of text is given: lines of the real log must all carry a time, and
      // the expected lines must not. The time is then cut off, so both can be compared.
      EXPECT_EQ(std::regex_search(line, stamp), stamped) << line;
      lines.push_back(std::regex_replace(line, stamp, ""));
      // The last line may lack its newline. substr stops at the end of the text in that case, and
      // i is set so that the loop ends.
      i = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // The number at the end of a log line is the size of the response body, so it is taken from the
  // answers the client received.
  auto line = [](const std::string& head, const std::string& body) {
    return head + " " + std::to_string(body.size());
  };
  EXPECT_EQ(
      sortedLines(s->log(), true),
      sortedLines(line("GET /cli/status 200", status->body) + "\n" +
                  line("GET /cli/payload 200", payload->body) + "\n" +
                  line("GET /cli/status 401", refused->body) + "\n" +
                  line("GET /x%0AGET%20/cli/fake%20200%200 404", forged->body) +
                  "\n" + line("POST /cli/capture 200", capture->body) + "\n"));
  EXPECT_EQ(s->log().find(token()), std::string::npos);
}

TEST_F(Server, ServesHttpsWithTheGivenCertificate) {
  tempDir tls;
  auto made = runProgram(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", tls / "key.pem",
       "-out", tls / "cert.pem", "-days", "2", "-subj", "/CN=localhost",
       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
      kToolEnv);
  ASSERT_EQ(made.status, 0) << made.err;
  auto s =
      start({"--tls-cert", tls / "cert.pem", "--tls-key", tls / "key.pem"});
  EXPECT_TRUE(s->output().starts_with(
      "tovalin-server: listening on https://127.0.0.1:" +
      std::to_string(s->port()) + "\n"))
      << s->output();
  httplib::SSLClient c("127.0.0.1", s->port());
  // The certificate is self-signed, so it serves as its own authority. Verification stays on, and
  // a server presenting another certificate would fail the request.
  c.set_ca_cert_path(tls / "cert.pem");
  c.enable_server_certificate_verification(true);
  auto r = c.Get("/cli/status", auth());
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body).value("summary", ""), kSummary);

  // Speaking plain HTTP to the TLS port may fail outright or bring some error answer. Both are
  // fine as long as the status is not served.
  auto plain = clientFor(*s)->Get("/cli/status", auth());
  EXPECT_FALSE(plain && plain->status == 200);

  // The certificate and the key are swapped here. The server must notice at startup and exit with
  // 1, not come up and fail at each handshake.
  auto bad = runProgram({TOVALIN_SERVER_BIN, "--repo", repo_.path(), "--port",
                         "0", "--token-file", home_ / "token", "--tls-cert",
                         tls / "key.pem", "--tls-key", tls / "cert.pem"},
                        env());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "tovalin-server: cannot load the TLS certificate " +
                         (tls / "key.pem") + " with the key " +
                         (tls / "cert.pem") + "\n");
}

TEST_F(Server, RefusesToStartWithoutSomethingToServe) {
  tempDir plain;
  std::string plainPath = std::filesystem::canonical(plain.path()).string();
  // Kept running through the loop so that its port is taken when the case with that port number
  // tries to listen on it.
  auto occupied = start();
  // The cases are a plain directory, a directory inside a work tree, a missing path, a port in use
  // and an unknown option. Each has its own message on standard error.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--repo", plain.path()},
       plainPath + " is not a git work tree: git rev-parse: not a git "
                   "repository (or any of "
                   "the parent directories): .git"},
      {{"--repo", repo_ / "dotfiles"},
       repoPath_ + "/dotfiles lies inside the work tree " + repoPath_ +
           "; serve that with --repo"},
      {{"--repo", plain / "missing"},
       "repository " + (plain / "missing") + ": No such file or directory"},
      {{"--repo", repo_.path(), "--port", std::to_string(occupied->port())},
       "cannot listen on 127.0.0.1:" + std::to_string(occupied->port()) +
           ": Address already in use"},
      {{"--repo", repo_.path(), "--nope"}, "unknown option \"--nope\""},
  };
  for (const auto& [extra, want] : cases) {
    std::vector<std::string> argv{TOVALIN_SERVER_BIN, "--token-file",
                                  home_ / "token"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = runProgram(argv, env());
    EXPECT_EQ(r.status, 1) << want;
    // Standard output must stay empty: a listening line there would tell a reader such as
    // serverProcess that the server had started.
    EXPECT_EQ(r.out, "") << want;
    EXPECT_EQ(r.err, "tovalin-server: " + want + "\n");
  }

  // This comes after the loop because it changes the shared repository. With HEAD detached and no
  // --branch, the server has no branch to serve and must say so.
  git({"checkout", "-q", "--detach"});
  auto detached = runProgram({TOVALIN_SERVER_BIN, "--repo", repo_.path(),
                              "--port", "0", "--token-file", home_ / "token"},
                             env());
  EXPECT_EQ(detached.status, 1);
  EXPECT_EQ(detached.err,
            "tovalin-server: " + repoPath_ +
                " has a detached HEAD; check out a branch or name one with "
                "--branch\n");

  // Help is a success: exit status 0, the text on standard output and nothing on standard error,
  // the reverse of the refusals above.
  auto help = runProgram({TOVALIN_SERVER_BIN, "--help"}, env());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(
      "tovalin-server \u2014 serves a configuration repository"))
      << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace tovalin::testing

// login and status through the real binary, against a real service stand-in
// on 127.0.0.1: what they ask, what they print, what they store; and the
// transport settings that only the environment gives (TLS authorities,
// proxies).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

// Expected after the login line whenever the answer does not say that `bound` is true, an empty
// body included.
constexpr char kNotBound[] = "no repo bound \u2014 run `tovalin setup`\n";

// The line status adds after its own, naming the service it asked.
std::string service(const std::string& base) {
  // `base` is the address the run was given, not the one that finally answered: it stays the same
  // behind a proxy or after redirects.
  return "service: " + base + "\n";
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty home, an empty
// PATH directory and a server with no recorded requests. Within one test the requests add up over
// its runs, which is what the counts at the end of the tests rely on.
class Account : public ::testing::Test {
 protected:
  // A home, a PATH with the fake opener, and the service's address.
  std::map<std::string, std::string> env() const {
    // HOME points into a temporary directory, which keeps the runs away from the token file of
    // whoever runs the tests. No TOVALIN_TOKEN is set; tests that need one add it to their copy.
    return {{"HOME", home_.path()},
            {"PATH", bin_.path()},
            {"TOVALIN_URL", server_.url()}};
  }
  std::string tokenFile() const { return home_ / ".config/tovalin/token"; }
  // The login prompt's two lines, as written before the token is read.
  std::string prompt(const std::string& base) const {
    // The last line has no newline, so an error message that follows is expected on the same line,
    // straight after "Paste token: ".
    return "Opening " + base +
           "/tokens \u2014 sign in, generate a token, and copy it.\n"
           "Paste token: ";
  }
  // The script calls mv by its full path because the PATH given to the tool holds nothing but
  // bin_; echo is built into the shell.
  void fakeOpener() {
    // Renamed into place, so a reader never sees it half written.
    writeScript(bin_.path(), "xdg-open",
                "echo \"$@\" > \"" + (home_ / "opened.tmp") +
                    "\" && /bin/mv \"" + (home_ / "opened.tmp") + "\" \"" +
                    (home_ / "opened") + "\"\n");
  }
  // What the fake opener was given; it runs on its own, so wait for it.
  std::string opened() const {
    // Waits at most 1000 times 10 ms, about ten seconds. After that the result is "<missing>", so
    // the caller's comparison fails instead of the test hanging.
    for (int i = 0; i < 1000 && slurp(home_ / "opened") == "<missing>"; ++i) {
      ::usleep(10000);
    }
    return slurp(home_ / "opened");
  }

  tempDir home_, bin_;
  testServer server_;
};

TEST_F(Account, StatusWithoutATokenAsksNothing) {
  // No command at all acts as status, whoami is another word for it, further arguments are
  // ignored, and an empty --token counts as no token.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"status"}, {"whoami", "extra"}, {"--token", "", "status"}}) {
    auto r = runTool(args, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Not logged in. Run `tovalin login`.\n");
    EXPECT_EQ(r.err, "");
  }
  // The missing token must be noticed before anything is sent.
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(Account, StatusShowsTheAccountAndItsRepo) {
  struct row {
    std::string answer;
    std::string out;
  };
  // The rows also fix how incomplete answers read: an empty body is an object without fields, keys
  // match in any letter case, and a missing "private" means public. An "error" takes the place of
  // the "holds" line, and empty names still leave their spaces in the output.
  const row cases[] = {
      {R"({"login":"ann","bound":false,"repo":"ignored"})",
       std::string("logged in as ann\n") + kNotBound},
      {"", std::string("logged in as \n") + kNotBound},
      {R"({"login":"ann","bound":true,"repo":"dots","branch":"main",)"
       R"("private":true,"summary":"12 packages, 3 dotfiles"})",
       "logged in as ann\n"
       "repo    dots  (private, branch main)\n"
       "holds   12 packages, 3 dotfiles\n"},
      {R"({"Login":"ann","BOUND":true,"repo":"dots","branch":"dev",)"
       R"("summary":"s","error":"branch deleted"})",
       "logged in as ann\n"
       "repo    dots  (public, branch dev)\n"
       "repo    ! branch deleted\n"},
      {R"({"login":"ann","bound":true,"repo":"","branch":""})",
       "logged in as ann\n"
       "repo      (public, branch )\n"},
  };
  for (const auto& c : cases) {
    // Setting the same path again has to replace the previous answer, since each round expects its
    // own.
    server_.on("/cli/status", answer(200, c.answer));
    auto e = env();
    e["TOVALIN_TOKEN"] = "tok";
    auto r = runTool({"status"}, e);
    EXPECT_EQ(r.status, 0) << c.answer;
    EXPECT_EQ(r.out, c.out + service(server_.url())) << c.answer;
    EXPECT_EQ(r.err, "") << c.answer;
  }
  // Looks at the requests of all the rounds together; what the service answered must make no
  // difference to what it was asked.
  for (const auto& req : server_.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/cli/status");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  }
}

TEST_F(Account, StatusFailsWithTheRequestErrorAlone) {
  const std::string base = server_.url();
  struct row {
    std::vector<std::string> args;
    // The HTTP status the server answers with; the exit status is 1 in every row.
    int status;
    std::string answer;
    std::string message;
  };
  // A 401 gives fixed advice whatever its body says, another failure shows the body's "error", and
  // a body that is not JSON leaves only the HTTP code. The last two rows fail although the server
  // would answer 200, so their errors come from the tool itself.
  const row cases[] = {
      {{"status"},
       401,
       R"({"error":"revoked"})",
       "unauthorized (run `tovalin login`)"},
      {{"whoami"}, 500, R"({"error":"database down"})", "database down"},
      {{"status"}, 502, "<html>Bad gateway</html>", "HTTP 502"},
      {{"status"},
       200,
       R"({"bound":"yes"})",
       "json: \"bound\" is a string, not a boolean"},
      {{"--url", "ftp://h", "status"},
       200,
       "",
       "GET \"ftp://h/cli/status\": unsupported URL scheme \"ftp\""},
      {{"--token", "a\nb", "status"},
       200,
       "",
       "GET \"" + base +
           "/cli/status\": the Authorization header holds a control "
           "character"},
  };
  for (const auto& c : cases) {
    server_.on("/cli/status", answer(c.status, c.answer));
    auto e = env();
    // Gives every row a token, so none ends early as not logged in; in the last row the flag
    // overrides it.
    e["TOVALIN_TOKEN"] = "tok";
    auto r = runTool(c.args, e);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, "tovalin: " + c.message + "\n");
  }
}

TEST_F(Account, StatusTakesTheTokenFromFlagThenEnvironmentThenFile) {
  server_.on("/cli/status", answer(200, R"({"login":"ann"})"));
  // The spaces around the file's token must be gone when it is sent, whereas the token from the
  // environment keeps its leading space.
  writeFile(tokenFile(), " file-tok \n", 0600);
  struct row {
    std::vector<std::string> args;
    std::string envToken;
    std::string sent;
  };
  // In the last row an empty --token does not fall back to the environment: it passes over
  // "env-tok" and the file's token is sent.
  const row cases[] = {
      {{"--token", "flag-tok", "status"}, "env-tok", "flag-tok"},
      {{"status"}, " env-tok", " env-tok"},
      {{"status"}, "", "file-tok"},
      {{"--token", "", "status"}, "env-tok", "file-tok"},
  };
  for (const auto& c : cases) {
    auto e = env();
    // An empty envToken stands for a variable that is not set at all.
    if (!c.envToken.empty()) e["TOVALIN_TOKEN"] = c.envToken;
    auto r = runTool(c.args, e);
    EXPECT_EQ(r.status, 0) << c.sent;
    EXPECT_EQ(r.out, std::string("logged in as ann\n") + kNotBound +
                         service(server_.url()));
  }
  auto got = server_.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  // The runs follow one another, so request i belongs to case i.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].header("Authorization"), "Bearer " + cases[i].sent);
  }
}

TEST_F(Account, LoginStoresAConfirmedToken) {
  server_.on("/cli/whoami", answer(200, R"({"login":"ann","bound":true})"));
  struct row {
    std::string input;
    bool opener;  // whether xdg-open is on the PATH
  };
  // Only the first line counts, its newline may be missing, and white space around the token is
  // dropped, Unicode spaces and the carriage return included.
  const row cases[] = {
      {"tok\n", true},
      {"  tok \r\n", true},
      {"tok", false},
      {"tok\nnext line\n", false},
      {"\u00a0tok\u2003\n", false},  // no-break space, em space
  };
  for (const auto& c : cases) {
    ::unlink((bin_ / "xdg-open").c_str());
    // The opener left by an earlier round has just been removed, so a row with `opener` false
    // really runs without one.
    if (c.opener) fakeOpener();
    // The token the run had before plays no part.
    auto e = env();
    e["TOVALIN_TOKEN"] = "old";
    auto r = runTool({"login", "ignored"}, e, c.input);
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(r.out, "Logged in as ann. Token saved to " + tokenFile() + "\n")
        << c.input;
    // The same text is expected with and without an opener: failing to start a browser is not
    // reported, and the address in the prompt is enough to go on.
    EXPECT_EQ(r.err, prompt(server_.url())) << c.input;
    // The file holds the bare token, without a newline.
    EXPECT_EQ(slurp(tokenFile()), "tok") << c.input;
    EXPECT_EQ(modeOf(tokenFile()), 0600) << c.input;
    if (c.opener) {
      // echo adds the newline. The record is deleted afterwards, or the next round's wait would
      // end at once on the old one.
      EXPECT_EQ(opened(), server_.url() + "/tokens\n");
      ::unlink((home_ / "opened").c_str());
    }
  }
  auto got = server_.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (const auto& req : got) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/cli/whoami");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  }
}

TEST_F(Account, LoginWithAnEmptyAnswerNamesNobody) {
  // A success without a body still confirms the token; only the name is left blank.
  server_.on("/cli/whoami", answer(204, ""));
  auto r = runTool({"login"}, env(), "tok\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Logged in as . Token saved to " + tokenFile() + "\n");
}

TEST_F(Account, FailedLoginLeavesTheTokenFileAlone) {
  struct row {
    std::string input;
    int status;
    std::string answer;
    std::string message;
    // Requests expected in this row: 0 where the token is empty, since that is found out before
    // the service is asked.
    size_t requests;
  };
  // In the row with "later" the first line is empty, and the second is not read in its place. The
  // "[]" row shows that a 200 does not confirm a token unless its body is an object.
  const row cases[] = {
      {"", 200, "{}", "no token entered", 0},
      {"\n", 200, "{}", "no token entered", 0},
      {" \t\u00a0\r\n", 200, "{}", "no token entered", 0},
      {"\nlater\n", 200, "{}", "no token entered", 0},
      {"tok\n", 401, R"({"error":"bad"})",
       "token rejected: unauthorized (run `tovalin login`)", 1},
      {"tok\n", 403, R"({"error":"token expired"})",
       "token rejected: token expired", 1},
      {"tok\n", 200, "[]",
       "token rejected: json: the answer is an array, not an object", 1},
  };
  for (const auto& c : cases) {
    // A server for each row keeps the request count to that row alone.
    testServer s;
    s.on("/cli/whoami", answer(c.status, c.answer));
    // Written anew each round, so the later comparison with "old" shows whether this run touched
    // the file.
    writeFile(tokenFile(), "old", 0600);
    auto e = env();
    e["TOVALIN_URL"] = s.url();
    auto r = runTool({"login"}, e, c.input);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    // A refused token gets where to find the right one.
    std::string hint = c.status == 401 ? " \u2014 not this service's token: " + s.url() +
                                             "/tokens says where to find it"
                                       : "";
    EXPECT_EQ(r.err, prompt(s.url()) + "tovalin: " + c.message + hint + "\n");
    EXPECT_EQ(slurp(tokenFile()), "old") << c.message;
    EXPECT_EQ(s.requests().size(), c.requests) << c.message;
  }
}

TEST_F(Account, LoginToAServiceThatIsGone) {
  // Supplies an address at which connections are refused.
  refusedPort gone;
  const std::string base = gone.url();
  auto e = env();
  e["TOVALIN_URL"] = base;
  auto r = runTool({"login"}, e, "tok\n");
  EXPECT_EQ(r.status, 1);
  // Nobody answered, so nobody rejected the token.
  EXPECT_EQ(r.err, prompt(base) + "tovalin: could not check the token: GET \"" + base +
                       "/cli/whoami\": Couldn't connect to server (is the service running at " +
                       base + "? set it with --url or TOVALIN_URL)\n");
  EXPECT_EQ(slurp(tokenFile()), "<missing>");
}

TEST_F(Account, LoginWithoutAHomeAsksThenFails) {
  server_.on("/cli/whoami", answer(200, R"({"login":"ann"})"));
  // "<unset>" is a marker used only in this loop: the variable is erased for it, while the other
  // round passes an empty HOME. Both must end the same way.
  for (const std::string home : {"", "<unset>"}) {
    auto e = env();
    if (home == "<unset>") {
      e.erase("HOME");
    } else {
      e["HOME"] = home;
    }
    auto r = runTool({"login"}, e, "tok\n");
    EXPECT_EQ(r.status, 1) << home;
    EXPECT_EQ(r.out, "") << home;
    EXPECT_EQ(r.err, prompt(server_.url()) +
                         "tovalin: cannot resolve home directory\n");
  }
  // One request for each round: the token is confirmed first, and the missing home matters only
  // when it is to be saved.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(Account, LoginFailsWhenTheTokenCannotBeStored) {
  server_.on("/cli/whoami", answer(200, R"({"login":"ann"})"));
  // A regular file stands where the directory should be, so the token is accepted but the
  // directory for it cannot be made.
  writeFile(home_ / ".config/tovalin", "a file in the way");
  auto r = runTool({"login"}, env(), "tok\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prompt(server_.url()) + "tovalin: mkdir " + home_.path() +
                       "/.config/tovalin: Not a directory\n");
}

// Runs login with a terminal on standard input: a pseudo-terminal whose
// other side the test types into.
TEST_F(Account, LoginHidesTheTokenOnATerminal) {
  server_.on("/cli/whoami", answer(200, R"({"login":"ann"})"));
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  // The other side can be opened only after grantpt and unlockpt.
  ASSERT_EQ(::unlockpt(master), 0);
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(tty, &before), 0);
  // Echo has to be on at the start, or finding it on at the end would prove nothing.
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  int out[2], err[2];
  // With O_CLOEXEC the child keeps only the copies made by dup2 as its descriptors 1 and 2. Once
  // the test has closed its own write ends, the child's exit ends the reads below.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, tty, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> envStrings;
  // All strings are in place before pointers to them are taken, since a growing vector would move
  // them and leave envp dangling.
  for (const auto& [k, v] : env()) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = TOVALIN_BIN, word = "login";
  char* argv[] = {bin.data(), word.data(), nullptr};
  pid_t pid = 0;
  // Started directly and not through runTool, because standard input has to be the terminal.
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()),
            0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);

  // Echo is off before the prompt shows; type only after seeing it, since a
  // terminal echoes as keys arrive, not when they are read.
  std::string errText;
  char buf[4096];
  // The prompt may arrive in pieces, so reading goes on until its end is there. End of file before
  // that means the tool stopped early, and the assertion shows what it had written.
  while (!errText.ends_with("Paste token: ")) {
    ssize_t n = ::read(err[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << errText;
    errText.append(buf, static_cast<size_t>(n));
  }
  // Six letters and the newline that completes the line for the terminal.
  ASSERT_EQ(::write(master, "secret\n", 7), 7);
  std::string outText;
  // Reads standard output to its end before the rest of standard error; the little still written
  // there fits in the pipe, so the child does not block.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    outText.append(buf, static_cast<size_t>(n));
  }
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) {
    errText.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ::close(err[0]);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(outText, "Logged in as ann. Token saved to " + tokenFile() + "\n");
  // The extra newline comes from the tool: with echo off, the one typed does not move the cursor
  // to the next line.
  EXPECT_EQ(errText, prompt(server_.url()) + "\n");
  EXPECT_EQ(slurp(tokenFile()), "secret");
  // Nothing came back on the screen's side, and echo is on again.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // An echoed token would be waiting here. EAGAIN means that nothing is; `tty` is still open, so
  // the read does not fail for want of another side.
  EXPECT_EQ(::read(master, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  termios after{};
  // Terminal settings belong to the terminal and not to a descriptor, so what the child changed is
  // visible through `tty`.
  ASSERT_EQ(::tcgetattr(tty, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  ::close(tty);
  ::close(master);
}

TEST_F(Account, TrustsTheTestAuthorityOnlyWhenNamed) {
  // This server speaks TLS, with a certificate that only the test authority vouches for.
  testServer tls(true);
  tls.on("/cli/status", answer(200, R"({"login":"ann"})"));
  const std::string ok = std::string("logged in as ann\n") + kNotBound;
  struct row {
    std::string base;
    std::map<std::string, std::string> extraEnv;
    std::string out, err;
  };
  // The authority may be named by file or by directory. Without either the certificate is refused,
  // and with it the host name must still match.
  const row cases[] = {
      {tls.url("localhost"), {{"SSL_CERT_FILE", testServer::caFile()}}, ok, ""},
      {tls.url("127.0.0.1"), {{"SSL_CERT_FILE", testServer::caFile()}}, ok, ""},
      {tls.url("localhost"), {{"SSL_CERT_DIR", testServer::caDir()}}, ok, ""},
      {tls.url("localhost"),
       {},
       "",
       "tovalin: GET \"" + tls.url("localhost") +
           "/cli/status\": SSL certificate problem: unable to get local "
           "issuer certificate\n"},
      // The certificate names localhost and 127.0.0.1, not this name.
      {tls.url("api.localhost"),
       {{"SSL_CERT_FILE", testServer::caFile()}},
       "",
       "tovalin: GET \"" + tls.url("api.localhost") +
           "/cli/status\": SSL: no alternative certificate subject name "
           "matches target host name 'api.localhost'\n"},
  };
  for (const auto& c : cases) {
    auto e = env();
    e["TOVALIN_URL"] = c.base;
    e["TOVALIN_TOKEN"] = "tok";
    e.insert(c.extraEnv.begin(), c.extraEnv.end());
    auto r = runTool({"status"}, e);
    // An empty `out` marks a round that must fail, where the service line is missing too.
    EXPECT_EQ(r.out, c.out.empty() ? "" : c.out + service(c.base)) << c.base;
    EXPECT_EQ(r.err, c.err) << c.base;
  }
  // Only the trusted rounds got as far as a request.
  EXPECT_EQ(tls.requests().size(), 3u);
}

TEST_F(Account, HttpsToHttpDropsTheTokenForGood) {
  testServer tls(true);
  // https -> https on the same host keeps it; https -> http loses it, and
  // the way back to https does not bring it back.
  tls.on("/cli/status", redirect(302, tls.url("localhost") + "/same"));
  // Both addresses use the name localhost, so the host stays the same while the scheme changes.
  tls.on("/same", redirect(307, server_.url("localhost") + "/down"));
  server_.on("/down", redirect(308, tls.url("localhost") + "/back"));
  tls.on("/back", answer(200, R"({"login":"ann"})"));
  auto e = env();
  e["TOVALIN_URL"] = tls.url("localhost");
  e["TOVALIN_TOKEN"] = "tok";
  e["SSL_CERT_FILE"] = testServer::caFile();
  auto r = runTool({"status"}, e);
  EXPECT_EQ(r.err, "");
  // The service line shows the address the run began with, not the last one in the chain.
  EXPECT_EQ(r.out, std::string("logged in as ann\n") + kNotBound +
                       service(tls.url("localhost")));
  // Each server records only its own requests: the secure one sees /cli/status, /same and /back,
  // the plain one /down.
  auto secure = tls.requests();
  auto plain = server_.requests();
  ASSERT_EQ(secure.size(), 3u);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(secure[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(secure[1].header("Authorization"), "Bearer tok");
  EXPECT_EQ(plain[0].header("Authorization"), "<none>");
  EXPECT_EQ(secure[2].header("Authorization"), "<none>");
}

TEST_F(Account, ProxiesComeFromTheEnvironment) {
  testServer proxy;
  // An address where no server is expected, so a run that wrongly goes through it fails to
  // connect.
  const std::string unreachable = "http://127.0.0.1:1";
  // A proxy receives the absolute URL as the request target.
  proxy.on("http://tovalin.test/cli/status",
           answer(200, R"({"login":"via proxy"})"));
  // The two servers give different names, so the output tells which way the request went.
  server_.on("/cli/status", answer(200, R"({"login":"direct"})"));
  struct row {
    std::string base;
    std::map<std::string, std::string> proxyEnv;
    std::string login;
  };
  // The third row shows that http_proxy wins over HTTP_PROXY when both are set.
  const row cases[] = {
      {"http://tovalin.test", {{"http_proxy", proxy.url()}}, "via proxy"},
      {"http://tovalin.test", {{"HTTP_PROXY", proxy.url()}}, "via proxy"},
      {"http://tovalin.test",
       {{"http_proxy", proxy.url()}, {"HTTP_PROXY", unreachable}},
       "via proxy"},
      {server_.url(),
       {{"HTTP_PROXY", unreachable}, {"NO_PROXY", "127.0.0.1"}},
       "direct"},
      {server_.url(),
       {{"http_proxy", unreachable}, {"no_proxy", "127.0.0.1"}},
       "direct"},
      // Only the variables for plain http count for an http base.
      {server_.url(),
       {{"HTTPS_PROXY", unreachable},
        {"https_proxy", unreachable},
        {"ALL_PROXY", unreachable},
        {"all_proxy", unreachable}},
       "direct"},
  };
  for (const auto& c : cases) {
    auto e = env();
    e["TOVALIN_URL"] = c.base;
    e["TOVALIN_TOKEN"] = "tok";
    e.insert(c.proxyEnv.begin(), c.proxyEnv.end());
    auto r = runTool({"status"}, e);
    // The first variable's name labels a failure; each row sets at least one, so begin() is valid.
    EXPECT_EQ(r.err, "") << c.proxyEnv.begin()->first;
    EXPECT_EQ(r.out, "logged in as " + c.login + "\n" + kNotBound +
                         service(c.base))
        << c.proxyEnv.begin()->first;
  }
  auto viaProxy = proxy.requests();
  ASSERT_EQ(viaProxy.size(), 3u);
  for (const auto& req : viaProxy) {
    EXPECT_EQ(req.target, "http://tovalin.test/cli/status");
    // Over plain http the proxy receives the whole request, token included.
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  }
  // The two rows with a no-proxy list and the last row reach the server directly.
  EXPECT_EQ(server_.requests().size(), 3u);
}

}  // namespace
}  // namespace tovalin::testing

// A newcomer's first runs, through the real binary against a local service:
// each mistake ends in the tool's own message and a hint at what to do next,
// and nothing is asked before a check that could have failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "harness.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

// Compares the whole of standard error from first runs, most of them mistaken, with the expected
// text, against a local server that accepts a single token. SetUp saves that token in the home
// directory, so env() alone gives a working login, and a row spoils it through a variable, a flag
// or the input. The payload is looked up when the tool asks for it, so a test can swap it before a
// run.
const std::string kDone = "done. Open a new shell to pick up the changes.";
const std::string kEnvHint =
    " \u2014 the token comes from TOVALIN_TOKEN, which overrides the one login saved";

// Joins the step lines in the order given, which has to be the order the tool prints them in, as
// the result is compared whole.
std::string steps(const std::vector<std::string>& messages) {
  std::string s;
  for (const auto& m : messages) s += stepLine(m);
  return s;
}

class Newcomer : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(home_ / ".config/tovalin/token", "saved", 0600);
    // The package inventory after the installers: nothing installed.
    writeScript(bin_.path(), "apt-mark", "exit 0\n");
    // The saved token is good; every other one is refused, with the
    // words tovalin-server uses.
    auto judged = [](const std::string& body) {
      // body is captured by value, since the handler runs after this call has returned.
      return [body](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") != "Bearer saved") {
          res.status = 401;
          res.set_content(R"({"error":"missing or invalid bearer token"})",
                          "application/json");
          return;
        }
        res.status = 200;
        res.set_content(body, "application/octet-stream");
      };
    };
    server_.on("/cli/whoami", judged(R"({"login":"ann"})"));
    server_.on("/cli/status", judged(R"({"login":"ann"})"));
    // Builds the answer at each request, so a payload_ assigned after SetUp is the one served.
    // Registering judged(payload_) directly would fix it to the payload held at this point. judged
    // is copied in because it is local to SetUp.
    server_.on("/cli/payload",
               [this, judged](const httplib::Request& req, httplib::Response& res) {
                 judged(payload_)(req, res);
               });
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()}, {"PATH", bin_.path()}, {"TOVALIN_URL", server_.url()}};
  }
  testServer server_;
  tempDir home_, bin_;
  std::string payload_ = makePayload({});
};

TEST_F(Newcomer, EachMistakeGetsItsMessageAndAHint) {
  const std::string base = server_.url();
  struct row {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // over the fixture's
    std::string input;
    std::string err;  // the whole of standard error
  };
  // Two `status` rows share a wrong TOVALIN_TOKEN and differ in the flag: with --token given, the
  // variable is not the token used, and a hint about it would mislead.
  const row cases[] = {
      {"a URL without a scheme is refused before the prompt",
       {"--url", "127.0.0.1:8765", "login"},
       {},
       "tok\n",
       "tovalin: GET \"127.0.0.1:8765/cli/whoami\": --url needs http:// or https://\n"},
      {"a wrong token at login points at the token page",
       {"login"},
       {},
       "wrong\n",
       "Opening " + base + "/tokens \u2014 sign in, generate a token, and copy it.\n"
       "Paste token: tovalin: token rejected: unauthorized (run `tovalin login`) \u2014 "
       "not this service's token: " + base + "/tokens says where to find it\n"},
      {"a wrong TOVALIN_TOKEN says it overrides the saved one (payload)",
       {"apply", "-n"},
       {{"TOVALIN_TOKEN", "wrong"}},
       "",
       stepLine("detected ubuntu") + "tovalin: missing or invalid bearer token" + kEnvHint +
           "\n"},
      {"a wrong TOVALIN_TOKEN says it overrides the saved one (status)",
       {"status"},
       {{"TOVALIN_TOKEN", "wrong"}},
       "",
       "tovalin: unauthorized (run `tovalin login`)" + kEnvHint + "\n"},
      {"a wrong --token needs no such hint",
       {"--token", "wrong", "status"},
       {{"TOVALIN_TOKEN", "wrong"}},
       "",
       "tovalin: unauthorized (run `tovalin login`)\n"},
      {"a relative HOME is refused",
       {"apply"},
       {{"HOME", "relative/dir"}},
       "",
       "tovalin: $HOME must be an absolute path, not \"relative/dir\"\n"},
      {"a payload with nothing in it says so",
       {"apply", "-n"},
       {},
       "",
       steps({"detected ubuntu",
              "the payload for ubuntu holds no package list and no dotfiles \u2014 "
              "nothing to install or place",
              "no packages listed", kDone})},
      {"capture without packages does not speak of them",
       {"capture", "-n", "--skip-packages"},
       {},
       "",
       "tovalin: nothing to capture: no tracked dotfiles changed\n"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that an override such as HOME=relative/dir does not carry over
    // to the next.
    auto e = env();
    for (const auto& [name, value] : c.env) e[name] = value;
    auto r = runTool(c.args, e, c.input, home_.path());
    EXPECT_EQ(r.err, c.err) << c.what;
    // The expected exit status is derived from the expected text: "tovalin: " anywhere in it means
    // 1, otherwise 0. A new row that fails without that prefix would be held to 0.
    EXPECT_EQ(r.status, c.err.find("tovalin: ") == std::string::npos ? 0 : 1) << c.what;
  }
  // The rows share one home, so a single check after the loop covers them all, the rejected login
  // included.
  EXPECT_EQ(slurp(home_ / ".config/tovalin/token"), "saved");
  // slurp gives "<missing>" for a file that is not there.
  EXPECT_EQ(slurp(home_ / "relative/dir/.config/tovalin/token"), "<missing>");
}

TEST_F(Newcomer, ApplyWithoutSudoPointsAtSkipPackages) {
  // The package makes apply go to sudo; the dotfile is what the second run has to place.
  payload_ = makePayload({{"packages.txt", "git\n"}, {"dotfiles/dot-bashrc", "b\n"}});
  // Root goes through sudo only where it is on the search path: there it
  // is one that cannot start.
  std::string cause = "exec: \"sudo\": executable file not found in $PATH";
  if (::geteuid() == 0) {
    // The file exists and is executable but its interpreter does not exist, so starting it fails
    // with ENOENT, and the system's message reads as if sudo itself were absent.
    writeFile(bin_ / "sudo", "#!/nonexistent/sh\n", 0755);
    cause = "fork/exec " + (bin_ / "sudo") + ": No such file or directory";
  }
  auto r = runTool({"apply"}, env(), "", home_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, steps({"detected ubuntu", "running: sudo apt-get update -qq"}) +
                       "tovalin: sudo: " + cause +
                       " \u2014 without sudo, `tovalin apply --skip-packages` places the "
                       "dotfiles alone\n");
  // The hint holds: without the packages the dotfiles go in.
  r = runTool({"apply", "--skip-packages"}, env(), "", home_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(home_ / ".bashrc"), "b\n");
}

}  // namespace
}  // namespace tovalin::testing

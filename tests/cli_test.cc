// The front door through the real binary: usage text, global options, the
// command table, logout and setup.
#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin::testing {
namespace {

// Checks the command-line tool from outside, by comparing its exit status, stdout and stderr with
// exact text. Each case builds an environment and an argument list, hands both to runTool and
// compares the runResult that comes back. Most expectations cover a whole stream, so a stray line
// or a reworded message fails them. The fixture supplies a temporary home and a temporary
// directory for PATH, and what a test puts in them decides what the tool finds. The text below is
// matched byte for byte against the help output, so the two must change together.
const char kUsage[] =
    "tovalin \u2014 terminal companion for tovalin.dev\n"
    "\n"
    "  tovalin login                    authenticate (opens the token page, then paste)\n"
    "  tovalin logout / status / version\n"
    "  tovalin apply [flags]            set this machine up from the bound repo\n"
    "      --os omarchy|macos|ubuntu    override OS detection\n"
    "      --dry-run                    print what would happen, change nothing\n"
    "      --prune                      also list installed packages not in the repo\n"
    "      --skip-packages / --skip-dotfiles / --skip-setup\n"
    "  tovalin capture [flags]          snapshot this machine back to the repo:\n"
    "                                   installed packages + any tracked dotfile\n"
    "                                   whose content changed since the last apply\n"
    "      --merge, -m                  union packages into the existing list\n"
    "      --replace-packages           send the whole inventory as the list\n"
    "      --skip-packages / --skip-dotfiles\n"
    "      --dry-run, -n                print what would be sent, send nothing\n"
    "      --force                      send this machine's side of a conflict,\n"
    "                                   or with no apply on record\n"
    "      --allow-secret PATH          send PATH though it holds a secret\n"
    "  tovalin add [flags] PATH...      start tracking files of the home:\n"
    "                                   send them to the repo as new dotfiles\n"
    "      --os / --dry-run, -n / --allow-secret PATH\n"
    "  tovalin diff [--os NAME]         show how this machine's dotfiles differ\n"
    "      --skip-packages              leave out what would change in the package list\n"
    "  tovalin restore [flags]          undo the last apply from the backup history\n"
    "      --run ID                     undo that earlier run instead\n"
    "      --list                       list the runs and what each changed\n"
    "      --dry-run, -n                print what would be restored, change nothing\n"
    "      --force                      restore files changed since, keeping them first\n"
    "  tovalin setup                    open the web page to bind / change the repo\n"
    "  tovalin help COMMAND             that command's flags and an example\n"
    "\n"
    "  --url URL     Tovalin base URL (default $TOVALIN_URL, then the one login used, then "
    "https://tovalin.dev)\n"
    "  --token TOK   bearer token (default $TOVALIN_TOKEN or ~/.config/tovalin/token)\n";

// GoogleTest builds a new fixture for each test, so a token or stub written by one test is not
// there for the next.
class Cli : public ::testing::Test {
 protected:
  // PATH names bin_ alone, so a program the tool looks up there is found only if the test has put
  // a stub in it.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()}, {"PATH", bin_.path()}};
  }
  tempDir home_, bin_;
};

TEST_F(Cli, HelpWordsPrintTheUsageTextAndStop) {
  // Global options are consumed before the help word, and nothing after it is examined: a trailing
  // --url without its value is no error, and neither is the unknown word bogus.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"help"}, {"--help"}, {"-h", "apply"}, {"--url", "x", "help"},
      {"-h", "--url"}, {"--token", "t", "--help", "bogus"},
  };
  // A token file that cannot be read would show up nowhere; help must not
  // even need a home.
  for (const auto& args : cases) {
    auto r = runTool(args, {{"PATH", bin_.path()}});
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, kUsage) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(Cli, OptionErrorsAndUnknownCommands) {
  // The value must be a separate argument, so --url=x is taken for a command name. Names match by
  // exact case, and an unknown one is quoted with its newline and its non-ASCII byte escaped,
  // which keeps the message on one line.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--url"}, "--url needs a value"},
      {{"--token"}, "--token needs a value"},
      {{"--url", "x", "--token"}, "--token needs a value"},
      {{"--url=x"}, "unknown command \"--url=x\" (try `tovalin help`)"},
      {{"STATUS"}, "unknown command \"STATUS\" (try `tovalin help`)"},
      {{""}, "unknown command \"\" (try `tovalin help`)"},
      {{"--token", "t", "-v"}, "unknown command \"-v\" (try `tovalin help`)"},
      {{"bad\ncmd\xff"}, "unknown command \"bad\\ncmd\\xff\" (try `tovalin help`)"},
  };
  for (const auto& [args, message] : cases) {
    auto r = runTool(args, env());
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_EQ(r.err, "tovalin: " + message + "\n");
  }
}

// The extra words after logout are accepted and ignored.
TEST_F(Cli, LogoutRemovesTheTokenFileOnly) {
  writeFile(home_ / ".config/tovalin/token", "secret", 0600);
  auto r = runTool({"logout", "extra", "words"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Logged out.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(home_ / ".config/tovalin/token"), "<missing>");
  EXPECT_NE(modeOf(home_ / ".config/tovalin"), -1);  // the directory stays

  // Nothing to remove, or nowhere to look: still logged out.
  for (const auto& e : {env(), std::map<std::string, std::string>{{"HOME", ""}}}) {
    auto again = runTool({"logout"}, e);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Logged out.\n");
  }
}

// The stub calls mv by its full path because PATH holds only bin_; echo needs no lookup, being
// built into the shell.
TEST_F(Cli, SetupOpensTheSettingsPageOfTheResolvedBase) {
  // Renamed into place, so the poll below never sees it half written.
  writeScript(bin_.path(), "xdg-open",
              "echo \"$@\" > \"" + (home_ / "opened.tmp") + "\" && /bin/mv \"" +
                  (home_ / "opened.tmp") + "\" \"" + (home_ / "opened") + "\"\n");
  // The url is expected twice: in the line the tool prints and as the argument the opener
  // receives.
  struct row {
    std::map<std::string, std::string> extraEnv;
    std::vector<std::string> args;
    std::string url;
  };
  const row cases[] = {
      {{}, {"setup"}, "https://tovalin.dev/?tab=settings"},
      {{{"TOVALIN_URL", " http://a.test/// "}}, {"setup"}, "http://a.test/?tab=settings"},
      {{{"TOVALIN_URL", " \t"}, {"VANTREL_URL", "http://v.test/"}}, {"setup"},
       "http://v.test/?tab=settings"},
      {{{"TOVALIN_URL", "http://a.test"}}, {"--url", "http://b.test/", "--url", "http://c.test//", "setup"},
       "http://c.test/?tab=settings"},
      {{}, {"--url", "", "setup", "ignored"}, "/?tab=settings"},
      {{}, {"--url", "///", "setup"}, "/?tab=settings"},
  };
  for (const auto& c : cases) {
    auto e = env();
    // insert keeps keys that already exist, so a row can add variables but cannot replace HOME or
    // PATH. The unlink that follows matters too: a file left by the previous row would end the
    // poll at once with the wrong address.
    e.insert(c.extraEnv.begin(), c.extraEnv.end());
    ::unlink((home_ / "opened").c_str());
    auto r = runTool(c.args, e);
    EXPECT_EQ(r.status, 0) << c.url;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Bind or change your config repo at " + c.url + "\n");
    // The opener is not waited for; give it a moment to write.
    for (int i = 0; i < 500 && slurp(home_ / "opened") == "<missing>"; ++i) ::usleep(10000);
    // The poll gives up after 500 waits of 10 ms, about 5 seconds, so an opener that never ran
    // fails here instead of hanging the test. The newline comes from echo.
    EXPECT_EQ(slurp(home_ / "opened"), c.url + "\n");
  }
}

// No stub is written here, so the lookup of xdg-open fails. The address is printed before that
// attempt, which leaves the user something to open by hand.
TEST_F(Cli, SetupWithoutAnOpenerFailsAfterItsLine) {
  auto r = runTool({"setup"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Bind or change your config repo at https://tovalin.dev/?tab=settings\n"
            "tovalin: exec: \"xdg-open\": executable file not found in $PATH\n");
}

}  // namespace
}  // namespace tovalin::testing

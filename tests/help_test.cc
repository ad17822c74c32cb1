// What a newcomer meets first, through the real binary: each command's help
// page, and the suggestion after a mistyped flag, command or option.
#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin::testing {
namespace {

// Runs the real binary with tables of argument lists and compares exit status, stdout and stderr
// with literal text, so rewording a help page or an error means changing the strings here. Help is
// expected on stdout with status 0. A mistake is expected on stderr with status 1 and an empty
// stdout. The fixture's env() points HOME and PATH at temporary directories, and the logout test
// also uses that HOME to see whether a stored token survives.
const char kApplyHelp[] =
    "usage: tovalin apply [flags]\n"
    "\n"
    "set this machine up from the bound repo\n"
    "\n"
    "flags:\n"
    "  --os omarchy|macos|ubuntu  override OS detection\n"
    "  -n, --dry-run              print what would happen, change nothing\n"
    "  --prune                    also list installed packages not in the repo\n"
    "  --skip-packages            leave out the packages (needs no sudo)\n"
    "  --skip-dotfiles            leave out the dotfiles\n"
    "  --skip-setup               do not run the repo's setup.sh\n"
    "  -h, --help                 show this help\n"
    "\n"
    "example:\n"
    "  tovalin apply --dry-run\n";

class Help : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    // PATH holds bin_ alone, so a program started by name is looked up there and not among this
    // machine's own.
    return {{"HOME", home_.path()}, {"PATH", bin_.path()}};
  }
  tempDir home_, bin_;
};

TEST_F(Help, EveryWayOfAskingPrintsThatCommandsPage) {
  // The apply page in full once; the others by their first line and by
  // being the same page whichever way they are asked for.
  const std::vector<std::string> ways[] = {
      {"apply", "-h"}, {"apply", "--help"}, {"help", "apply"},
      {"apply", "--os", "ubuntu", "--dry-run", "-h"},
      {"--url", "http://x", "apply", "--bogus", "--help"},
  };
  // In the last two lists help comes after other arguments and still wins: the valid --os and
  // --dry-run start no apply, and the unknown --bogus is not reported.
  for (const auto& args : ways) {
    // No HOME at all: help needs neither a home nor a token.
    auto r = runTool(args, {{"PATH", bin_.path()}});
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, kApplyHelp) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, "") << args[0] << " " << args[1];
  }

  // An alias shares its command's page, so capture and snapshot expect the same two usage lines.
  // The surplus word in "help logout extra" is ignored, not refused.
  const std::pair<std::vector<std::string>, std::string> pages[] = {
      {{"capture", "--help"}, "usage: tovalin capture [flags]\n   or: tovalin snapshot [flags]\n"},
      {{"snapshot", "-h"}, "usage: tovalin capture [flags]\n   or: tovalin snapshot [flags]\n"},
      {{"help", "snapshot"}, "usage: tovalin capture [flags]\n   or: tovalin snapshot [flags]\n"},
      {{"diff", "-h"}, "usage: tovalin diff [flags]\n"},
      {{"add", "-h", "~/.inputrc"}, "usage: tovalin add [flags] PATH...\n"},
      {{"status", "-h"}, "usage: tovalin status\n   or: tovalin whoami\n"},
      {{"setup", "--help"}, "usage: tovalin setup\n"},
      {{"help", "version"}, "usage: tovalin version\n"},
      {{"help", "logout", "extra"}, "usage: tovalin logout\n"},
  };
  for (const auto& [args, lead] : pages) {
    auto r = runTool(args, env());
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1];
    EXPECT_TRUE(r.out.starts_with(lead)) << r.out;
    // The newline before "example:" ties the heading to the start of a line, and the first example
    // must follow directly, indented by two blanks.
    EXPECT_NE(r.out.find("\nexample:\n  tovalin "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << args[0] << " " << args[1];
  }
}

TEST_F(Help, AskedOfLoginItNeitherPromptsNorLogsOut) {
  // This token is the witness: a logout that really ran would delete it, and a login that really
  // ran would have "would-be-token" to take as its input.
  writeFile(home_ / ".config/tovalin/token", "kept", 0600);
  for (const char* command : {"login", "logout"}) {
    auto r = runTool({command, "--help"}, env(), "would-be-token\n");
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_TRUE(r.out.starts_with(std::string("usage: tovalin ") + command + "\n"))
        << r.out;
    EXPECT_EQ(r.err, "") << command;
  }
  EXPECT_EQ(slurp(home_ / ".config/tovalin/token"), "kept");
}

TEST_F(Help, AValueThatReadsLikeHelpIsStillTheValue) {
  // --os takes the next word as its value whatever it looks like, so -h is checked as a system
  // name and fails. In the first test -h follows a complete "--os ubuntu" and so asks for help.
  auto r = runTool({"apply", "--os", "-h"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tovalin: --os must be omarchy, macos or ubuntu\n");
}

TEST_F(Help, MistypedWordsGetOneSuggestionWhenOneIsClose) {
  // Closeness depends on more than swapped letters: "--froce" leads to --force, but the short
  // "--so" gets no hint of --os. "Apply" differs from a command only in case, yet is refused with
  // a suggestion and not run.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"apply", "--dryrun"}, "unknown flag \"--dryrun\" \u2014 did you mean \"--dry-run\"?"},
      {{"capture", "--skip-package"},
       "unknown flag \"--skip-package\" \u2014 did you mean \"--skip-packages\"?"},
      {{"snapshot", "--froce"}, "unknown flag \"--froce\" \u2014 did you mean \"--force\"?"},
      {{"diff", "--so"}, "unknown flag \"--so\""},
      {{"--urll", "x", "status"},
       "unknown command \"--urll\" (try `tovalin help`) \u2014 did you mean \"--url\"?"},
      {{"snapshop"},
       "unknown command \"snapshop\" (try `tovalin help`) \u2014 did you mean \"snapshot\"?"},
      {{"help", "aply"},
       "unknown command \"aply\" (try `tovalin help`) \u2014 did you mean \"apply\"?"},
      {{"Apply"}, "unknown command \"Apply\" (try `tovalin help`) \u2014 did you mean \"apply\"?"},
      // Nothing close, or more than one: the message alone.
      {{"apply", "--skip"}, "unknown flag \"--skip\""},
      {{"capture", "-x"}, "unknown flag \"-x\""},
      {{"apply", "extra"}, "unknown flag \"extra\""},
      {{"-v"}, "unknown command \"-v\" (try `tovalin help`)"},
      {{"sta"}, "unknown command \"sta\" (try `tovalin help`)"},
      // A global option after the command word: where it goes.
      {{"apply", "--url", "http://x"},
       "unknown flag \"--url\" \u2014 --url goes before the command: tovalin --url URL apply"},
      {{"capture", "--token", "t"},
       "unknown flag \"--token\" \u2014 --token goes before the command: tovalin --token "
       "TOKEN capture"},
  };
  for (const auto& [args, message] : cases) {
    auto r = runTool(args, env());
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "") << message;
    // The table leaves out the prefix and the newline added here. Comparing all of stderr means an
    // extra suggestion or a usage page after the message fails too.
    EXPECT_EQ(r.err, "tovalin: " + message + "\n");
  }
}

}  // namespace
}  // namespace tovalin::testing

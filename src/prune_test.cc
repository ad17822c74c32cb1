#include "prune.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin {
namespace {

using testing::stepLine;
using testing::tempDir;

// The expected step lines are compared with the whole of standard error, so noise leaking from a
// script would fail the match.
const std::string kHeader = stepLine(
    "--prune: installed but not in the repo (advisory \xe2\x80\x94 remove by "
    "hand):");
const std::string kNothing =
    stepLine("--prune: nothing installed that isn't in the repo");
const std::string kSkip =
    stepLine("--prune: apt has no clean explicit-install list; skipping");

// Fake brew and pacman that note their arguments in a log and print a
// listing; some noise on standard error must never reach the report.
class PrintPrune : public ::testing::Test {
 protected:
  // The listing becomes printf's format inside single quotes, so "zsh\\n" in a test reaches the
  // script as a backslash and an n, and printf makes the line break. It must hold no single quote
  // or percent sign.
  void fake(const std::string& name, const std::string& listing,
            int status = 0) {
    testing::writeScript(bin_.path(), name,
                         "echo \"" + name + " $*\" >> '" + log() +
                             "'\necho noise >&2\nprintf '" + listing +
                             "'\nexit " + std::to_string(status) + "\n");
  }
  std::string log() const { return logDir_ / "log"; }
  // Runs the report and returns what it wrote to standard output and error.
  std::pair<std::string, std::string> run(const char* os,
                                          const std::string& text) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    printPrune(os, text);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {out, ::testing::internal::GetCapturedStderr()};
  }

  tempDir bin_, logDir_;
  // Declared after bin_ because its initializer reads that directory's path, and members are built
  // in order of declaration.
  testing::scopedEnv path_{"PATH", bin_.path().c_str()};
};

TEST_F(PrintPrune, ReportsListedNamesTheRepositoryDoesNotName) {
  struct row {
    const char* name;
    const char* os;
    std::string text;
    std::string listing;
    std::string out;
    std::string err;
    std::string log;
  };
  const row rows[] = {
      {"listing order and repeats kept", "omarchy", "git vim\r\n",
       "zsh\\nbase\\ngit\\nzsh\\nabc\\n", "   zsh\n   base\n   zsh\n   abc\n",
       kHeader, "pacman -Qqe\n"},
      {"comment words count", "omarchy", "git # base tools\n#vim\n",
       "tools base vim git\\n", "   vim\n", kHeader, "pacman -Qqe\n"},
      {"a # inside a word keeps the word", "macos", "vim#old\n",
       "vim\\nvim#old\\n", "   vim\n", kHeader, "brew leaves\n"},
      {"cask: stays on its word", "macos", "cask:firefox\ngit\n",
       "firefox\\tgit\\n", "   firefox\n", kHeader, "brew leaves\n"},
      {"no package list", "macos", "", "git\\ngit\\n", "   git\n   git\n",
       kHeader, "brew leaves\n"},
      {"unicode white space splits", "macos", "git\xc2\xa0vim",
       "vim\xe2\x80\x83git\\n", "", kNothing, "brew leaves\n"},
      {"everything listed", "omarchy", "base\ngit\n", "git\\nbase\\n", "",
       kNothing, "pacman -Qqe\n"},
      {"empty listing", "omarchy", "", "", "", kNothing, "pacman -Qqe\n"},
      {"ubuntu starts nothing", "ubuntu", "git", "zsh\\n", "", kSkip,
       "<missing>"},
      {"unknown system as ubuntu", "debian", "git", "zsh\\n", "", kSkip,
       "<missing>"},
  };
  // Both scripts get the same listing, so only the log tells which of them was run. It is removed
  // before each run because the scripts append to it; a row that starts nothing then finds no log.
  for (const auto& r : rows) {
    fake("brew", r.listing);
    fake("pacman", r.listing);
    ::unlink(log().c_str());
    auto [out, err] = run(r.os, r.text);
    EXPECT_EQ(out, r.out) << r.name;
    EXPECT_EQ(err, r.err) << r.name;
    EXPECT_EQ(testing::slurp(log()), r.log) << r.name;
  }
}

TEST_F(PrintPrune, PrintsNothingWhenTheListingCannotRunOrFails) {
  fake("pacman", "zsh\\n");  // on the path, but macos asks for brew
  EXPECT_EQ(run("macos", "git"), std::make_pair(std::string(), std::string()));

  // The script still prints zsh before it exits with 1, so this shows that a failed command's
  // output is discarded.
  fake("pacman", "zsh\\n", 1);
  EXPECT_EQ(run("omarchy", "git"),
            std::make_pair(std::string(), std::string()));
  // The log is kept across both runs: its single line shows that the macos run did not fall back
  // to pacman.
  EXPECT_EQ(testing::slurp(log()), "pacman -Qqe\n");
}

}  // namespace
}  // namespace tovalin

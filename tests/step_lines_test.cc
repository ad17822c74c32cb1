// Step lines as the terminal gets them: coloured unless the user or the
// terminal says no, and the installer lines of a dry run as this user would
// run them.
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

// PATH holds nothing but bin_, which starts empty, so each test decides whether a sudo can be
// found. The payload lists one package, git, which gives the dry run its install line.
class StepLines : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on("/cli/payload",
               answer(200, makePayload({{"packages.txt", "git\n"}}), "application/octet-stream"));
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},
            {"PATH", bin_.path()},
            {"TOVALIN_URL", server_.url()},
            {"TOVALIN_TOKEN", "tok"}};
  }
  // Naming the system keeps the result independent of the machine running the test, and the skip
  // options leave just the package steps in the output.
  runResult dryRun(const std::map<std::string, std::string>& e) const {
    return runTool({"apply", "--os", "ubuntu", "--dry-run", "--skip-dotfiles", "--skip-setup"}, e);
  }
  tempDir home_, bin_;
  testServer server_;
};

TEST_F(StepLines, DropTheColourForNoColorAndDumbTerminals) {
  const std::string plain = "\u25b6 ";
  // The reset comes before the space, so only the mark is coloured and the text keeps the
  // terminal's own colour.
  const std::string blue = "\x1b[0;34m\u25b6\x1b[0m ";
  // With a sudo on the PATH the dry run names it even for root, so the expected lines below hold
  // whoever runs the test.
  writeScript(bin_.path(), "sudo", "exit 0\n");
  struct row {
    std::map<std::string, std::string> extra;
    std::string mark;
  };
  // An empty NO_COLOR counts as unset, while any other value, even "0", turns colour off. The last
  // row shows it winning over a TERM that allows colour.
  const row rows[] = {
      {{}, blue},
      {{{"NO_COLOR", ""}}, blue},
      {{{"NO_COLOR", "1"}}, plain},
      {{{"NO_COLOR", "0"}}, plain},
      {{{"TERM", "dumb"}}, plain},
      {{{"TERM", "xterm-256color"}}, blue},
      {{{"TERM", "xterm"}, {"NO_COLOR", "yes"}}, plain},
  };
  for (const auto& r : rows) {
    auto e = env();
    // insert keeps keys that are already there; the extras take effect because env() sets neither
    // NO_COLOR nor TERM.
    e.insert(r.extra.begin(), r.extra.end());
    auto got = dryRun(e);
    // Labels a failure with the row's variables, such as "NO_COLOR=yes TERM=xterm ".
    std::string name;
    for (const auto& [k, v] : r.extra) name += k + "=" + v + " ";
    EXPECT_EQ(got.status, 0) << name << got.err;
    EXPECT_EQ(got.err, r.mark + "detected ubuntu\n" + r.mark +
                           "would run: sudo apt-get update -qq\n" + r.mark +
                           "would run: sudo apt-get install -y git\n" + r.mark +
                           "done. Open a new shell to pick up the changes.\n")
        << name;
  }
}

TEST_F(StepLines, DryRunNamesSudoOnlyWhereARealRunWouldUseIt) {
  // Root needs no sudo; anyone else always goes through it, found or not.
  const std::string prefix = ::geteuid() == 0 ? "" : "sudo ";
  // This run must come before the script is written below, while no sudo can be found.
  auto without = dryRun(env());
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(without.err, stepLine("detected ubuntu") +
                             stepLine("would run: " + prefix + "apt-get update -qq") +
                             stepLine("would run: " + prefix + "apt-get install -y git") +
                             stepLine("done. Open a new shell to pick up the changes."));
  writeScript(bin_.path(), "sudo", "exit 0\n");
  auto with = dryRun(env());
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.err, stepLine("detected ubuntu") +
                          stepLine("would run: sudo apt-get update -qq") +
                          stepLine("would run: sudo apt-get install -y git") +
                          stepLine("done. Open a new shell to pick up the changes."));
}

}  // namespace
}  // namespace tovalin::testing

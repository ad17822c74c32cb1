// The repository's package list with several machines (each a throw-away
// HOME with its own fake apt-mark) on the real tovalin-server: each capture
// sends only what its machine installed or removed since its last apply or
// capture, and the server edits the list, keeping its comments and order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "server_harness.h"

namespace tovalin::testing {
namespace {

// The hand-written list of the scene: comments, a blank line, a trailing
// comment on a line.
constexpr char kCurated[] = "# my tools\ntree\njq\n\nhtop  # process viewer\n";

// One line per name.
std::string lines(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  return text;
}

// A stock system's own packages, none of them in any list.
std::vector<std::string> stock() {
  std::vector<std::string> names{"base-files", "debconf", "dpkg"};
  for (int i = 0; i < 20; ++i) names.push_back("lib" + std::to_string(i));
  return names;
}

class PackageLists : public servedRepoTest {
 protected:
  void makeRepo() override {
    makeExampleRepo(repo_.path());
    writeFile(repo_ / "packages/ubuntu.txt", kCurated);
    gitIn(repo_.path(), {"commit", "-q", "-am", "a curated list"});
  }
  void SetUp() override {
    servedRepoTest::SetUp();
    // What each machine has installed is the file "installed" in its home.
    writeScript(bin_.path(), "apt-mark",
                "[ \"$1\" = showmanual ] || exit 2\n"
                "cat \"$HOME/installed\" 2>/dev/null\nexit 0\n");
    // No sudo here: apply stops at its package step, as on a machine where
    // sudo asks for a password nobody gives.
    writeScript(bin_.path(), "sudo", "exit 1\n");
  }
  // A machine signed in, with `names` installed.
  std::unique_ptr<tempDir> machine(const std::vector<std::string>& names) {
    auto home = std::make_unique<tempDir>();
    install(*home, names);
    auto r = runTool({"--url", server_->url(), "login"}, env(home->path()),
                     token() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return home;
  }
  static void install(const tempDir& home,
                      const std::vector<std::string>& names) {
    writeFile(home / "installed", lines(names));
  }
  runResult tool(const tempDir& home, const std::vector<std::string>& args) {
    return servedRepoTest::tool(home.path(), args);
  }
  // apply as the scene ran it: the package step fails at sudo.
  void applyIn(const tempDir& home) {
    auto r = tool(home, {"apply", "--os", "ubuntu", "--skip-setup"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("tovalin: sudo: exit status 1\n")) << r.err;
  }
  runResult captureIn(const tempDir& home, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"capture", "--os", "ubuntu",
                                  "--skip-dotfiles"};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool(home, args);
  }
  std::string list() const { return slurp(repo_ / "packages/ubuntu.txt"); }
  std::string body() const {
    return gitIn(repo_.path(), {"log", "-1", "--format=%b"});
  }
};

TEST_F(PackageLists, TheCuratedListSurvivesAMachineThatHasNoneOfIt) {
  auto a = machine(stock());
  applyIn(*a);
  // Nothing changed here since the apply: the list is left alone.
  std::string before = head();
  auto r = captureIn(*a);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, stepLine("packages: 23 installed for ubuntu") +
                       stepLine("package list: no change to the repo's list") +
                       "tovalin: nothing to capture: no change to the package "
                       "list\n");
  EXPECT_EQ(head(), before);
  EXPECT_EQ(list(), kCurated);
  // The inventory kept is no apply on record: the apply placed no dotfile,
  // so a stock .bashrc is still not sent.
  writeFile(*a / ".bashrc", "# stock\n");
  auto stockRc = tool(*a, {"capture", "--os", "ubuntu", "--skip-packages"});
  EXPECT_EQ(stockRc.status, 1);
  EXPECT_NE(stockRc.err.find("this machine has no apply on record"),
            std::string::npos)
      << stockRc.err;
  EXPECT_EQ(head(), before);

  // One package installed since: it alone joins the list, last.
  auto names = stock();
  names.push_back("ripgrep");
  install(*a, names);
  r = captureIn(*a);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "committed ubuntu (4 packages, 0 dotfiles) \u2192 " +
                       head() + "\n");
  EXPECT_EQ(list(), std::string(kCurated) + "ripgrep\n");
  EXPECT_EQ(body(), "packages added:\n  ripgrep\n\n");
}

TEST_F(PackageLists, EachMachinesChangesSurviveTheOthersCaptures) {
  auto a = machine({"jq", "htop"});
  auto b = machine({"jq", "htop"});
  applyIn(*a);
  applyIn(*b);

  install(*b, {"jq", "htop", "ripgrep"});
  ASSERT_EQ(captureIn(*b).status, 0);
  EXPECT_EQ(list(), std::string(kCurated) + "ripgrep\n");

  // A never had ripgrep, and installed bat and removed htop: ripgrep stays,
  // htop's line goes with its comment, and tree (on neither) stays.
  install(*a, {"bat", "jq"});
  auto r = captureIn(*a);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, stepLine("packages: 2 installed for ubuntu") +
                       stepLine("package list: 1 to add to the repo's list, 1 "
                                "to remove (changed here since the last apply "
                                "or capture)"));
  EXPECT_EQ(list(), "# my tools\ntree\njq\n\nripgrep\nbat\n");
  EXPECT_EQ(body(), "packages added:\n  bat\n\npackages removed:\n  htop\n\n");

  // A third machine with nothing on record removes nothing: it unites.
  auto c = machine({"zsh", "jq"});
  r = captureIn(*c);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, stepLine("packages: 2 installed for ubuntu") +
                       stepLine("package list: 1 to add to the repo's list, 0 "
                                "to remove (no inventory of this machine on "
                                "record yet: nothing is removed)"));
  EXPECT_EQ(list(), "# my tools\ntree\njq\n\nripgrep\nbat\nzsh\n");

  // That capture kept its inventory: from now on its removals count.
  install(*c, {"jq"});
  ASSERT_EQ(captureIn(*c).status, 0);
  EXPECT_EQ(list(), "# my tools\ntree\njq\n\nripgrep\nbat\n");
  EXPECT_EQ(body(), "packages removed:\n  zsh\n\n");
}

TEST_F(PackageLists, TwoCapturesAtOnceBothTakeEffect) {
  auto a = machine({"jq"});
  auto b = machine({"htop"});
  applyIn(*a);
  applyIn(*b);
  install(*a, {"jq", "bat"});
  install(*b, {"ripgrep"});
  runResult ra, rb;
  std::thread ta([&] { ra = captureIn(*a); });
  std::thread tb([&] { rb = captureIn(*b); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  // Whichever came second: bat added, htop gone, ripgrep added.
  std::string got = list();
  EXPECT_TRUE(got == "# my tools\ntree\njq\n\nbat\nripgrep\n" ||
              got == "# my tools\ntree\njq\n\nripgrep\nbat\n")
      << got;
}

TEST_F(PackageLists, ReplacePackagesSendsTheWholeInventory) {
  auto a = machine({"zsh", "jq"});
  applyIn(*a);
  auto r = captureIn(*a, {"--replace-packages"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, stepLine("packages: 2 installed for ubuntu") +
                       stepLine("package list: 1 to add to the repo's list, 2 "
                                "to remove (--replace-packages: the list "
                                "becomes this machine's inventory)"));
  EXPECT_EQ(list(), "# my tools\njq\n\nzsh\n");

  auto both = captureIn(*a, {"--replace-packages", "--merge"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err,
            "tovalin: --merge and --replace-packages cannot be given "
            "together\n");
}

TEST_F(PackageLists, DryRunAndDiffShowTheChangesAndSendNothing) {
  auto a = machine({"jq", "htop", "base-files"});
  applyIn(*a);
  install(*a, {"jq", "base-files", "ripgrep"});
  std::string before = head();
  auto r = captureIn(*a, {"-n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "   + ripgrep\n   - htop\n");
  EXPECT_EQ(r.err, stepLine("packages: 3 installed for ubuntu") +
                       stepLine("package list: 1 to add to the repo's list, 1 "
                                "to remove (changed here since the last apply "
                                "or capture)") +
                       stepLine("dry run: would send 2 package(s) and 0 "
                                "dotfile(s); nothing sent"));
  EXPECT_EQ(head(), before);
  EXPECT_EQ(list(), kCurated);

  auto d = tool(*a, {"diff", "--os", "ubuntu"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(d.out.ends_with("packages/ubuntu.txt: changed here since the "
                              "last apply or capture\n+ ripgrep\n- htop\n"))
      << d.out;
  auto skipped = tool(*a, {"diff", "--os", "ubuntu", "--skip-packages"});
  EXPECT_EQ(skipped.out.find("ripgrep"), std::string::npos) << skipped.out;

  // The dry run kept nothing: the real capture still sends both changes.
  ASSERT_EQ(captureIn(*a).status, 0);
  EXPECT_EQ(list(), "# my tools\ntree\njq\n\nripgrep\n");
  auto again = captureIn(*a, {"-n"});
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.status, 1);
}

}  // namespace
}  // namespace tovalin::testing

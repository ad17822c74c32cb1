// Round trips between the real tool and the real tovalin-server: both run as
// processes, the tool in a throw-away HOME, the server on a throw-away git
// repository made from examples/.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "harness.h"
#include "server_harness.h"

namespace tovalin::testing {
namespace {

// Stands between the summary and the commit id in the line a successful capture prints.
const char kArrow[] = "\u2192";

class EndToEnd : public servedRepoTest {
 protected:
  // This is the whole environment, since runTool inherits nothing. bin_ leads PATH so that a stub
  // written there is found before the system's program. TOVALIN_TOKEN is left out on purpose: the
  // tool then has to use the token that login saved under `home`.
  std::map<std::string, std::string> env(
      const std::string& home) const override {
    return {{"HOME", home},
            {"PATH", bin_.path() + ":/usr/bin:/bin"},
            {"TOVALIN_URL", server_->url()},
            {"TZ", "UTC"},
            {"LC_ALL", "C.UTF-8"}};
  }
  // By the URL the environment gives, as a user who set it would.
  void login(const std::string& home) {
    // The token goes in as a line on standard input. A failed ASSERT here leaves only this helper,
    // not the test that called it.
    auto r = runTool({"login"}, env(home), token() + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The number of commits reachable from HEAD, as text; trimmed so that it compares equal to
  // std::to_string output.
  std::string commits() const {
    return trimmed(git({"rev-list", "--count", "HEAD"}));
  }

  // gtest builds a new fixture for each test, so each one starts with an empty HOME and no saved
  // token.
  tempDir home_;
};

// One chain in which each step needs the one before: the login's token serves the later commands,
// apply places the files, the edit gives capture something to commit, and a second HOME receives
// the result.
TEST_F(EndToEnd, LoginApplyEditCaptureApply) {
  auto in = runTool({"login"}, env(home_.path()), token() + "\n");
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "Logged in as alice. Token saved to " +
                        (home_ / ".config/tovalin/token") + "\n");
  // The file must hold the token exactly, without the line feed added on standard input.
  EXPECT_EQ(slurp(home_ / ".config/tovalin/token"), token());
  EXPECT_EQ(modeOf(home_ / ".config/tovalin/token"), 0600);

  auto st = runTool({"status"}, env(home_.path()));
  EXPECT_EQ(st.status, 0) << st.err;
  // The repository is named by the last part of its temporary path, so that is computed. The
  // counts are those of examples/; adding a package or dotfile there changes this text.
  EXPECT_EQ(st.out,
            "logged in as alice\n"
            "repo    " +
                std::filesystem::path(repo_.path()).filename().string() +
                "  (private, branch main)\n"
                "holds   4 packages for omarchy, 4 for ubuntu, 4 for macos; "
                "5 dotfiles; setup scripts: omarchy, ubuntu, macos\n"
                "service: " +
                server_->url() + "\n");

  auto ap = runTool({"apply", "--os", "ubuntu", "--skip-packages"},
                    env(home_.path()));
  EXPECT_EQ(ap.status, 0) << ap.err;
  EXPECT_EQ(ap.out,
            "   .bashrc\n   .config/git/config\n   .local/bin/hello\n"
            "   .profile\n   .vimrc\nubuntu setup done\n");
  for (const auto& [rel, mode] :
       std::vector<std::pair<std::string, int>>{{".bashrc", 0644},
                                                {".config/git/config", 0644},
                                                {".local/bin/hello", 0755},
                                                {".profile", 0644},
                                                {".vimrc", 0644}}) {
    // Drops the leading dot: ".config/git/config" becomes "config/git/config", which the
    // repository keeps as "dotfiles/dot-config/git/config".
    std::string from = rel.substr(1);
    EXPECT_EQ(slurp(home_ / rel), inRepo("dotfiles/dot-" + from)) << rel;
    EXPECT_EQ(modeOf(home_ / rel), mode) << rel;
  }

  // Of the five placed files only this one changes, so the capture below must report and commit
  // exactly one.
  std::string edited = slurp(home_ / ".bashrc") + "alias gs='git status'\n";
  writeFile(home_ / ".bashrc", edited);
  std::string before = head();
  auto cap = runTool({"capture", "--os", "ubuntu", "--skip-packages"},
                     env(home_.path()));
  EXPECT_EQ(cap.status, 0) << cap.err;
  EXPECT_NE(head(), before);
  // The package count stays at 4 because --skip-packages leaves the list alone. The tool's line
  // says "1 dotfiles" where the commit subject says "1 dotfile"; both are compared to the letter.
  EXPECT_EQ(cap.out, "committed ubuntu (4 packages, 1 dotfiles) " +
                         std::string(kArrow) + " " + head() + "\n");
  EXPECT_EQ(inRepo("dotfiles/dot-bashrc"), edited);
  // --name-only adds a blank line and the changed paths, which shows that the commit touches
  // nothing else.
  EXPECT_EQ(git({"log", "-1", "--format=%an <%ae>%n%s", "--name-only"}),
            "alice <alice@localhost>\ncapture ubuntu: 4 packages, 1 dotfile\n"
            "\ndotfiles/dot-bashrc\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");

  // A HOME that never saw the edit: finding it there proves that it travelled through the
  // repository.
  tempDir fresh;
  login(fresh.path());
  auto again = runTool({"apply", "--os", "ubuntu", "--skip-packages"},
                       env(fresh.path()));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(slurp(fresh / ".bashrc"), edited);
}

TEST_F(EndToEnd, CapturePackagesWithAndWithoutMerge) {
  // Answers only `showmanual`, and prints zsh before curl, the reverse of the lists expected
  // below, so an order copied from the machine would show.
  writeScript(bin_.path(), "apt-mark",
              "[ \"$1\" = showmanual ] || exit 2\nprintf 'zsh\\ncurl\\n'\n");
  login(home_.path());
  struct row {
    std::vector<std::string> flags;
    std::string list;
    // Package names in `list`, without the comment line. The merge starts from 4 names, finds 2
    // installed and ends with 5, as one of the two was already listed.
    int count;
  };
  // Merge first: the union with the list there, new names last; then
  // --replace-packages: the list is exactly what the machine has. Both keep
  // the comment and the order of the lines that stay.
  for (const auto& c : std::vector<row>{
           {{"--merge"},
            "# Packages for ubuntu (apt-get).\ngit\nvim\nripgrep\ncurl\nzsh\n",
            5},
           {{"--replace-packages"},
            "# Packages for ubuntu (apt-get).\ncurl\nzsh\n", 2},
       }) {
    // The rows share one repository, so their order matters: the replacing run starts from the
    // merged list, not from the one in examples/.
    std::vector<std::string> args{"capture", "--os", "ubuntu",
                                  "--skip-dotfiles"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::string count = commits();
    auto r = runTool(args, env(home_.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "committed ubuntu (" + std::to_string(c.count) +
                         " packages, 0 dotfiles) " + kArrow + " " + head() +
                         "\n");
    EXPECT_EQ(inRepo("packages/ubuntu.txt"), c.list);
    // Each run must add exactly one commit.
    EXPECT_EQ(commits(), std::to_string(std::stoi(count) + 1));
    // A capture for ubuntu must leave the other systems' lists alone.
    EXPECT_EQ(
        inRepo("packages/omarchy.txt"),
        slurp(std::string(TOVALIN_EXAMPLES_DIR) + "/packages/omarchy.txt"));
  }
}

// Each refusal leaves the repository exactly as it was.
TEST_F(EndToEnd, BadInputChangesNothing) {
  // One installed package, whatever the arguments; hence "1 installed" and, with nothing known of
  // the repository's list, "1 to add" in the expected messages.
  writeScript(bin_.path(), "apt-mark", "printf 'zsh\\n'\n");
  login(home_.path());
  ASSERT_EQ(
      runTool({"apply", "--os", "ubuntu", "--skip-packages"}, env(home_.path()))
          .status,
      0);
  // Gives capture a real change to send. Without it an unmoved head would prove little, as there
  // would be no edited dotfile to commit.
  writeFile(home_ / ".vimrc", "set nonumber\n");
  struct row {
    std::string name;
    std::vector<std::string> args;
    // Laid over env() for this row; when empty, the saved token is used.
    std::map<std::string, std::string> extra;
    std::string err;
  };
  // The login saved a token; the one in the environment went instead.
  const std::string overrides =
      " \u2014 the token comes from TOVALIN_TOKEN, which overrides the one login saved";
  // What the capture would do to the list, told though the list was not
  // read.
  const std::string unread =
      stepLine("package list: 1 to add to the repo's list, 0 to remove (no "
                         "inventory of this machine on record yet: nothing "
                         "is removed) \u2014 the repo's list was not read");
  const std::string unauthorized =
      "tovalin: unauthorized (run `tovalin login`)" + overrides + "\n";
  for (const auto& c : std::vector<row>{
           {"wrong token, capture",
            {"capture", "--os", "ubuntu"},
            {{"TOVALIN_TOKEN", "0123"}},
            stepLine("packages: 1 installed for ubuntu") +
                stepLine("dotfiles: missing or invalid bearer token" + overrides +
                         " \u2014 skipping") +
                unread + unauthorized},
           {"wrong token, status",
            {"status"},
            {{"TOVALIN_TOKEN", "0123"}},
            unauthorized},
           {"unknown system",
            {"capture", "--os", "plan9"},
            {},
            "tovalin: --os must be omarchy, macos or ubuntu\n"},
       }) {
    auto e = env(home_.path());
    for (const auto& [k, v] : c.extra) e[k] = v;
    std::string before = head();
    auto r = runTool(c.args, e);
    // Failures exit with 1 and write to standard error alone, so standard output must stay empty.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(head(), before) << c.name;
    EXPECT_EQ(git({"status", "--porcelain"}), "") << c.name;
  }

  // A work tree the server cannot commit to: the tool says why.
  git({"checkout", "-q", "--detach"});
  // Detaching keeps the same commit checked out, so head() can still be compared afterwards.
  std::string before = head();
  auto r = runTool({"capture", "--os", "ubuntu"}, env(home_.path()));
  EXPECT_EQ(r.status, 1);
  // The message is expected to give the path with symbolic links resolved, which matters where the
  // temporary directory is reached through one.
  std::string why = std::filesystem::canonical(repo_.path()).string() +
                    " has a detached HEAD";
  // The same reason appears twice: first for the skipped dotfiles step, then as the final error.
  EXPECT_EQ(r.err, stepLine("packages: 1 installed for ubuntu") +
                       stepLine("dotfiles: " + why + " \u2014 skipping") +
                       unread + "tovalin: " + why + "\n");
  EXPECT_EQ(head(), before);
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  // The edited .vimrc must not have reached the work tree.
  EXPECT_EQ(inRepo("dotfiles/dot-vimrc"),
            slurp(std::string(TOVALIN_EXAMPLES_DIR) + "/dotfiles/dot-vimrc"));
}

}  // namespace
}  // namespace tovalin::testing

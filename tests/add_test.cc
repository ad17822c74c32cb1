// `tovalin add` and the entries that land on one file, on the real
// tovalin-server: new dotfiles go in with the package list left alone, what
// cannot or must not go in is refused with nothing sent, and ".x" beside
// "dot-x" is one tracked file for capture and diff as for apply.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "harness.h"
#include "server_harness.h"

namespace tovalin::testing {
namespace {

namespace fs = std::filesystem;

class AddCommand : public servedRepoTest {
 protected:
  runResult add(const std::string& home, std::vector<std::string> paths,
                const std::string& cwd = "") {
    std::vector<std::string> args{"add", "--os", "ubuntu"};
    args.insert(args.end(), paths.begin(), paths.end());
    return tool(home, args, cwd);
  }
  runResult apply(const std::string& home) {
    return tool(home,
                {"apply", "--os", "ubuntu", "--skip-packages", "--skip-setup"});
  }
  runResult capture(const std::string& home) {
    return tool(home, {"capture", "--os", "ubuntu", "--skip-packages"});
  }
  // A home signed in and applied, so that an apply is on record.
  void applied(const tempDir& home) {
    login(home.path());
    auto r = apply(home.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// New files, one in new directories and one named relative to the working
// directory, go in as one commit with the package list untouched; the
// record takes them as applied, and another machine's apply places them.
TEST_F(AddCommand, SendsNewDotfilesAndLeavesThePackageListAlone) {
  tempDir home, other;
  applied(home);
  const std::string packages = slurp(repo_ / "packages/ubuntu.txt");
  const std::string before = head();
  writeFile(home / ".inputrc", "set editing-mode vi\n");
  writeFile(home / ".config/tool/deep/tool.conf", "level = 3\n", 0600);

  auto dry = tool(home.path(),
                  {"add", "--os", "ubuntu", "-n", ".inputrc",
                   home / ".config/tool/deep/tool.conf"},
                  home.path());
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.err,
            stepLine("would add .inputrc as dotfiles/dot-inputrc") +
                stepLine("would add " + home / ".config/tool/deep/tool.conf" +
                         " as dotfiles/dot-config/tool/deep/tool.conf") +
                stepLine("dry run: would send 2 dotfile(s); nothing sent"));
  EXPECT_EQ(dry.out, "");
  EXPECT_EQ(head(), before);

  auto r = add(home.path(), {".inputrc", home / ".config/tool/deep/tool.conf"},
               home.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("committed ubuntu (")) << r.out;
  EXPECT_NE(r.out.find(" packages, 2 dotfiles) \u2192 "), std::string::npos)
      << r.out;
  EXPECT_EQ(trimmed(git({"rev-parse", "HEAD~1"})), before);
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-inputrc"), "set editing-mode vi\n");
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-config/tool/deep/tool.conf"),
            "level = 3\n");
  EXPECT_EQ(slurp(repo_ / "packages/ubuntu.txt"), packages);
  EXPECT_EQ(git({"status", "--porcelain"}), "");

  // As applied: nothing to send, and an edit in the repo is the repo's.
  auto again = capture(home.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("nothing to capture: no tracked dotfiles changed"),
            std::string::npos)
      << again.err;
  commit({{"dotfiles/dot-inputrc", "set editing-mode emacs\n"}});
  auto moved = capture(home.path());
  EXPECT_NE(moved.err.find(stepLine(
                "not sent: .inputrc changed in the repo since the last apply, "
                "not here \u2014 `tovalin apply` takes the repo's version")),
            std::string::npos)
      << moved.err;

  applied(other);
  EXPECT_EQ(slurp(other / ".inputrc"), "set editing-mode emacs\n");
  EXPECT_EQ(slurp(other / ".config/tool/deep/tool.conf"), "level = 3\n");
}

// Every path that cannot or must not go in is named with its reason, and
// nothing is sent, not even the paths that could.
TEST_F(AddCommand, RefusesWhatCannotBeTrackedAndSendsNothing) {
  tempDir home, elsewhere;
  applied(home);
  commit({{"dotfiles/.zshrc", "repo zsh\n"},
          {"dotfiles/dot-tool", "a file in the repo\n"},
          {"dotfiles/dot-kit/conf", "below a directory in the repo\n"}});
  writeFile(elsewhere / "file", "outside\n");
  writeFile(home / ".good", "fine\n");
  const std::string h = home.path();
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    std::string why;
  };
  const row rows[] = {
      {"tracked already", [] {}, h + "/.bashrc",
       "the repo tracks it already, as dotfiles/dot-bashrc \u2014 `tovalin "
       "capture` sends its changes"},
      {"tracked under the other spelling",
       [&] { writeFile(h + "/.zshrc", "z\n"); }, h + "/.zshrc",
       "the repo tracks it already, as dotfiles/.zshrc \u2014 `tovalin "
       "capture` "
       "sends its changes"},
      {"below what the repo tracks as a file",
       [&] { writeFile(h + "/.tool/sub", "s\n"); }, h + "/.tool/sub",
       "the repo tracks dotfiles/dot-tool as a file, where this needs a "
       "directory"},
      {"where the repo has a directory",
       [&] { writeFile(h + "/.kit", "k\n"); }, h + "/.kit",
       "the repo tracks files below dotfiles/dot-kit, where this is a file"},
      {"outside the home", [] {}, elsewhere / "file",
       "it is not below the home directory (" + h + ")"},
      {"a link that leads outside the home",
       [&] { fs::create_symlink(elsewhere / "file", h + "/.outside"); },
       h + "/.outside",
       "it leads outside the home directory, to " +
           fs::canonical(elsewhere.path()).string() + "/file"},
      {"a name that cannot round-trip",
       [&] { writeFile(h + "/dot-notes", "n\n"); }, h + "/dot-notes",
       "its name cannot be kept in the repo: as dotfiles/dot-notes apply would "
       "place it at ~/.notes"},
      {"a \".git\" element",
       [&] { writeFile(h + "/proj/.git/config", "c\n"); },
       h + "/proj/.git/config",
       "git cannot track it: as dotfiles/proj/.git/config it has a \".git\" "
       "element"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((h + "/.fifo").c_str(), 0600), 0); },
       h + "/.fifo", "it is not a regular file"},
      {"a directory", [] {}, h + "/.config", "it is not a regular file"},
      {"the tool's token", [] {}, h + "/.config/tovalin/token",
       "it is tovalin's own"},
      {"missing", [] {}, h + "/.nothing", "No such file or directory"},
      {"a name that is not UTF-8", [&] { writeFile(h + "/.caf\xe9", "c\n"); },
       h + "/.caf\xe9", "its name is not valid UTF-8"},
      {"larger than 32 MiB",
       [&] {
         writeFile(h + "/.huge", "");
         fs::resize_file(h + "/.huge", (32u << 20) + 1);
       },
       h + "/.huge", "it is larger than 32 MiB"},
  };
  const std::string before = head();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.arrange();
    auto ran = add(h, {h + "/.good", r.path});
    EXPECT_EQ(ran.status, 1);
    std::string shown = r.path;
    if (shown.find('\xe9') != std::string::npos)
      shown.replace(shown.find('\xe9'), 1, "\\xe9");
    EXPECT_EQ(ran.err,
              stepLine("not adding " + shown + ": " + r.why) +
                  "tovalin: nothing sent: 1 path(s) cannot be added\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(head(), before);
  }

  auto none = tool(h, {"add"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(
      none.err,
      "tovalin: add needs at least one PATH, as in `tovalin add ~/.inputrc`\n");
}

// A secret keeps the file out unless --allow-secret names it; the error
// names the file and line, never the secret.
TEST_F(AddCommand, KeepsSecretsOutUnlessAllowed) {
  tempDir home;
  applied(home);
  const std::string token = "ghp_0123456789abcdefghijklmnopqrstuvwxyz";
  writeFile(home / ".netrc", "machine example\n  password " + token + "\n");
  const std::string before = head();
  auto held = add(home.path(), {"--", home / ".netrc"});
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.err,
            stepLine("secret: " + home / ".netrc" +
                     " line 2 holds what looks like a GitHub token") +
                "tovalin: nothing sent: take the secret out, or add the file "
                "anyway with `tovalin add --allow-secret PATH PATH`\n");
  EXPECT_EQ(held.err.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(head(), before);

  auto allowed =
      tool(home.path(),
           {"add", "--os", "ubuntu", "--allow-secret", ".netrc", ".netrc"},
           home.path());
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-netrc"), slurp(home / ".netrc"));
}

// A home reached through a symbolic link: the working directory and the
// links' targets are the resolved form, which $HOME does not begin with, and
// a file named either way is still the home's (for --allow-secret too).
TEST_F(AddCommand, TakesPathsBelowAHomeReachedThroughALink) {
  tempDir real, above;
  const std::string home = above / "home";
  fs::create_symlink(real.path(), home);
  login(home);
  ASSERT_EQ(apply(home).status, 0);
  const std::string resolved = fs::canonical(real.path()).string();
  writeFile(real / ".inputrc", "set editing-mode vi\n");
  writeFile(real / ".nanorc", "set tabsize 4\n");
  const std::string token = "ghp_0123456789abcdefghijklmnopqrstuvwxyz";
  writeFile(real / ".netrc", "password " + token + "\n");

  auto dry = tool(home,
                  {"add", "--os", "ubuntu", "-n", ".inputrc",
                   resolved + "/.nanorc", "--allow-secret", ".netrc", ".netrc"},
                  home);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.err,
            stepLine("would add .inputrc as dotfiles/dot-inputrc") +
                stepLine("would add " + resolved +
                         "/.nanorc as dotfiles/dot-nanorc") +
                stepLine("would add .netrc as dotfiles/dot-netrc") +
                stepLine("dry run: would send 3 dotfile(s); nothing sent"));

  writeFile(real / ".bashrc", "export T=" + token + "\n");
  auto held = tool(home, {"capture", "--os", "ubuntu", "--skip-packages", "-n",
                          "--allow-secret", ".bashrc"},
                   home);
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.err.find("secret:"), std::string::npos) << held.err;
  EXPECT_EQ(held.out, "   .bashrc\n");
}

// Without an apply on record, add sends the file but starts no record: one
// that knew only it would let capture send every other file that differs.
TEST_F(AddCommand, StartsNoRecordOnAMachineWithoutOne) {
  tempDir home;
  login(home.path());
  writeFile(home / ".bashrc", "stock bashrc\n");
  writeFile(home / ".inputrc", "new\n");
  auto r = add(home.path(), {home / ".inputrc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.err.find(stepLine("not in the apply record: this machine has no "
                          "apply on record (`tovalin apply` starts one)")),
      std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-inputrc"), "new\n");
  const std::string before = head();
  auto captured = capture(home.path());
  EXPECT_EQ(captured.status, 1);
  EXPECT_NE(captured.err.find("this machine has no apply on record"),
            std::string::npos)
      << captured.err;
  EXPECT_EQ(head(), before);
}

// ".x" beside "dot-x": apply places the last, and capture and diff compare
// that one alone, naming the other once.
TEST_F(AddCommand, TwoSpellingsOfOneFileAreOneTrackedFile) {
  tempDir home;
  login(home.path());
  commit({{"dotfiles/.bash_aliases", "alias one=1\n"},
          {"dotfiles/dot-bash_aliases", "alias two=2\n"}});
  auto placed = apply(home.path());
  ASSERT_EQ(placed.status, 0) << placed.err;
  const std::string winner = slurp(home / ".bash_aliases");
  ASSERT_EQ(winner, "alias two=2\n");
  const std::string line = stepLine(
      "dotfiles: .bash_aliases and dot-bash_aliases land on one file, "
      "~/.bash_aliases \u2014 only dot-bash_aliases, the one apply places, is "
      "compared");

  const std::string before = head();
  auto quiet = capture(home.path());
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, line + stepLine("dotfiles: 0 changed of 6 tracked") +
                           "tovalin: nothing to capture: no tracked dotfiles "
                           "changed\n");
  EXPECT_EQ(head(), before);

  auto same = tool(home.path(), {"diff", "--os", "ubuntu", "--skip-packages"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(same.err, line + stepLine("dotfiles: 0 changed of 6 tracked"));

  writeFile(home / ".bash_aliases", "alias three=3\n");
  auto diff = tool(home.path(), {"diff", "--os", "ubuntu", "--skip-packages"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.out.substr(0, diff.out.find("@@")),
            ".bash_aliases: changed here\n"
            "--- repo/dotfiles/dot-bash_aliases\n"
            "+++ ~/.bash_aliases\n");
  auto sent = capture(home.path());
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("1 dotfiles"), std::string::npos) << sent.out;
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-bash_aliases"), "alias three=3\n");
  EXPECT_EQ(slurp(repo_ / "dotfiles/.bash_aliases"), "alias one=1\n");

  fs::remove(home / ".bash_aliases");
  auto missing = tool(home.path(), {"diff", "--os", "ubuntu", "--skip-packages"});
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(missing.out, ".bash_aliases: missing here\n");
}

// A file one machine adds reaches another that has its own copy, never
// placed there by an apply: which is right is unknown, so that machine's
// capture holds it back, and only --force sends it over the added one.
TEST_F(AddCommand, AnotherMachinesOwnCopyOfAnAddedFileIsNotSentOverIt) {
  tempDir a, b;
  applied(a);
  applied(b);
  writeFile(a / ".nanorc", "set tabsize 4\n");
  ASSERT_EQ(add(a.path(), {a / ".nanorc"}).status, 0);
  writeFile(b / ".nanorc", "set tabsize 8\n");
  const std::string before = head();

  auto held = capture(b.path());
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(held.err.find(stepLine(
                "1 dotfile(s) differ from the repo, and no apply on record "
                "placed them here:")),
            std::string::npos)
      << held.err;
  EXPECT_NE(held.out.find("   .nanorc\n"), std::string::npos) << held.out;
  EXPECT_NE(held.err.find("tovalin: nothing sent: which side changed them is "
                          "unknown"),
            std::string::npos)
      << held.err;
  EXPECT_EQ(head(), before);
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-nanorc"), "set tabsize 4\n");

  auto forced =
      tool(b.path(), {"capture", "--os", "ubuntu", "--skip-packages", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-nanorc"), "set tabsize 8\n");

  // Placed by an apply, it is this machine's to send again.
  auto placed = apply(a.path());
  ASSERT_EQ(placed.status, 0) << placed.err;
  writeFile(a / ".nanorc", "set tabsize 2\n");
  auto sent = capture(a.path());
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(slurp(repo_ / "dotfiles/dot-nanorc"), "set tabsize 2\n");
}

}  // namespace
}  // namespace tovalin::testing

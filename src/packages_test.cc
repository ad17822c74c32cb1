/*
 * Checks the way from the text of a package list to the installer's command lines: reading the
 * list, refusing names, sorting them and building the lines. Most tests walk a table of rows and
 * compare whole results, error messages included, so a change of wording in packages.cc has to be
 * made here too. No installer is started, since installCmds only returns argument lists. It does
 * look for sudo and yay on PATH, which is why its tests use a fixture that points PATH at a
 * temporary directory.
 */
#include "packages.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "harness.h"

namespace tovalin {
namespace {

using testing::tempDir;
using strings = std::vector<std::string>;

TEST(ParsePackages, ReadsTheListPerSystem) {
  struct row {
    const char* name;
    std::string text;
    const char* os;
    strings packages;
    strings casks;
  };
  // In the row "casks on macos", three spellings of firefox become one entry once trimmed and
  // deduplicated, and the bare "cask:" gives an empty name, which dedup drops. "Cask:x" stays a
  // package because the prefix is matched by case, and it sorts before "git" because upper-case
  // letters have the lower byte values.
  const row rows[] = {
      {"comments and blanks",
       "vim # editor\n#all\n   # indented\n\n \t \ngit",
       "ubuntu",
       {"git", "vim"},
       {}},
      {"crlf reads like lf",
       "zsh\r\ngit\r\n\r\ngit # again\r\n",
       "omarchy",
       {"git", "zsh"},
       {}},
      {"byte order and repeats",
       "zsh\ngit\nZed\ngit\n",
       "ubuntu",
       {"Zed", "git", "zsh"},
       {}},
      {"inner white space kept",
       "  git vim  \ngit\xc2\xa0vim\n",
       "ubuntu",
       {"git vim", "git\xc2\xa0vim"},
       {}},
      {"a dash inside a name",
       "apt-utils\ng-\n",
       "ubuntu",
       {"apt-utils", "g-"},
       {}},
      {"unicode white space trimmed",
       "\xc2\xa0htop\xe2\x80\x83\n\xc2\x85",
       "ubuntu",
       {"htop"},
       {}},
      {"non-ascii sorts last",
       "\xc3\xa9t\xc3\xa9\nzsh\n",
       "ubuntu",
       {"zsh", "\xc3\xa9t\xc3\xa9"},
       {}},
      {"casks on macos",
       "cask:firefox\ncask: firefox\n  cask:firefox  \ncask:\ngit\nCask:x\n",
       "macos",
       {"Cask:x", "git"},
       {"firefox"}},
      {"cask name trimmed after a comment",
       "cask:  iterm2 # terminal",
       "macos",
       {},
       {"iterm2"}},
      {"cask: is a package on ubuntu",
       "cask:firefox\n",
       "ubuntu",
       {"cask:firefox"},
       {}},
      {"cask: is a package on omarchy",
       "cask:firefox\n",
       "omarchy",
       {"cask:firefox"},
       {}},
      {"cask: is a package elsewhere",
       "cask:firefox\n",
       "",
       {"cask:firefox"},
       {}},
      {"empty text", "", "macos", {}, {}},
      {"comments only", "# nothing\n#\n", "macos", {}, {}},
      {"no final line feed", "git", "macos", {"git"}, {}},
  };
  for (const auto& r : rows) {
    packageList got = parsePackages(r.text, r.os);
    EXPECT_EQ(got.packages, r.packages) << r.name;
    EXPECT_EQ(got.casks, r.casks) << r.name;
    // Names like "Zed" or "git vim" read but never reach an installer.
    auto checked = installablePackages(r.text, r.os);
    // A refusal is not a failure in this test. It only asks that the checked reading, where it
    // returns lists at all, returns the same ones as parsePackages.
    if (!checked) continue;
    EXPECT_EQ(checked->packages, r.packages) << r.name;
    EXPECT_EQ(checked->casks, r.casks) << r.name;
  }
}

// The reason is compared as well as the refusal, so the rows also fix which check comes first.
// "./.cache/evil.deb" holds a slash too, but is reported for its leading dot, and "user/tap/x y"
// for its blank before its parts are looked at.
TEST(UnsafePackageName, AllowsOnlyWhatEachPackageManagerNames) {
  const std::string path = "which an installer would take for a path";
  struct row {
    const char* name;
    const char* os;
    std::string why;  // empty: a name the system allows
  };
  // Character sets are checked byte by byte, so the two-byte "é" of "caf\xc3\xa9" is reported by
  // its first byte alone. On ubuntu "+x" passes the character set, as "+" is allowed inside a
  // name, and fails only the rule for the first character. "libc6:i386:x" is split at its first
  // colon, which leaves "i386:x" as the architecture.
  const row rows[] = {
      {"libstdc++6", "ubuntu", ""},
      {"0ad", "ubuntu", ""},
      {"python3.11-venv", "ubuntu", ""},
      {"lib32-gcc-libs", "omarchy", ""},
      {"Qt_Tools@2+x", "omarchy", ""},
      {"python@3.12", "macos", ""},
      {"homebrew/cask-fonts/font-fira", "macos", ""},
      {"a:b", "other", ""},
      {"./.cache/evil.deb", "ubuntu", "begins with \".\", " + path},
      {".hidden", "omarchy", "begins with \".\", " + path},
      {"~/evil.pkg.tar.zst", "omarchy", "begins with \"~\", " + path},
      {"cache/evil.deb", "ubuntu", "holds \"/\", " + path},
      {"/tmp/evil.deb", "other", "holds \"/\", " + path},
      {"git vim", "other", "holds a blank"},
      {"git\xc2\xa0vim", "omarchy", "holds a blank"},
      {"Git", "ubuntu", "holds \"G\", which apt does not allow in a name"},
      {"libc6:i386", "ubuntu", ""},
      {"libc6:i386:x", "ubuntu",
       "has \"i386:x\" after \":\", which is not an architecture"},
      {"libc6:", "ubuntu", "has \"\" after \":\", which is not an architecture"},
      {"cask:firefox", "omarchy", ""},
      {"+x", "ubuntu", "must begin with a lower-case letter or a digit for apt"},
      {"vim=2", "omarchy", "holds \"=\", which pacman does not allow in a name"},
      {"caf\xc3\xa9", "macos",
       "holds \"\\xc3\", which Homebrew does not allow in a name"},
      {"/user/tap/x", "macos",
       "holds \"/\" but is not a tap's formula (user/tap/name)"},
      {"user/tap", "macos",
       "holds \"/\" but is not a tap's formula (user/tap/name)"},
      {"a/b/c/d", "macos",
       "holds \"/\" but is not a tap's formula (user/tap/name)"},
      {"user//x", "macos",
       "holds \"/\" but is not a tap's formula (user/tap/name)"},
      {"user/../x", "macos",
       "has a part of user/tap/name that begins with \".\" or \"-\""},
      {"user/tap/x y", "macos", "holds a blank"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(unsafePackageName(r.name, r.os), r.why) << r.name << " " << r.os;
  }
}

// The expected messages hold the line number and the quoted name, with control bytes escaped, so
// that a refused name cannot act on the terminal that shows it.
TEST(InstallablePackages, RefusesNamesAnInstallerWouldMisread) {
  const std::string dash =
      "begins with \"-\", which an installer would take for an option";
  struct row {
    std::string text;
    const char* os;
    std::string message;
  };
  const row rows[] = {
      {"curl\n./.cache/evil.deb\n", "ubuntu",
       "packages.txt line 2: package name \"./.cache/evil.deb\" begins with "
       "\".\", which an installer would take for a path"},
      {"cask:../x\n", "macos",
       "packages.txt line 1: cask name \"../x\" begins with \".\", which an "
       "installer would take for a path"},
      {"git\n-oDPkg::Pre-Invoke::=touch /tmp/x\n", "ubuntu",
       "packages.txt line 2: package name \"-oDPkg::Pre-Invoke::=touch "
       "/tmp/x\" " + dash},
      {"# one\n\n  --noconfirm # quiet\n", "omarchy",
       "packages.txt line 3: package name \"--noconfirm\" " + dash},
      {"cask: -x\n", "macos", "packages.txt line 1: cask name \"-x\" " + dash},
      {"-\n", "other", "packages.txt line 1: package name \"-\" " + dash},
      {"git\tvim\n", "ubuntu",
       "packages.txt line 1: package name \"git\\tvim\" holds a control "
       "character"},
      {"vim\r\ngi\x1b[2Jt\r\n", "macos",
       "packages.txt line 2: package name \"gi\\x1b[2Jt\" holds a control "
       "character"},
      {"cask:fire\x7f\n", "macos",
       "packages.txt line 1: cask name \"fire\\x7f\" holds a control "
       "character"},
  };
  for (const auto& r : rows) {
    auto got = installablePackages(r.text, r.os);
    // Stops the test if the list was accepted, because the next line reads an error that would not
    // be there.
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error().message, r.message);
  }
  // Only the lists that go to an installer are refused; the rest read all.
  EXPECT_EQ(parsePackages("-x\ngit\tvim\n", "ubuntu").packages,
            (strings{"-x", "git\tvim"}));
}

TEST(Dedup, SortsByBytesDropsEmptyAndLeavesItsArgument) {
  const strings in = {"zsh", "", "git", "Zed", "git", "\xc3\xa9", "a"};
  // "é" comes last because its first byte, 0xc3, is compared as unsigned; as a signed char it
  // would be negative and come first.
  EXPECT_EQ(dedup(in), (strings{"Zed", "a", "git", "zsh", "\xc3\xa9"}));
  EXPECT_EQ(in, (strings{"zsh", "", "git", "Zed", "git", "\xc3\xa9", "a"}));
  EXPECT_EQ(dedup({}), strings{});
  EXPECT_EQ(dedup({"", ""}), strings{});
}

// Someone other than root, so the lines do not depend on who runs the tests.
constexpr unsigned kUser = 1000;

// Makes PATH a single new directory for each test, empty at the start, so that a yay or sudo
// installed on the machine cannot change the lines. A test that needs one writes it into bin_.
class InstallCmds : public ::testing::Test {
 protected:
  tempDir bin_;
  // Has to stay below bin_: members are constructed in the order they are declared, and this one
  // reads bin_'s path.
  testing::scopedEnv path_{"PATH", bin_.path().c_str()};
};

// bin_ stays empty here, so omarchy falls back to pacman. The lines still begin with "sudo",
// because for a user other than root it is added without being looked up. "git vim" stays one
// argument, as installCmds neither splits nor checks names, and casks are ignored on systems other
// than macos.
TEST_F(InstallCmds, BuildsTheLinesOfEachSystem) {
  struct row {
    const char* os;
    strings packages;
    strings casks;
    std::vector<strings> want;
  };
  const row rows[] = {
      {"macos",
       {"git", "vim"},
       {"firefox"},
       {{"brew", "install", "git", "vim"},
        {"brew", "install", "--cask", "firefox"}}},
      {"macos",
       {},
       {"firefox", "iterm2"},
       {{"brew", "install", "--cask", "firefox", "iterm2"}}},
      {"macos", {"git"}, {}, {{"brew", "install", "git"}}},
      {"macos", {}, {}, {}},
      {"ubuntu",
       {"git"},
       {"ignored"},
       {{"sudo", "apt-get", "update", "-qq"},
        {"sudo", "apt-get", "install", "-y", "git"}}},
      {"ubuntu", {}, {"ignored"}, {}},
      {"omarchy",
       {"git vim", "zsh"},
       {"ignored"},
       {{"sudo", "pacman", "-S", "--needed", "--noconfirm", "git vim", "zsh"}}},
      {"omarchy", {}, {}, {}},
      {"debian", {"git"}, {"firefox"}, {}},
      {"", {"git"}, {}, {}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(installCmds(r.os, r.packages, r.casks, kUser), r.want) << r.os;
  }
}

TEST_F(InstallCmds, UsesYayOnOmarchyOnlyWhenItIsOnThePath) {
  // A yay we may not execute does not count.
  testing::writeFile(bin_ / "yay", "", 0644);
  const std::vector<strings> pacman = {
      {"sudo", "pacman", "-S", "--needed", "--noconfirm", "git"}};
  EXPECT_EQ(installCmds("omarchy", {"git"}, {}, kUser), pacman);

  testing::writeScript(bin_.path(), "yay", "exit 0\n");
  const std::vector<strings> yay = {
      {"yay", "-S", "--needed", "--noconfirm", "git"}};
  // The same call as above now gives another line, so the lookup must happen on every call and its
  // result must not be kept between calls.
  EXPECT_EQ(installCmds("omarchy", {"git"}, {}, kUser), yay);
  EXPECT_EQ(installCmds("omarchy", {}, {}, kUser), std::vector<strings>{});
  // Only the last line is compared, since "apt-get update" comes before the install; a yay on PATH
  // changes nothing on ubuntu.
  EXPECT_EQ(installCmds("ubuntu", {"git"}, {}, kUser).back(),
            (strings{"sudo", "apt-get", "install", "-y", "git"}));
}

TEST_F(InstallCmds, RootWithoutSudoRunsTheInstallersItself) {
  auto sudo = [](strings line) {
    line.insert(line.begin(), "sudo");
    return line;
  };
  const strings update = {"apt-get", "update", "-qq"};
  const strings apt = {"apt-get", "install", "-y", "git"};
  const strings pacman = {"pacman", "-S", "--needed", "--noconfirm", "git"};
  struct row {
    unsigned uid;
    int sudoMode;  // 0: no sudo on PATH
    bool prefixed;
  };
  // Root gets the prefix only when sudo can be executed, so mode 0644 counts the same as no sudo
  // at all. The other user gets it in both rows, even with none on PATH.
  const row rows[] = {
      {0, 0, false},  {0, 0755, true},  {0, 0644, false},
      {kUser, 0, true}, {kUser, 0755, true},
  };
  // The sudo of the row before is removed first, so that each row sees only its own. In the first
  // row there is none, and the result of unlink is ignored.
  for (const auto& r : rows) {
    ::unlink((bin_ / "sudo").c_str());
    if (r.sudoMode != 0) testing::writeFile(bin_ / "sudo", "exit 0\n", r.sudoMode);
    const std::string name = fmt::format("uid {}, sudo {:o}", r.uid, r.sudoMode);
    // Both apt-get lines must agree: the update needs the same rights as the install, so the
    // prefix is on both or on neither.
    const std::vector<strings> ubuntu =
        r.prefixed ? std::vector<strings>{sudo(update), sudo(apt)}
                   : std::vector<strings>{update, apt};
    const std::vector<strings> omarchy = {r.prefixed ? sudo(pacman) : pacman};
    EXPECT_EQ(installCmds("ubuntu", {"git"}, {}, r.uid), ubuntu) << name;
    EXPECT_EQ(installCmds("omarchy", {"git"}, {}, r.uid), omarchy) << name;
    // brew and yay never go through sudo, whoever runs them.
    EXPECT_EQ(installCmds("macos", {"git"}, {}, r.uid),
              (std::vector<strings>{{"brew", "install", "git"}}))
        << name;
  }
  testing::writeScript(bin_.path(), "yay", "exit 0\n");
  // The last row left an executable sudo in bin_, with which root's pacman line would begin with
  // "sudo". The yay line must come out without it even so.
  EXPECT_EQ(installCmds("omarchy", {"git"}, {}, 0),
            (std::vector<strings>{{"yay", "-S", "--needed", "--noconfirm", "git"}}));
}

}  // namespace
}  // namespace tovalin

// What an installed tovalin brings besides the binary: the man page, shell
// completion and the Debian package.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "harness.h"
#include "options.h"

namespace tovalin::testing {
namespace {

const std::map<std::string, std::string> kEnv = {{"PATH", "/usr/bin:/bin"}};

std::string usage() { return runTool({"help"}, {}).out; }

TEST(ManPage, CoversEveryFlagAndCommandOfTheUsageText) {
  std::string roff = slurp(std::string(TOVALIN_BUILD_DIR) + "/tovalin.1");
  ASSERT_NE(roff, "<missing>");
  // Plain text: no font changes, no zero-width breaks, no escaped hyphens.
  roff = std::regex_replace(roff, std::regex(R"(\\f[BIRP]|\\&)"), "");
  roff = std::regex_replace(roff, std::regex(R"(\\-)"), "-");

  std::set<std::string> words;
  std::regex flag(R"((^|[\s/|,\[])(-{1,2}[a-z][a-z-]*))");
  std::string text = usage();
  for (std::sregex_iterator it(text.begin(), text.end(), flag), end; it != end; ++it) {
    words.insert((*it)[2]);
  }
  ASSERT_GE(words.size(), 10u);  // --os ... --token: the usage text's flags
  for (const char* w : {"login", "logout", "status", "apply", "capture", "setup", "omarchy",
                        "macos", "ubuntu", "TOVALIN_URL", "TOVALIN_TOKEN",
                        "~/.config/tovalin/token", ".tovalin.bak", "EXIT STATUS", "EXAMPLES"}) {
    words.insert(w);
  }
  for (const auto& w : words) EXPECT_NE(roff.find(w), std::string::npos) << w;
}

TEST(BashCompletion, OffersCommandsFlagsAndSystems) {
  const std::string script = std::string("source '") + TOVALIN_SOURCE_DIR +
                             "/completions/tovalin.bash'\n"
                             "c() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=();"
                             " _tovalin; echo \"${COMPREPLY[*]}\"; }\n"
                             "c tovalin ''\n"
                             "c tovalin ap\n"
                             "c tovalin s\n"
                             "c tovalin --url http://x st\n"
                             "c tovalin apply --skip-\n"
                             "c tovalin apply --os ''\n"
                             "c tovalin capture --os m\n"
                             "c tovalin snapshot -\n"
                             "c tovalin --url ''\n";
  auto r = runProgram({"/bin/bash", "--norc", "-c", script}, kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "login logout status whoami apply capture snapshot setup help --url --token --help\n"
            "apply\n"
            "status snapshot setup\n"
            "status\n"
            "--skip-packages --skip-dotfiles --skip-setup\n"
            "omarchy macos ubuntu\n"
            "macos\n"
            "--os --merge -m --skip-packages --skip-dotfiles\n"
            "\n");
}

TEST(DebianPackage, InstallsIntoAScratchRootAndRuns) {
  tempDir work;
  auto packed = runProgram({"/usr/bin/cpack", "-G", "DEB", "-B", work / "pkg", "--config",
                            std::string(TOVALIN_BUILD_DIR) + "/CPackConfig.cmake"},
                           kEnv, "", TOVALIN_BUILD_DIR);
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  auto found = runProgram({"/bin/sh", "-c", "ls " + (work / "pkg") + "/*.deb"}, kEnv);
  ASSERT_EQ(found.status, 0) << found.err;
  std::string deb = found.out.substr(0, found.out.find('\n'));

  auto depends = runProgram({"/usr/bin/dpkg-deb", "-f", deb, "Depends"}, kEnv);
  ASSERT_EQ(depends.status, 0) << depends.err;
  for (const char* lib : {"libcurl4", "zlib1g", "libutf8proc2", "libfmt9", "libarchive13"}) {
    EXPECT_NE(depends.out.find(lib), std::string::npos) << depends.out;
  }

  ASSERT_EQ(runProgram({"/usr/bin/dpkg", "-x", deb, work / "root"}, kEnv).status, 0);
  auto help = runProgram({work / "root/usr/bin/tovalin", "help"}, kEnv);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage());
  auto serverHelp = runProgram({work / "root/usr/bin/tovalin-server", "--help"}, kEnv);
  EXPECT_EQ(serverHelp.status, 0);
  EXPECT_EQ(serverHelp.out, serverUsage());
  EXPECT_NE(slurp(work / "root/usr/share/man/man1/tovalin.1"), "<missing>");
  EXPECT_NE(slurp(work / "root/usr/share/bash-completion/completions/tovalin"), "<missing>");
  EXPECT_NE(slurp(work / "root/usr/share/zsh/vendor-completions/_tovalin"), "<missing>");
  EXPECT_NE(slurp(work / "root/usr/share/fish/vendor_completions.d/tovalin.fish"), "<missing>");
}

}  // namespace
}  // namespace tovalin::testing

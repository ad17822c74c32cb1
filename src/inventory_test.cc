/*
 * Runs capturePackages against shell scripts placed in a temporary directory at the front of PATH.
 * The scripts append their name and arguments to one log there, so the tests can check the names
 * returned as well as which commands ran and in what order.
 */
#include "inventory.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin {
namespace {

using testing::scopedEnv;
using testing::tempDir;
using v = std::vector<std::string>;

// Fake package managers: each prints its canned output, logs how it was
// called, and chatters on standard error, which must never show.
class Inventory : public ::testing::Test {
 protected:
  void fake(const std::string& name, const std::string& out, int status = 0) {
    testing::writeFile(bin_ / (name + ".out"), out);
    testing::writeScript(bin_.path(), name,
                         "echo \"" + name + " $*\" >> \"" + (bin_ / "log") + "\"\n" +
                             "echo noise >&2\n"
                             "cat \"" + (bin_ / (name + ".out")) + "\"\n"
                             "exit " + std::to_string(status) + "\n");
  }
  std::string log() { return testing::slurp(bin_ / "log"); }
  tempDir bin_;
  // Must stay below bin_: members are built in order of declaration, and this one reads its path.
  // The system directories follow so that the scripts find cat.
  scopedEnv path_{"PATH", (bin_.path() + ":/usr/bin:/bin").c_str()};
};

TEST_F(Inventory, ListsEachSystemSortedAndUnique) {
  // A CR LF ending, a repeated name and a no-break space (C2 A0) that parts Zed from neovim. Zed
  // sorts first because capitals come before small letters in byte order.
  fake("pacman", "zsh\ngit\r\ngit\nZed\xc2\xa0neovim\n");
  fake("apt-mark", "  curl\n\nbat\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(capturePackages("omarchy").value(), (v{"Zed", "git", "neovim", "zsh"}));
  EXPECT_EQ(capturePackages("ubuntu").value(), (v{"bat", "curl"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log(), "pacman -Qqe\napt-mark showmanual\n");
}

TEST_F(Inventory, MacosAddsCasksAndIgnoresAFailingCaskListing) {
  // One script answers both calls with the same two names, so only the prefix tells casks from
  // formulae.
  fake("brew", "firefox\nbat\n");
  EXPECT_EQ(capturePackages("macos").value(),
            (v{"bat", "cask:bat", "cask:firefox", "firefox"}));
  EXPECT_EQ(log(), "brew leaves\nbrew list --cask\n");

  // A brew whose cask listing fails: the formulae stand alone.
  testing::writeScript(bin_.path(), "brew",
                       "if [ \"$2\" = --cask ]; then echo half; exit 1; fi\necho curl\n");
  EXPECT_EQ(capturePackages("macos").value(), v{"curl"});
}

TEST_F(Inventory, AFailingListingNamesItsCommandLine) {
  fake("pacman", "git\n", 3);
  auto failed = capturePackages("omarchy");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "pacman -Qqe: exit status 3");

  // Without brew the cask listing is never tried.
  ::setenv("PATH", bin_.path().c_str(), 1);
  auto missing = capturePackages("macos");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "brew leaves: exec: \"brew\": executable file not found in $PATH");
}

TEST_F(Inventory, NothingToListIsNoError) {
  fake("apt-mark", "");
  EXPECT_EQ(capturePackages("ubuntu").value(), v{});
  EXPECT_EQ(capturePackages("plan9").value(), v{});
  // The single log line shows that plan9 started no command.
  EXPECT_EQ(log(), "apt-mark showmanual\n");
}

}  // namespace
}  // namespace tovalin

/*
 * Saves and loads the token and the base URL under a temporary home, checking contents, modes and
 * error messages on disk. The fixture swaps HOME and the umask for each test and puts them back,
 * since both belong to the whole process.
 */
#include "token.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin {
namespace {

using testing::modeOf;
using testing::slurp;

class Token : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    // Copied because the pointer from getenv may not outlive the setenv that follows. The new HOME
    // ends in a slash, so a path that was not cleaned would contain "//".
    oldHome_ = h ? h : "";
    ::setenv("HOME", (home_.path() + "/").c_str(), 1);
    // A fixed umask makes the expected modes independent of the caller's; 022 takes nothing from
    // 0700 or 0600.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::umask(oldMask_);
  }
  std::string file() const { return home_ / ".config/tovalin/token"; }
  testing::tempDir home_;
  std::string oldHome_;
  mode_t oldMask_;
};

TEST_F(Token, PathIsCleanAndNeedsAHome) {
  EXPECT_EQ(tokenPath(), file());
  ::unsetenv("HOME");
  EXPECT_EQ(tokenPath(), "");
  EXPECT_EQ(loadToken(), "");
  ::setenv("HOME", "", 1);
  auto saved = saveToken("t");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "cannot resolve home directory");
}

// The inner space must survive both saving and loading, which trims only the ends.
TEST_F(Token, SaveWritesExactBytesPrivately) {
  ASSERT_TRUE(saveToken("tok en"));
  EXPECT_EQ(slurp(file()), "tok en");
  EXPECT_EQ(modeOf(file()), 0600);
  EXPECT_EQ(modeOf(home_ / ".config"), 0700);
  EXPECT_EQ(modeOf(home_ / ".config/tovalin"), 0700);
  EXPECT_EQ(loadToken(), "tok en");
}

TEST_F(Token, SaveOverAnOpenFileTightensIt) {
  // The old text is longer than the new one, so a missing truncation would leave its tail behind
  // "new".
  testing::writeFile(file(), "old-and-longer", 0644);
  ::chmod((home_ / ".config").c_str(), 0755);
  ASSERT_TRUE(saveToken("new"));
  EXPECT_EQ(slurp(file()), "new");
  EXPECT_EQ(modeOf(file()), 0600);
  EXPECT_EQ(modeOf(home_ / ".config"), 0755);  // existing directories stay
}

TEST_F(Token, SaveFailsWhenADirectoryIsAFile) {
  testing::writeFile(home_ / ".config/tovalin", "in the way");
  auto saved = saveToken("t");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "mkdir " + home_.path() + "/.config/tovalin: Not a directory");
  // The file in the way is neither replaced nor emptied.
  EXPECT_EQ(slurp(home_ / ".config/tovalin"), "in the way");
}

TEST_F(Token, LoadTrimsAndSwallowsFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc\n", "abc"}, {"abc\r\n", "abc"}, {" \t\n", ""}, {"\u00a0a b\u2003", "a b"}};
  // U+00A0 and U+2003 are trimmed as well, not just ASCII white space.
  for (const auto& [content, want] : cases) {
    testing::writeFile(file(), content, 0600);
    EXPECT_EQ(loadToken(), want) << content;
  }
  ::unlink(file().c_str());
  EXPECT_EQ(loadToken(), "");
  ::mkdir(file().c_str(), 0700);
  // A directory in the token's place gives an empty token, just like the missing file before it.
  EXPECT_EQ(loadToken(), "");
}

TEST_F(Token, SavedURLIsReplacedWholeBesideTheToken) {
  const std::string url = home_ / ".config/tovalin/url";
  EXPECT_EQ(savedURLPath(), url);
  EXPECT_EQ(loadSavedURL(), "");
  ASSERT_TRUE(saveURL("http://127.0.0.1:8765"));
  EXPECT_EQ(slurp(url), "http://127.0.0.1:8765");
  EXPECT_EQ(modeOf(url), 0600);
  EXPECT_EQ(modeOf(home_ / ".config/tovalin"), 0700);
  // The second save goes over an existing file, the case where a leftover temporary file would
  // show in the count below.
  ASSERT_TRUE(saveURL("https://x.example"));
  EXPECT_EQ(loadSavedURL(), "https://x.example");
  // Nothing is left beside it.
  size_t files = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(home_ / ".config/tovalin")) {
    (void)e;
    ++files;
  }
  // Just the URL file: this test saves no token.
  EXPECT_EQ(files, 1u);
  ::unsetenv("HOME");
  EXPECT_EQ(saveURL("x").error().message, "cannot resolve home directory");
}

}  // namespace
}  // namespace tovalin

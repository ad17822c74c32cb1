/*
 * Pins down the life of the server's bearer token: where its file lies by default, how that file
 * is made, read again, refused or tightened to mode 0600, and how a request header is held against
 * the token. The file tests each work in a tempDir of their own, so no test depends on what
 * another left. The header test needs no file at all and passes its token in directly.
 */
#include "auth.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files.h"
#include "harness.h"

namespace tovalin {
namespace {

using testing::tempDir;

TEST(DefaultTokenFile, PrefersAnAbsoluteStateHome) {
  struct row {
    const char* state;
    const char* home;
    const char* want;
  };
  // The trailing slash in the first and third rows must not be doubled in the result. A relative
  // or empty XDG_STATE_HOME is passed over for HOME, and with neither usable the result is empty,
  // not a path relative to the working directory.
  const row cases[] = {
      {"/var/state/", "/home/u", "/var/state/tovalin-server/token"},
      {"relative", "/home/u", "/home/u/.local/state/tovalin-server/token"},
      {"", "/home/u/", "/home/u/.local/state/tovalin-server/token"},
      {nullptr, "", ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    testing::scopedEnv state("XDG_STATE_HOME", c.state);
    testing::scopedEnv home("HOME", c.home);
    EXPECT_EQ(defaultTokenFile(), c.want) << (c.state ? c.state : "(unset)");
  }
}

TEST(LoadOrCreateToken, MakesAPrivateRandomTokenOnceAndKeepsIt) {
  tempDir dir;
  std::string path = dir / "state/deeper/token";
  auto made = loadOrCreateToken(path);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->created);
  // 64 hexadecimal digits carry 256 bits. The file has one newline more than the value, so reading
  // it back has to drop that.
  ASSERT_EQ(made->value.size(), 64u);
  EXPECT_EQ(made->value.find_first_not_of("0123456789abcdef"),
            std::string::npos);
  EXPECT_EQ(testing::slurp(path), made->value + "\n");
  EXPECT_EQ(testing::modeOf(path), 0600);
  // The umask applies to the directory's mode, so it is worked out here: 022 leaves 0700, while
  // 0100 would leave 0600.
  EXPECT_EQ(testing::modeOf(dir / "state/deeper"),
            0700 & ~static_cast<int>(currentUmask()));

  // The file exists now, so this call must read it: a fresh token would lock out every client that
  // holds the first one.
  auto again = loadOrCreateToken(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->value, made->value);

  auto other = newToken();
  ASSERT_TRUE(other);
  EXPECT_NE(*other, made->value);
}

TEST(LoadOrCreateToken, RefusesAFileThatCannotHoldAToken) {
  tempDir dir;
  // Whether blanks count or not, this is far below 32 characters, and it must be refused rather
  // than replaced.
  testing::writeFile(dir / "short", "  abc \n", 0600);
  auto shortToken = loadOrCreateToken(dir / "short");
  ASSERT_FALSE(shortToken);
  EXPECT_EQ(
      shortToken.error().message,
      "token file " + (dir / "short") +
          " holds fewer than 32 characters; remove it to get a new token");
  ::mkdir((dir / "adir").c_str(), 0700);
  auto isDir = loadOrCreateToken(dir / "adir");
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message,
            "read " + (dir / "adir") + ": Is a directory");
  // A regular file as the parent gives ENOTDIR, not ENOENT, so it must not pass for a token that
  // is merely missing.
  testing::writeFile(dir / "file", "");
  auto blocked = loadOrCreateToken(dir / "file/token");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "stat " + (dir / "file/token") + ": Not a directory");
}

TEST(LoadOrCreateToken, MakesAnExistingFileItsOwnersAlone) {
  tempDir dir;
  const std::string token(64, 'b');
  // 0400 and 0700 give nobody else access and are changed all the same: the rule is exactly 0600.
  for (int mode : {0644, 0666, 0400, 0700, 0604}) {
    std::string path = dir / "token";
    testing::writeFile(path, token + "\n", 0600);
    // chmod ignores the umask, so 0666 really is 0666 here.
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    auto got = loadOrCreateToken(path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->value, token);
    EXPECT_EQ(testing::modeOf(path), 0600) << mode;
    EXPECT_EQ(got->note, fmt::format("token file {} had mode {:04o}; "
                                     "changed it to 0600",
                                     path, mode));
  }
  // The last round left the file at 0600, so there is nothing to change and nothing to note.
  auto kept = loadOrCreateToken(dir / "token");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->note, "");
}

TEST(BearerMatches, WantsTheSchemeAndTheWholeToken) {
  const std::string token(64, 'a');
  // The scheme matches in any case, but exactly one space must follow it, and the token must match
  // in full, with nothing missing or added.
  const std::pair<std::string, bool> cases[] = {
      {"Bearer " + token, true},
      {"bearer " + token, true},
      {"BEARER " + token, true},
      {"Bearer  " + token, false},
      {"Bearer " + token + " ", false},
      {"Bearer " + token.substr(1), false},
      {"Bearer " + token + "a", false},
      {"Basic " + token, false},
      {token, false},
      {"Bearer ", false},
      {"", false},
  };
  for (const auto& [header, want] : cases)
    EXPECT_EQ(bearerMatches(header, token), want) << header;
  // Plain comparison would call these equal; an empty token must admit nobody.
  EXPECT_FALSE(bearerMatches("Bearer ", ""));
}

}  // namespace
}  // namespace tovalin

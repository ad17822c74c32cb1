#include "secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace tovalin {
namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(FindSecrets, NamesEachDocumentedFormat) {
  const std::pair<std::string, const char*> cases[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "private key"},
      {"-----BEGIN RSA PRIVATE KEY-----", "private key"},
      {"-----BEGIN PRIVATE KEY-----", "private key"},
      {"-----BEGIN EC PRIVATE KEY-----", "private key"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", "private key"},
      {"export AWS_ACCESS_KEY_ID=AKIA" + repeat('Q', 16), "AWS access key ID"},
      {"key = ASIA" + repeat('7', 16), "AWS access key ID"},
      {"token=ghp_" + repeat('a', 36), "GitHub token"},
      {"gho_" + repeat('B', 36), "GitHub token"},
      {"ghu_" + repeat('c', 36), "GitHub token"},
      {"ghs_" + repeat('1', 36), "GitHub token"},
      {"ghr_" + repeat('d', 36), "GitHub token"},
      {"\"github_pat_" + repeat('x', 82) + "\"", "GitHub token"},
      {"glpat-" + repeat('z', 20), "GitLab token"},
      {"SLACK=xoxb-1234567890-abcdef", "Slack token"},
      {"xoxp-" + repeat('9', 12), "Slack token"},
      {"sk_live_" + repeat('k', 24), "Stripe live key"},
      {"rk_live_" + repeat('k', 30), "Stripe live key"},
      {"maps=AIza" + repeat('y', 35), "Google API key"},
      {"//registry.npmjs.org/:_authToken=npm_" + repeat('n', 36), "npm token"},
      {"url = https://my-own-token-123@example", "tovalin token"},
  };
  for (const auto& [line, kind] : cases) {
    std::string text = "# first line\n\n" + line + "\nlast\n";
    auto got = findSecrets(text, "my-own-token-123");
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_EQ(got[0], (secretLine{3, kind})) << line;
  }
}

// Texts that look like the formats but are not them: each must pass.
TEST(FindSecrets, LetsNearMissesPass) {
  const std::string cases[] = {
      "-----BEGIN PUBLIC KEY-----",
      "-----BEGIN CERTIFICATE-----",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI user@host",
      "AKIA" + repeat('Q', 15),
      "XAKIA" + repeat('Q', 16),
      "AKIA" + repeat('Q', 17),
      "akia" + repeat('q', 16),
      "ghp_" + repeat('a', 35),
      "ghp_" + repeat('a', 37),
      "ghx_" + repeat('a', 36),
      "my_ghp_" + repeat('a', 36),
      "github_pat_" + repeat('x', 40),
      "glpat-short",
      "xoxb-123",
      "xoxz-1234567890-abcdef",
      "sk_test_" + repeat('k', 24),
      "sk_live_short",
      "AIza" + repeat('y', 34),
      "npm_" + repeat('n', 35),
      "npm_install_hook=true",
      "alias gs='git status'",
      "my-own-token-12",
      "export PATH=$HOME/.local/bin:$PATH",
  };
  for (const auto& line : cases) {
    EXPECT_EQ(findSecrets("x\n" + line + "\n", "my-own-token-123").size(), 0u)
        << line;
  }
}

TEST(FindSecrets, NamesEachLineOnceAndInOrder) {
  std::string text = "ghp_" + repeat('a', 36) + " sk_live_" + repeat('k', 24) +
                     "\nplain\r\nAKIA" + repeat('Q', 16) + "\n" +
                     "tok3n-of-mine ghp_" + repeat('b', 36);
  auto got = findSecrets(text, "tok3n-of-mine");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (secretLine{1, "GitHub token"}));
  EXPECT_EQ(got[1], (secretLine{3, "AWS access key ID"}));
  EXPECT_EQ(got[2], (secretLine{4, "tovalin token"}));
  // A short token would match too much to mean anything.
  EXPECT_TRUE(findSecrets("abc abc abc", "abc").empty());
  EXPECT_TRUE(findSecrets("", "").empty());
}

}  // namespace
}  // namespace tovalin

/*
 * Runs one table of addresses through isLoopback and exposureWarning together, and tries branch
 * names against real repositories in temporary directories.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "server_harness.h"

namespace tovalin {
namespace {

TEST(StartupChecks, LoopbackAddressesAloneNeedNoTLS) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},      {"127.1.2.3", true},     {"localhost", true},
      {"::1", true},            {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},       {"::", false},           {"192.168.1.5", false},
      {"128.0.0.1", false},     {"::ffff:10.0.0.1", false},
      {"myhost.lan", false},    {"", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(isLoopback(address), loopback) << address;
    EXPECT_EQ(exposureWarning(address, true), "") << address;
    // Without TLS the warning must be empty exactly for the loopback rows, which ties the two
    // functions together.
    EXPECT_EQ(exposureWarning(address, false).empty(), loopback) << address;
  }
  EXPECT_EQ(exposureWarning("0.0.0.0", false),
            "warning: listening on 0.0.0.0 without TLS: the token and every "
            "capture cross the network in clear text; serve HTTPS with "
            "--tls-cert and --tls-key, or listen on 127.0.0.1");
}

TEST(StartupChecks, TheBranchMustBeThere) {
  testing::tempDir repo, fresh;
  testing::makeExampleRepo(repo.path());
  testing::gitIn(repo.path(), {"branch", "other"});
  EXPECT_TRUE(checkBranch(repo.path(), "main"));
  EXPECT_TRUE(checkBranch(repo.path(), "other"));  // there, if not checked out
  // The prefix is added to whatever is given, so "refs/heads/main" is looked up as
  // refs/heads/refs/heads/main and fails.
  for (const std::string name : {"mian", "refs/heads/main", "-x", ""}) {
    auto checked = checkBranch(repo.path(), name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message,
              "--branch: " + repo.path() + " has no branch named " + name);
  }
  // A new repository's branch has no commit, and so no ref, yet.
  testing::gitIn(fresh.path(), {"init", "-q", "-b", "trunk"});
  EXPECT_TRUE(checkBranch(fresh.path(), "trunk"));
  // Not the checked-out name, so it falls through to the ref lookup, which finds nothing here.
  EXPECT_FALSE(checkBranch(fresh.path(), "main"));
}

}  // namespace
}  // namespace tovalin

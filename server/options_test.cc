/*
 * Argument lists without a program name go into parseServerArgs, and what comes back is compared
 * field by field or, for refusals, as the full error text. One test covers input that is accepted,
 * along with the defaults; the other is a table of input that must fail.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace tovalin {
namespace {

TEST(ParseServerArgs, TakesEachOptionsValue) {
  // "-odd" begins with a single dash and must still be taken as a value; "--port" after "--repo",
  // in the refusals below, must not.
  auto opts =
      parseServerArgs({"--repo", "/srv/config", "--branch", "-odd", "--listen",
                       "::1", "--port", "0", "--token-file", "t", "--login",
                       "ann", "--tls-cert", "c.pem", "--tls-key", "k.pem"});
  ASSERT_TRUE(opts) << opts.error().message;
  EXPECT_EQ(opts->repo, "/srv/config");
  EXPECT_EQ(opts->branch, "-odd");
  EXPECT_EQ(opts->listen, "::1");
  EXPECT_EQ(opts->port, 0);
  EXPECT_EQ(opts->tokenFile, "t");
  EXPECT_EQ(opts->login, "ann");
  EXPECT_EQ(opts->tlsCert, "c.pem");
  EXPECT_EQ(opts->tlsKey, "k.pem");

  auto defaults = parseServerArgs({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->repo, ".");
  EXPECT_EQ(defaults->listen, "127.0.0.1");
  EXPECT_EQ(defaults->port, kDefaultPort);
  EXPECT_FALSE(defaults->help);
  // "--bogus" alone is an error, so a result here shows that nothing after -h is judged; --version
  // ends the parsing in the same way.
  EXPECT_TRUE(parseServerArgs({"--port", "9", "-h", "--bogus"})->help);
  EXPECT_FALSE(defaults->version);
  EXPECT_TRUE(parseServerArgs({"--port", "9", "--version", "--bogus"})->version);
}

TEST(ParseServerArgs, RefusesWhatItCannotUse) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--repo=x"}, "unknown option \"--repo=x\""},
      {{"--repo"}, "--repo needs a value"},
      {{"--repo", "--port", "8766"}, "--repo needs a value"},
      {{"--login", "--help"}, "--login needs a value"},
      {{"~/config"},
       "unknown option \"~/config\" \u2014 a work tree is given with --repo: "
       "tovalin-server --repo ~/config"},
      {{"--port", "1", "config"},
       "unknown option \"config\" \u2014 a work tree is given with --repo: "
       "tovalin-server --repo config"},
      {{"--port", "65536"}, "--port must be a number from 0 to 65535"},
      {{"--port", "-1"}, "--port must be a number from 0 to 65535"},
      {{"--port", "80x"}, "--port must be a number from 0 to 65535"},
      {{"--port", ""}, "--port must be a number from 0 to 65535"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--repo", ""}, "--repo must name a directory"},
  };
  for (const auto& [args, want] : cases) {
    auto got = parseServerArgs(args);
    // error() may be read only when there is no value, so an accepted case has to end the test
    // here.
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message, want);
  }
}

}  // namespace
}  // namespace tovalin

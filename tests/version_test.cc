// Both programs name their release, as CMakeLists.txt gives it.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace tovalin::testing {
namespace {

// The version in the project() line of CMakeLists.txt.
std::string projectVersion() {
  // Read from the source tree when the test runs, so a build made before the version was changed
  // shows up as a mismatch.
  std::string lists = slurp(std::string(TOVALIN_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  if (!std::regex_search(lists, m, std::regex(R"(project\(tovalin VERSION ([0-9.]+))"))) {
    // Not a possible version, so the test's first check fails.
    return "<none>";
  }
  // The match points into `lists`; the conversion to std::string copies it before `lists` is gone.
  return m[1];
}

TEST(Version, BothProgramsPrintTheProjectVersion) {
  const std::string version = projectVersion();
  ASSERT_EQ(version, TOVALIN_VERSION);
  // Neither a server URL nor a token is set: asking for the version must work without them.
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  // Options may come before the request for the version, and an extra argument after it is no
  // error.
  const std::vector<std::vector<std::string>> tool = {
      {"--version"}, {"version"}, {"--url", "x", "--version"}, {"version", "extra"},
      {"--token", "t", "version"},
  };
  for (const auto& args : tool) {
    auto r = runTool(args, env);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, "tovalin " + version + "\n") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  // The unknown option after --version must not be reported, and the server must exit and not
  // start listening.
  const std::vector<std::vector<std::string>> server = {
      {TOVALIN_SERVER_BIN, "--version"},
      {TOVALIN_SERVER_BIN, "--port", "1", "--version", "--bogus"},
  };
  for (const auto& argv : server) {
    auto r = runProgram(argv, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tovalin-server " + version + "\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace tovalin::testing

// Messages for a base URL that leads nowhere: each says what to check next.
#include <gtest/gtest.h>

#include "harness.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

// Runs `status` and `login` against addresses that give no usable answer and checks the error
// text, so a change of wording in the tool has to be made here too. Two tests loop over pairs of
// base URL and message, handing the base over in TOVALIN_URL; the one between them passes --url,
// to try https on a plain HTTP server. gone_ supplies the address that refuses connections.
class Messages : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const std::string& base) const {
    return {{"HOME", home_.path()}, {"PATH", bin_.path()}, {"TOVALIN_URL", base},
            {"TOVALIN_TOKEN", "tok"}};
  }
  // The address of a server that has gone: nothing listens there now.
  std::string goneURL() const { return gone_.url(); }
  refusedPort gone_;
  tempDir home_, bin_;
};

TEST_F(Messages, SayWhatToCheckWhenTheServiceCannotBeReached) {
  const std::string gone = goneURL();
  const std::string needsScheme = "--url needs http:// or https://";
  // A path in the base is kept and joined with a single slash: gone + "/sub/" asks for
  // /sub/cli/status, and gone alone gets its slash added. The hint names gone without the path in
  // both cases. The last three bases lack a scheme; the "localhost:" of the first must not pass
  // for one.
  const std::pair<std::string, std::string> cases[] = {
      {gone, "GET \"" + gone +
                 "/cli/status\": Couldn't connect to server (is the service running at " +
                 gone + "? set it with --url or TOVALIN_URL)"},
      {gone + "/sub/", "GET \"" + gone +
                           "/sub/cli/status\": Couldn't connect to server (is the service "
                           "running at " +
                           gone + "? set it with --url or TOVALIN_URL)"},
      {"localhost:8765", "GET \"localhost:8765/cli/status\": " + needsScheme},
      {"127.0.0.1", "GET \"127.0.0.1/cli/status\": " + needsScheme},
      {"tovalin.example/x", "GET \"tovalin.example/x/cli/status\": " + needsScheme},
  };
  for (const auto& [base, message] : cases) {
    auto r = runTool({"status"}, env(base));
    EXPECT_EQ(r.status, 1) << base;
    EXPECT_EQ(r.out, "") << base;
    EXPECT_EQ(r.err, "tovalin: " + message + "\n") << base;
  }
}

TEST_F(Messages, HttpsToAPlainService) {
  testServer plain;
  plain.on("/cli/status", answer(200, R"({"login":"ann"})"));
  const std::string hostPort = plain.url().substr(std::string("http://").size());
  auto r = runTool({"--url", "https://" + hostPort, "status"}, env(""));
  EXPECT_EQ(r.status, 1);
  const std::string lead = "tovalin: GET \"https://" + hostPort + "/cli/status\": ";
  EXPECT_TRUE(r.err.starts_with(lead)) << r.err;
  // OpenSSL's phrase for a reply that is not TLS, looked for anywhere in the text because the
  // words around it are the library's.
  EXPECT_NE(r.err.find("wrong version number"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(" (the service at " + hostPort +
                              " may speak plain HTTP: try http://" + hostPort + ")\n"))
      << r.err;
  // The hint holds: the same service answers over plain HTTP.
  r = runTool({"--url", "http://" + hostPort, "status"}, env(""));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("logged in as ann\n")) << r.out;
}

TEST_F(Messages, LoginThatCannotAskSaysSoAndKeepsTheTokenFile) {
  writeFile(home_ / ".config/tovalin/token", "old", 0600);
  const std::string gone = goneURL();
  // A URL that cannot work is refused before anything is asked.
  const std::pair<std::string, std::string> cases[] = {
      {gone, "Paste token: tovalin: could not check the token: GET \"" + gone +
                 "/cli/whoami\": Couldn't connect to server (is the service running at " +
                 gone + "? set it with --url or TOVALIN_URL)\n"},
      {"localhost:1",
       "tovalin: GET \"localhost:1/cli/whoami\": --url needs http:// or https://\n"},
  };
  for (const auto& [base, message] : cases) {
    auto r = runTool({"login"}, env(base), "tok\n");
    EXPECT_EQ(r.status, 1) << base;
    EXPECT_TRUE(r.err.ends_with(message)) << r.err;
    // The refused port fails after the "Opening" line has been printed, while localhost:1 has to
    // fail before it.
    EXPECT_EQ(r.err.find("Opening") == 0, base == gone) << r.err;
    EXPECT_EQ(slurp(home_ / ".config/tovalin/token"), "old");
  }
}

}  // namespace
}  // namespace tovalin::testing

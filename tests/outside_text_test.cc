// Text that comes from the service or a payload, through the real binary:
// control characters reach the terminal escaped, and names that could not
// survive the trip to the service are not captured under another name.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "record.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

// Feeds control characters, a name that is not UTF-8 and an oversized file through the tool, and
// checks what it prints, writes and sends. The answers come from server_, where setting a path
// again replaces the earlier one. The home directory carries state between runs of a test: after
// an apply there, a capture goes through without --force.
class OutsideText : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},
            {"PATH", bin_.path()},
            {"TOVALIN_URL", server_.url()},
            {"TOVALIN_TOKEN", "tok"}};
  }

  tempDir home_;
  tempDir bin_;
  testServer server_;
};

TEST_F(OutsideText, StatusAndErrorsShowControlCharactersEscaped) {
  server_.on("/cli/status",
             answer(200, R"({"login":"\u001b]0;pwned\u0007ann","bound":true,)"
                         R"("repo":"r\u001b[2J","branch":"main\r",)"
                         R"("summary":"a\tb \u009b1m caf\u00e9"})"));
  auto r = runTool({"status"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "logged in as \\x1b]0;pwned\\aann\n"
            "repo    r\\x1b[2J  (public, branch main\\r)\n"
            "holds   a\tb \\u009b1m caf\u00e9\n"
            "service: " + server_.url() + "\n");
  EXPECT_EQ(r.err, "");

  server_.on("/cli/status",
             answer(500, R"({"error":"boom\u001b[1A\nforged\u007f"})"));
  r = runTool({"status"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The newline is spelled out too, so the server's text cannot start a line of its own.
  EXPECT_EQ(r.err, "tovalin: boom\\x1b[1A\\nforged\\x7f\n");
}

TEST_F(OutsideText, DotfileNamesAndTheCommitAreEscaped) {
  const std::string name = "dotfiles/dot-x\x1b[2Jy";
  server_.on("/cli/payload",
             answer(200, makePayload({{name, "repo\n"}}), "application/gzip"));
  auto dry =
      runTool({"apply", "--os", "ubuntu", "--skip-packages", "-n"}, env());
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "   .x\\x1b[2Jy\n");
  auto applied = runTool({"apply", "--os", "ubuntu", "--skip-packages"}, env());
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, "   .x\\x1b[2Jy\n");
  // The file itself keeps its real name.
  EXPECT_EQ(slurp(home_ / ".x\x1b[2Jy"), "repo\n");

  // Makes the file differ from the applied "repo\n"; otherwise capture would have no change to
  // send.
  writeFile(home_ / ".x\x1b[2Jy", "local\n");
  server_.on("/cli/capture",
             answer(200, R"({"os":"ubuntu\u001b[K","count":0,"dotfiles":1,)"
                         R"("sha":"abc\r"})"));
  auto captured =
      runTool({"capture", "--os", "ubuntu", "--skip-packages"}, env());
  EXPECT_EQ(captured.status, 0) << captured.err;
  // The system name is taken from the reply: --os gave plain ubuntu, yet \x1b[K follows it here.
  EXPECT_EQ(captured.out,
            "committed ubuntu\\x1b[K (0 packages, 1 dotfiles) \u2192 abc\\r\n");
  EXPECT_EQ(captured.err, stepLine("dotfiles: 1 changed of 1 tracked"));
}

TEST_F(OutsideText, CaptureNamesWhatItCannotSend) {
  // A lone byte e9 is a letter in Latin-1 but an incomplete sequence in UTF-8.
  server_.on("/cli/payload",
             answer(200,
                    makePayload({{"dotfiles/dot-caf\xe9", "repo\n"},
                                 {"dotfiles/dot-big", "repo\n"},
                                 {"dotfiles/dot-ok", "repo\n"}}),
                    "application/gzip"));
  server_.on("/cli/capture", answer(200, R"({"dotfiles":1})"));
  writeFile(home_ / ".caf\xe9", "local\n");
  writeFile(home_ / ".ok", "local\n");
  // Sparse: 33 MiB long without taking the room on disk.
  writeFile(home_ / ".big", "");
  // 33 << 20 is 34,603,008 bytes, 1 MiB above the limit of 33,554,432.
  ASSERT_EQ(::truncate((home_ / ".big").c_str(), 33 << 20), 0);
  // No apply on record here: only --force sends.
  auto r = runTool({"capture", "--os", "ubuntu", "--skip-packages", "--force"},
                   env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            stepLine("dotfiles: \"dot-big\" is larger than 32 MiB \u2014 not "
                     "captured") +
                stepLine("dotfiles: \"dot-caf\\xe9\" is not valid UTF-8 "
                         "\u2014 not captured") +
                stepLine("dotfiles: 1 changed of 3 tracked") +
                stepLine("sending anyway: 1 dotfile(s) differ from the repo, "
                         "and this machine has no apply on record:"));
  auto reqs = server_.requests();
  // The payload is fetched first and the capture sent second; the assertion ends the test before
  // reqs[1] could be read out of range.
  ASSERT_EQ(reqs.size(), 2u);
  // base holds the digest of the repo's content, not of the local file, and the two refused files
  // are in neither map. The body is compared as text, so key order and spacing count.
  EXPECT_EQ(reqs[1].body,
            R"({"base":{"dot-ok":")" + hexDigest(contentDigest("repo\n")) +
                R"("},"dotfiles":{"dot-ok":"bG9jYWwK"},"merge":false,)"
                R"("os":"ubuntu","packages":null})");
}

}  // namespace
}  // namespace tovalin::testing

// Payloads that must never count as a success, through the real binary: cut
// in transit, too large, or crafted. apply places nothing and runs no
// installer, and capture sends nothing, before the error.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// Announces `whole.size()` bytes, sends the first `sent` and closes.
testServer::handler cutAnswer(std::string whole, size_t sent) {
  return [whole, sent](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        whole.size(), "application/octet-stream",
        [whole, sent](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < sent) sink.write(whole.data() + offset, sent - offset);
          return false;
        });
  };
}

// What every payload here starts with: a package, so an installer would run,
// and a changed dotfile, so apply would place it and capture would send it.
std::string head() {
  return tarEntry("packages.txt", "git\n") +
         tarEntry("dotfiles/dot-a", "repo\n");
}

class PayloadRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    writeScript(bin_.path(), "sudo", "echo \"sudo $*\" >> '" + log_ + "'\n");
    writeScript(bin_.path(), "apt-mark", "exit 0\n");
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},
            {"PATH", bin_.path()},
            {"TOVALIN_URL", server_.url()},
            {"TOVALIN_TOKEN", "tok"}};
  }

  // Runs apply and, with `capture`, capture against `serve`, and checks that
  // each ends with `error` and changes nothing.
  void check(const std::string& name, const testServer::handler& serve,
             const std::string& error, bool capture = true) {
    server_.on("/cli/payload", serve);
    server_.on("/cli/capture", answer(200, "{}"));
    writeFile(home_ / ".a", "local\n");
    auto applied = runTool({"apply", "--os", "ubuntu"}, env());
    EXPECT_EQ(applied.status, 1) << name;
    EXPECT_EQ(applied.out, "") << name;
    EXPECT_EQ(applied.err,
              stepLine("detected ubuntu") + "tovalin: " + error + "\n")
        << name;
    EXPECT_EQ(slurp(log_), "<missing>") << name;
    EXPECT_EQ(slurp(home_ / ".a"), "local\n") << name;
    EXPECT_EQ(slurp(home_ / ".a.tovalin.bak"), "<missing>") << name;
    if (capture) {
      auto captured =
          runTool({"capture", "--skip-packages", "--os", "ubuntu"}, env());
      EXPECT_EQ(captured.status, 1) << name;
      EXPECT_EQ(captured.out, "") << name;
      EXPECT_EQ(captured.err, "tovalin: " + error + "\n") << name;
    }
    for (const auto& r : server_.requests()) {
      EXPECT_EQ(r.path, "/cli/payload") << name;
    }
  }

  tempDir home_;
  tempDir bin_;
  tempDir logDir_;
  std::string log_ = logDir_ / "log";
  testServer server_;
};

TEST_F(PayloadRefusal, CutOrOversizedDownloads) {
  // The first member alone reads as a whole archive.
  std::string first = gz(head());
  std::string payload = first + gz(tarEntry("dotfiles/dot-b", "b\n") + kTarEnd);
  check("cut at a member boundary", cutAnswer(payload, first.size()),
        fmt::format("payload download cut short after {} bytes", first.size()));
  check("cut inside a member", cutAnswer(payload, first.size() + 9),
        fmt::format("payload download cut short after {} bytes",
                    first.size() + 9));
  // A sound payload, stored rather than compressed, just over the cap.
  std::string big(22 * kMiB, 'x');
  std::string over = gz(head() + tarEntry("dotfiles/b1", big) +
                            tarEntry("dotfiles/b2", big) +
                            tarEntry("dotfiles/b3", big) + kTarEnd,
                        Z_NO_COMPRESSION);
  ASSERT_GT(over.size(), 64 * kMiB);
  check("over 64 MiB", answer(200, over, "application/octet-stream"),
        "payload larger than 64 MiB");
}

TEST_F(PayloadRefusal, CraftedArchives) {
  std::string nul("dotfiles/dot-.\0/secret", 22);
  std::string named =
      head() + tarEntry("x", paxRecord("path", nul), 'x') +
      tarEntry("ignored", "secret\n") + kTarEnd;
  check("a NUL byte in a name", answer(200, gz(named), "application/gzip"),
        R"(damaged tar archive: the name "dotfiles/dot-.\x00/secret" in the )"
        R"(header at byte 2048 holds a NUL byte)");

  std::string block = bytePattern(kMiB);
  std::string large = gzRepeated({{head()},
                                  {tarHeader("dotfiles/dot-big", '0', 33 * kMiB)},
                                  {block, 33},
                                  {kTarEnd}});
  check("a 33 MiB file", answer(200, large, "application/gzip"),
        R"(payload file "dotfiles/dot-big" is larger than 32 MiB)");

  // 2 GiB of a link's contents, skipped, then the end of the archive and
  // 3 GiB more in its gzip member: both count towards the bound.
  std::string bomb = gzRepeated({{head()},
                                 {tarHeader("dotfiles/link", '2', 2048 * kMiB)},
                                 {block, 2048},
                                 {kTarEnd},
                                 {block, 3072}});
  ASSERT_LT(bomb.size(), 32 * kMiB);
  check("a stream past the bound", answer(200, bomb, "application/gzip"),
        "payload too large: it decompresses to more than 4 GiB",
        /*capture=*/false);
}

TEST_F(PayloadRefusal, PackageNamesThatAnInstallerWouldMisread) {
  // An option, and a local package file (its scripts would run as root)
  // that a capture could have put in the home directory first.
  const std::pair<const char*, const char*> lists[] = {
      {"git\n-oDPkg::Pre-Invoke::=touch /tmp/x\n",
       "packages.txt line 2: package name \"-oDPkg::Pre-Invoke::=touch "
       "/tmp/x\" begins with \"-\", which an installer would take for an "
       "option"},
      {"# tools\n./.cache/evil.deb\ncurl\n",
       "packages.txt line 2: package name \"./.cache/evil.deb\" begins with "
       "\".\", which an installer would take for a path"},
      {"curl\ncache/evil.deb\n",
       "packages.txt line 2: package name \"cache/evil.deb\" holds \"/\", "
       "which an installer would take for a path"},
  };
  writeFile(home_ / ".a", "local\n");
  for (const auto& [list, message] : lists) {
    server_.on("/cli/payload",
               answer(200,
                      makePayload({{"packages.txt", list},
                                   {"dotfiles/dot-a", "repo\n"}}),
                      "application/gzip"));
    for (std::string dry : {"", "-n"}) {
      std::vector<std::string> args = {"apply", "--os", "ubuntu"};
      if (!dry.empty()) args.push_back(dry);
      auto r = runTool(args, env());
      EXPECT_EQ(r.status, 1) << dry << list;
      EXPECT_EQ(r.out, "") << dry << list;
      EXPECT_EQ(r.err, stepLine("detected ubuntu") + "tovalin: " + message +
                           "\n")
          << dry << list;
    }
  }
  EXPECT_EQ(slurp(log_), "<missing>");
  EXPECT_EQ(slurp(home_ / ".a"), "local\n");
}

}  // namespace
}  // namespace tovalin::testing

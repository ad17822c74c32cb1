// Dry runs and commands that only read, on the real tovalin-server: they
// leave no trace in a home without a state directory, and none of them (nor
// a real run) makes a home that does not exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "harness.h"
#include "server_harness.h"

namespace tovalin::testing {
namespace {

namespace fs = std::filesystem;

class ReadOnlyState : public servedRepoTest {
 protected:
  runResult tool(const std::string& home, std::vector<std::string> args) {
    return runTool(args, {{"HOME", home},
                          {"PATH", bin_.path() + ":/usr/bin:/bin"},
                          {"NO_PROXY", "127.0.0.1"},
                          {"LC_ALL", "C.UTF-8"},
                          {"TOVALIN_URL", server_->url()},
                          {"TOVALIN_TOKEN", token()}});
  }

  tempDir parent_;
};

const std::vector<std::vector<std::string>> kReadOnly = {
    {"add", "--os", "ubuntu", "-n", "~/.inputrc"},
    {"capture", "--os", "ubuntu", "--skip-packages", "-n"},
    {"diff", "--os", "ubuntu", "--skip-packages"},
    {"restore", "-n"},
    {"restore"},  // with nothing to restore
    {"restore", "--list"},
};

TEST_F(ReadOnlyState, ADryRunLeavesNoStateDirectoryBehind) {
  const std::string home = parent_ / "home";
  fs::create_directories(home);
  writeFile(home + "/.inputrc", "set bell-style none\n");
  for (auto args : kReadOnly) {
    if (args[0] == "add") args.back() = home + "/.inputrc";
    auto r = tool(home, args);
    EXPECT_NE(r.status, 2) << args[0] << "\n" << r.err;
    EXPECT_FALSE(fs::exists(home + "/.local")) << args[0] << " " << args.back()
                                               << "\n" << r.err;
    fs::remove_all(home + "/.local");
  }
}

TEST_F(ReadOnlyState, AMissingHomeIsNeverMade) {
  const std::string home = parent_ / "gone";
  for (auto args : kReadOnly) {
    auto r = tool(home, args);
    EXPECT_FALSE(fs::exists(home)) << args[0] << " " << args.back() << "\n"
                                   << r.err;
    fs::remove_all(home);
  }
  // A real run that needs the state directory says why it cannot make it.
  auto r = tool(home, {"apply", "--os", "ubuntu", "--skip-packages",
                       "--skip-setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(home));
  EXPECT_NE(r.err.find("tovalin: home directory " + home + " does not exist"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tovalin::testing

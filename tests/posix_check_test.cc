// The check that keeps Linux-only calls inside Linux branches: it finds them
// in a fixture that has them, and none in the sources of the tool and the
// service.
#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin::testing {
namespace {

const std::string kCheck = std::string(TOVALIN_SOURCE_DIR) + "/scripts/check-posix";

runResult check(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {kCheck};
  argv.insert(argv.end(), files.begin(), files.end());
  return runProgram(argv, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}},
                    "", TOVALIN_SOURCE_DIR);
}

bool unifdefMissing(const runResult& r) {
  return r.status == 2 && r.err.find("unifdef not found") != std::string::npos;
}

TEST(PosixCheck, NamesEachLinuxOnlyCallOutsideALinuxBranch) {
  auto r = check({"tests/posix_check/linux_only.cc"});
  if (unifdefMissing(r)) GTEST_SKIP() << "unifdef is not installed";
  EXPECT_EQ(r.status, 1) << r.err;
  // Not the names in comments, in a Linux or glibc branch or under a test of
  // the flag macro itself.
  EXPECT_EQ(r.out,
            "tests/posix_check/linux_only.cc:12: pipe2\n"
            "tests/posix_check/linux_only.cc:26: /proc/self\n"
            "tests/posix_check/linux_only.cc:27: st_mtim\n"
            "tests/posix_check/linux_only.cc:37: st_ctim\n");
  EXPECT_EQ(r.err, "check-posix: 4 Linux-only names outside a Linux branch\n");
}

TEST(PosixCheck, SourcesNameNoneOutsideALinuxBranch) {
  auto r = check({});
  if (unifdefMissing(r)) GTEST_SKIP() << "unifdef is not installed";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tovalin::testing

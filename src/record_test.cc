#include "record.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "harness.h"

namespace tovalin {
namespace {

using testing::slurp;
using testing::stepLine;
using testing::writeFile;

const std::string kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ContentDigest, IsSHA256InHex) {
  EXPECT_EQ(contentDigest(""), kEmpty);
  EXPECT_EQ(contentDigest("abc"), kAbc);
}

TEST(ApplyRecord, EncodesAndParsesBack) {
  applyRecord r;
  r.set("http://127.0.0.1:8765", "ubuntu",
        {{"dot-bashrc", {kAbc}}, {"dot-config/x", {kEmpty, kAbc}}});
  r.set("http://127.0.0.1:8765", "macos", {});
  r.set("https://tovalin.dev", "omarchy", {{"dot-vimrc", {kEmpty}}});
  r.set("s\"\\", "x\ty", {{"dot-a \"b\" \\c\n<&>\u2028\x01", {kAbc}}});
  auto back = applyRecord::parse(r.encode());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
  EXPECT_TRUE(back->has("http://127.0.0.1:8765", "macos"));
  EXPECT_FALSE(back->has("http://127.0.0.1:8765", "omarchy"));
  EXPECT_EQ(back->find("https://tovalin.dev", "omarchy").at("dot-vimrc"),
            std::vector<std::string>{kEmpty});
  EXPECT_TRUE(back->find("https://elsewhere", "omarchy").empty());
}

TEST(ApplyRecord, LeavesOutNamesThatAreNotUTF8) {
  applyRecord r;
  r.set("s", "ubuntu", {{"dot-\xff", {kAbc}}, {"dot-ok", {kAbc}}});
  auto back = applyRecord::parse(r.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("s", "ubuntu"),
            (placedFiles{{"dot-ok", {kAbc}}}));
}

TEST(ApplyRecord, RefusesWhatIsNotARecord) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "not valid JSON"},
      {"{\"format\":1,\"placed\":{}", "not valid JSON"},
      {"[]", "not a JSON object"},
      {"{\"placed\":{}}", "unknown format"},
      {"{\"format\":2,\"placed\":{}}", "unknown format"},
      {"{\"format\":1}", "no \"placed\" object"},
      {"{\"format\":1,\"placed\":{\"s\":[]}}",
       "a service's entry is not an object"},
      {"{\"format\":1,\"placed\":{\"s\":{\"ubuntu\":1}}}",
       "a target system's entry is not an object"},
      {"{\"format\":1,\"placed\":{\"s\":{\"ubuntu\":{\"x\":[]}}}}",
       "a dotfile's entry is not a list of digests"},
      {"{\"format\":1,\"placed\":{\"s\":{\"ubuntu\":{\"x\":[\"ABC\"]}}}}",
       "a dotfile's entry is not a list of digests"},
      {"{\"format\":1,\"placed\":{\"s\":{\"ubuntu\":{\"x\":\"" + kAbc + "\"}}}}",
       "a dotfile's entry is not a list of digests"},
  };
  for (const auto& [text, message] : cases) {
    auto got = applyRecord::parse(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, message) << text;
  }
}

class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
  std::string file() const { return state_ / "tovalin/applied.json"; }
  testing::tempDir state_;
};

TEST_F(RecordFile, SavesWholeAndLoadsBack) {
  EXPECT_EQ(recordPath(), file());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(loadRecord(), applyRecord{});
  applyRecord r;
  r.set("s", "ubuntu", {{"dot-bashrc", {kAbc}}});
  ASSERT_TRUE(saveRecord(r));
  EXPECT_EQ(testing::modeOf(file()), 0600);
  EXPECT_EQ(loadRecord(), r);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RecordFile, ADamagedRecordIsReportedAndAbsent) {
  writeFile(file(), "{\"format\":1,\"placed\":", 0600);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(loadRecord(), applyRecord{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            stepLine("apply record unreadable: " + file() +
                     ": not valid JSON \u2014 treated as absent"));
  // Saving over it gives a good one again.
  ASSERT_TRUE(saveRecord(applyRecord{}));
  EXPECT_EQ(slurp(file()), "{\"format\":1,\"placed\":{}}\n");
}

TEST_F(RecordFile, AnApplyWritesAheadAndSettlesWhatItPlaced) {
  applyRecord old;
  old.set("s", "ubuntu", {{"dot-a", {kEmpty}}, {"dot-gone", {kEmpty}}});
  ASSERT_TRUE(saveRecord(old));
  ::testing::internal::CaptureStderr();
  {
    applyLog log("s", "ubuntu");
    EXPECT_TRUE(log.known());
    EXPECT_EQ(log.dropped({"dot-a", "dot-b"}),
              std::vector<std::string>{"dot-gone"});
    EXPECT_EQ(log.judge("dot-a", ""), applyLog::standing::applied);
    EXPECT_EQ(log.judge("dot-a", "x"), applyLog::standing::changed);
    EXPECT_EQ(log.judge("dot-b", "x"), applyLog::standing::none);
    ASSERT_TRUE(log.begin({{"dot-a", "abc"}, {"dot-b", "abc"}}, {"dot-gone"}));
    // What a run killed now leaves: every content that may be in place.
    auto ahead = applyRecord::parse(slurp(file()));
    ASSERT_TRUE(ahead);
    EXPECT_EQ(ahead->find("s", "ubuntu"),
              (placedFiles{{"dot-a", {kEmpty, kAbc}}, {"dot-b", {kAbc}}}));
    log.placed("dot-a");
    // dot-b is never placed: the run stops before it.
  }
  auto settled = applyRecord::parse(slurp(file()));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->find("s", "ubuntu"), (placedFiles{{"dot-a", {kAbc}}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tovalin

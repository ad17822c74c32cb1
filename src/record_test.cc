#include "record.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <tuple>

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

TEST(ApplyRecord, KeepsStampsAndDropsThoseWhoseDigestsChange) {
  applyRecord r;
  r.set("s", "ubuntu",
        {{"dot-a", {kAbc}}, {"dot-b", {kAbc}}, {"dot-c", {kEmpty}}});
  const fileStamp far{UINT64_MAX, INT64_MIN, 999999999, UINT64_MAX, 0};
  const fileStamp near{3, 1700000000, 5, 42, 2049};
  r.setStamps("s", "ubuntu",
              {{"dot-a", far}, {"dot-b", near}, {"dot-c", near}});
  auto back = applyRecord::parse(r.encode());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->stamps("s", "ubuntu").at("dot-a"), far);
  EXPECT_TRUE(back->stamps("s", "macos").empty());
  // A stamp vouches for the one digest it was taken with: a second digest
  // (an apply under way), another one (a capture sent this machine's) or the
  // entry's going ends it.
  r.set("s", "ubuntu", {{"dot-a", {kAbc, kEmpty}}, {"dot-b", {kAbc}}});
  EXPECT_EQ(r.stamps("s", "ubuntu"), (fileStamps{{"dot-b", near}}));
  r.set("s", "ubuntu", {{"dot-b", {kEmpty}}});
  EXPECT_TRUE(r.stamps("s", "ubuntu").empty());
  EXPECT_EQ(applyRecord::parse(r.encode())->stamps("s", "ubuntu"),
            fileStamps{});
}

TEST(ApplyRecord, ChangingSomeEntriesDropsOnlyTheirStamps) {
  const fileStamp st{1, 2, 3, 4, 5};
  applyRecord r;
  r.set("s", "arch",
        {{"a", {kAbc}}, {"b", {kAbc}}, {"c", {kAbc}}, {"d", {kAbc}},
         {"e", {kAbc}}, {"f", {kAbc}}, {"g", {kAbc}}});
  r.setStamps("s", "arch", {{"a", st}, {"c", st}, {"d", st}, {"f", st},
                            {"g", st}, {"h", st}});
  // Entries before, between and after the stamped ones come and go; only
  // the stamps of entries whose digests stay single and the same are kept.
  r.set("s", "arch",
        {{"0", {kAbc}}, {"a", {kAbc}}, {"b", {kEmpty}}, {"c", {kEmpty}},
         {"cc", {kAbc}}, {"d", {kAbc}}, {"f", {kAbc, kEmpty}}, {"g", {kAbc}},
         {"h", {kAbc}}});
  EXPECT_EQ(r.stamps("s", "arch"),
            (fileStamps{{"a", st}, {"d", st}, {"g", st}}));

  r.put("s", "arch", "a", {kAbc});    // the same: kept
  r.put("s", "arch", "d", {kEmpty});  // another: gone
  r.put("s", "arch", "z", {kEmpty});  // a new entry
  EXPECT_EQ(r.stamps("s", "arch"), (fileStamps{{"a", st}, {"g", st}}));
  EXPECT_EQ(r.find("s", "arch").at("d"), std::vector<std::string>{kEmpty});
  EXPECT_EQ(r.find("s", "arch").at("z"), std::vector<std::string>{kEmpty});
  EXPECT_EQ(r.find("s", "arch").size(), 10u);
}

TEST(ApplyRecord, TrustsAStampOnlyOnceItsStepIsOver) {
  using std::chrono::milliseconds;
  moment now;
  now.steady = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  now.wall = {1700000000, 500000000};
  // The file's time (seconds, nanoseconds), how long ago the stat returned,
  // and whether its stamp can be trusted: once two of the file system's
  // steps have passed since the stat, or once the file's time is that far
  // behind the wall clock and at least 100 ms.
  const std::tuple<std::int64_t, std::int64_t, int, bool> cases[] = {
      {1700000000, 483456789, 20, true},   // a fine clock: 20 ms since
      {1700000000, 483456789, 19, false},  //   not yet
      {1700000000, 400000001, 19, false},  //   99.999999 ms behind the wall
      {1700000000, 399999999, 0, true},    //   100 ms behind it
      {1700000000, 490000000, 20, true},   // 10 ms steps: two of them since
      {1700000000, 490000000, 19, false},
      {1700000000, 400000000, 199, false},  // 100 ms steps
      {1700000000, 400000000, 200, true},
      {1700000000, 300000000, 0, true},  //   two of them behind the wall
      {1699999999, 0, 1999, false},      // whole seconds
      {1699999999, 0, 2000, true},
      {1699999998, 0, 0, true},
      {1700000001, 1, 19, false},  // ahead of the wall clock (a clock set back)
      {1700000001, 1, 20, true},   //   the time since the stat still counts
  };
  for (const auto& [sec, nsec, since, trusted] : cases) {
    fileStamp s{1, sec, nsec, 1, 1};
    EXPECT_EQ(stampTrusted(s, now.steady - milliseconds(since), now), trusted)
        << sec << "." << nsec << ", " << since << " ms since the stat";
  }
  now.wall = {1700000000, 50000000};  // a margin across a whole second
  EXPECT_TRUE(stampTrusted({1, 1699999999, 949999999, 1, 1}, now.steady, now));
  EXPECT_FALSE(stampTrusted({1, 1699999999, 950000001, 1, 1}, now.steady, now));
}

TEST(ApplyRecord, LeavesOutNamesThatAreNotUTF8) {
  applyRecord r;
  r.set("s", "ubuntu", {{"dot-\xff", {kAbc}}, {"dot-ok", {kAbc}}});
  auto back = applyRecord::parse(r.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("s", "ubuntu"),
            (placedFiles{{"dot-ok", {kAbc}}}));
}

// A record whose one stamp holds `numbers`.
std::string withStamp(const std::string& numbers) {
  return "{\"format\":1,\"placed\":{},\"stamps\":{\"s\":{\"u\":{\"x\":[" +
         numbers + "]}}}}";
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
      {"{\"format\":1,\"placed\":{},\"stamps\":[]}",
       "\"stamps\" is not an object"},
      {"{\"format\":1,\"placed\":{},\"stamps\":{\"s\":1}}",
       "a service's stamps are not an object"},
      {"{\"format\":1,\"placed\":{},\"stamps\":{\"s\":{\"u\":[]}}}",
       "a target system's stamps are not an object"},
      {withStamp("1,2,3,4"),
       "a dotfile's stamp is not one"},
      {withStamp("1,2,-3,4,5"),
       "a dotfile's stamp is not one"},
      {withStamp("1,2,1000000000,4,5"),
       "a dotfile's stamp is not one"},
      {withStamp("1,9223372036854775808,3,4,5"),
       "a dotfile's stamp is not one"},
      {withStamp("1.5,2,3,4,5"),
       "a dotfile's stamp is not one"},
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
    const fileStamp stamp{3, 1600000000, 7, 12, 34};
    log.placed("dot-a", &stamp);
    // dot-b is never placed: the run stops before it.
  }
  auto settled = applyRecord::parse(slurp(file()));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->find("s", "ubuntu"), (placedFiles{{"dot-a", {kAbc}}}));
  EXPECT_EQ(settled->stamps("s", "ubuntu"),
            (fileStamps{{"dot-a", {3, 1600000000, 7, 12, 34}}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RecordFile, AnApplyKeepsOnlyTheStampsItCanVouchFor) {
  const fileStamp kept{3, 1600000000, 1, 1, 1};
  applyRecord old;
  old.set("s", "ubuntu", {{"dot-kept", {kAbc}}, {"dot-new", {kEmpty}}});
  old.setStamps("s", "ubuntu",
                {{"dot-kept", kept}, {"dot-new", {0, 1600000000, 1, 2, 1}}});
  ASSERT_TRUE(saveRecord(old));
  ::testing::internal::CaptureStderr();
  {
    applyLog log("s", "ubuntu");
    ASSERT_TRUE(log.begin(
        {{"dot-kept", "abc"}, {"dot-new", "abc"}, {"dot-fresh", "abc"}}, {}));
    // dot-new may hold either content now: its stamp is gone already.
    auto ahead = applyRecord::parse(slurp(file()));
    ASSERT_TRUE(ahead);
    EXPECT_EQ(ahead->stamps("s", "ubuntu"), (fileStamps{{"dot-kept", kept}}));
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Not yet older than a tick of the clock: an edit may still follow
    // unseen.
    const fileStamp recent{3, now.tv_sec + 60, 1, 3, 1};
    log.placed("dot-new", &recent);
    log.placed("dot-fresh");
    // dot-kept is never placed: it stays as the last apply left it.
  }
  auto settled = applyRecord::parse(slurp(file()));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->find("s", "ubuntu"),
            (placedFiles{{"dot-fresh", {kAbc}},
                         {"dot-kept", {kAbc}},
                         {"dot-new", {kAbc}}}));
  EXPECT_EQ(settled->stamps("s", "ubuntu"), (fileStamps{{"dot-kept", kept}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tovalin

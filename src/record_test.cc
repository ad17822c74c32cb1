#include "record.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <tuple>

#include "harness.h"
#include "legacy_record.h"
#include "store.h"

namespace tovalin {
namespace {

using testing::slurp;
using testing::stepLine;
using testing::writeFile;

const std::string kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string hex(const digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

const digest dEmpty = contentDigest("");
const digest dAbc = contentDigest("abc");
const digest dX = contentDigest("x");

TEST(ContentDigest, IsSHA256) {
  EXPECT_EQ(hex(contentDigest("")), kEmpty);
  EXPECT_EQ(hex(contentDigest("abc")), kAbc);
}

TEST(StampTrusted, OnlyOnceItsStepIsOver) {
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

// A record whose one stamp holds `numbers`.
std::string withStamp(const std::string& numbers) {
  return "{\"format\":1,\"placed\":{},\"stamps\":{\"s\":{\"u\":{\"x\":[" +
         numbers + "]}}}}";
}

TEST(LegacyRecord, RefusesWhatIsNotARecord) {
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
      {"{\"format\":1,\"placed\":{\"s\":{\"ubuntu\":{\"x\":\"" + kAbc +
           "\"}}}}",
       "a dotfile's entry is not a list of digests"},
      {"{\"format\":1,\"placed\":{},\"stamps\":[]}",
       "\"stamps\" is not an object"},
      {"{\"format\":1,\"placed\":{},\"stamps\":{\"s\":1}}",
       "a service's stamps are not an object"},
      {"{\"format\":1,\"placed\":{},\"stamps\":{\"s\":{\"u\":[]}}}",
       "a target system's stamps are not an object"},
      {withStamp("1,2,3,4"), "a dotfile's stamp is not one"},
      {withStamp("1,2,-3,4,5"), "a dotfile's stamp is not one"},
      {withStamp("1,2,1000000000,4,5"), "a dotfile's stamp is not one"},
      {withStamp("1,9223372036854775808,3,4,5"),
       "a dotfile's stamp is not one"},
      {withStamp("1.5,2,3,4,5"), "a dotfile's stamp is not one"},
  };
  for (const auto& [text, message] : cases) {
    auto got = parseLegacyRecord(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, message) << text;
  }
}

// An apply's log on a store in a temp state directory.
class ApplyLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
    auto opened = stateStore::open(true);
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }
  void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

  std::unordered_map<std::string, recordEntry> entries() {
    auto all = store_.entries("s", "ubuntu");
    EXPECT_TRUE(all);
    return all ? *all : std::unordered_map<std::string, recordEntry>{};
  }
  void put(const std::vector<stateStore::entryChange>& rows) {
    ASSERT_TRUE(store_.writeEntries("s", "ubuntu", rows));
  }
  // The database's size on disk with its log: whether anything was
  // written.
  std::string onDisk() const {
    std::string db = state_ / "tovalin/state.db";
    return slurp(db) + "|" + slurp(db + "-wal");
  }

  testing::tempDir state_;
  stateStore store_;
};

TEST_F(ApplyLog, WritesAheadAndSettlesWhatItPlaced) {
  put({{"dot-a", recordEntry{dEmpty, {}, std::nullopt}},
       {"dot-gone", recordEntry{dEmpty, {}, std::nullopt}}});
  ::testing::internal::CaptureStderr();
  {
    applyLog log(store_, "s", "ubuntu");
    ASSERT_TRUE(log.load());
    EXPECT_TRUE(log.known());
    EXPECT_EQ(log.dropped({"dot-a", "dot-b"}),
              std::vector<std::string>{"dot-gone"});
    EXPECT_EQ(log.judge("dot-a", ""), applyLog::standing::applied);
    EXPECT_EQ(log.judge("dot-a", "x"), applyLog::standing::changed);
    EXPECT_EQ(log.judge("dot-b", "x"), applyLog::standing::none);
    ASSERT_TRUE(log.begin({{"dot-a", "abc"}, {"dot-b", "abc"}}, {"dot-gone"}));
    // What a run killed now leaves: every content that may be in place,
    // the new ones written ahead.
    auto ahead = entries();
    EXPECT_EQ(ahead.size(), 2u);
    EXPECT_EQ(ahead["dot-a"], (recordEntry{dEmpty, {dAbc}, std::nullopt}));
    EXPECT_EQ(ahead["dot-b"],
              (recordEntry{std::nullopt, {dAbc}, std::nullopt}));
    const fileStamp stamp{3, 1600000000, 7, 12, 34};
    log.placed("dot-a", &stamp);
    // dot-b is never placed: the run stops before it.
  }
  auto settled = entries();
  EXPECT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled["dot-a"],
            (recordEntry{dAbc, {}, fileStamp{3, 1600000000, 7, 12, 34}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ApplyLog, KeepsOnlyTheStampsItCanVouchFor) {
  const fileStamp kept{3, 1600000000, 1, 1, 1};
  put({{"dot-kept", recordEntry{dAbc, {}, kept}},
       {"dot-new",
        recordEntry{dEmpty, {}, fileStamp{0, 1600000000, 1, 2, 1}}}});
  {
    applyLog log(store_, "s", "ubuntu");
    ASSERT_TRUE(log.load());
    ASSERT_TRUE(log.begin(
        {{"dot-kept", "abc"}, {"dot-new", "abc"}, {"dot-fresh", "abc"}}, {}));
    // dot-new may hold either content now: its stamp is gone already.
    auto ahead = entries();
    EXPECT_EQ(ahead["dot-kept"], (recordEntry{dAbc, {}, kept}));
    EXPECT_EQ(ahead["dot-new"], (recordEntry{dEmpty, {dAbc}, std::nullopt}));
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Not yet older than a tick of the clock: an edit may still follow
    // unseen.
    const fileStamp recent{3, now.tv_sec + 60, 1, 3, 1};
    log.placed("dot-new", &recent);
    log.placed("dot-fresh");
    // dot-kept is never placed: it stays as the last apply left it.
  }
  auto settled = entries();
  EXPECT_EQ(settled.size(), 3u);
  EXPECT_EQ(settled["dot-fresh"], (recordEntry{dAbc, {}, std::nullopt}));
  EXPECT_EQ(settled["dot-kept"], (recordEntry{dAbc, {}, kept}));
  EXPECT_EQ(settled["dot-new"], (recordEntry{dAbc, {}, std::nullopt}));
}

// What an apply only wrote ahead vouches for nothing until the file is seen
// holding it: a destination that held the user's file, or nothing, is not
// the tool's because a stopped run meant to place something there.
TEST_F(ApplyLog, WhatWasOnlyWrittenAheadVouchesForNothingUnseen) {
  // What a run killed after its write-ahead leaves.
  put({{"dot-old", recordEntry{dEmpty, {dAbc}, std::nullopt}},
       {"dot-new", recordEntry{std::nullopt, {dAbc}, std::nullopt}}});
  applyLog next(store_, "s", "ubuntu");
  ASSERT_TRUE(next.load());
  const std::tuple<std::string, std::string, applyLog::standing> cases[] = {
      {"dot-new", "the user's own", applyLog::standing::none},
      {"dot-new", "abc", applyLog::standing::applied},  // placed after all
      {"dot-old", "", applyLog::standing::applied},     // as the one before
      {"dot-old", "abc", applyLog::standing::applied},
      {"dot-old", "edited", applyLog::standing::changed},
  };
  for (const auto& [rel, current, want] : cases)
    EXPECT_EQ(next.judge(rel, current), want) << rel << " holding " << current;
}

TEST_F(ApplyLog, AnApplyThatChangesNothingWritesNothing) {
  const fileStamp old{3, 1600000000, 1, 1, 1};
  put({{"dot-a", recordEntry{dAbc, {}, old}}});
  {
    applyLog log(store_, "s", "ubuntu");
    ASSERT_TRUE(log.load());
    ASSERT_TRUE(log.begin({{"dot-a", "abc"}}, {}));
    log.placed("dot-a", &old);
  }
  std::string before = onDisk();
  {
    applyLog log(store_, "s", "ubuntu");
    ASSERT_TRUE(log.load());
    ASSERT_TRUE(log.begin({{"dot-a", "abc"}}, {}));
    log.placed("dot-a", &old);
    ASSERT_TRUE(log.finish());
  }
  EXPECT_EQ(onDisk(), before);
  EXPECT_EQ(entries()["dot-a"], (recordEntry{dAbc, {}, old}));
}

// Thousands of files placed in an apply's last moments: a short wait
// vouches for them all, where the file system's step is short enough.
TEST_F(ApplyLog, WaitsBrieflyToVouchForManyFreshStamps) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Times ahead of the wall clock, so that only the wait can vouch.
  const std::tuple<const char*, std::int64_t, size_t, bool> cases[] = {
      {"fine steps", 123456789, applyLog::kStampsWorthAWait, true},
      {"too few to wait for", 123456789, applyLog::kStampsWorthAWait - 1,
       false},
      {"whole seconds: a wait of two", 0, applyLog::kStampsWorthAWait, false},
  };
  for (const auto& [what, nsec, count, vouched] : cases) {
    std::vector<std::pair<std::string, std::string_view>> files;
    for (size_t i = 0; i < count; ++i)
      files.emplace_back("dot-" + std::to_string(i), "abc");
    {
      applyLog log(store_, "s", "ubuntu");
      ASSERT_TRUE(log.load());
      ASSERT_TRUE(log.begin(files, {}));
      for (size_t i = 0; i < count; ++i) {
        const fileStamp fresh{3, now.tv_sec + 60, nsec, i + 1, 1};
        log.placed(files[i].first, &fresh);
      }
      ASSERT_TRUE(log.finish());
    }
    auto settled = entries();
    size_t stamped = 0;
    for (const auto& [rel, data] : files) stamped += settled[rel].stamp ? 1 : 0;
    EXPECT_EQ(stamped, vouched ? count : 0) << what;
    // The next case starts from no record.
    std::vector<stateStore::entryChange> gone;
    for (const auto& [rel, data] : files) gone.emplace_back(rel, std::nullopt);
    put(gone);
  }
}

}  // namespace
}  // namespace tovalin

#include "snapshot.h"

#include <gtest/gtest.h>

#include "record.h"

namespace tovalin {
namespace {

std::string sample() {
  snapshotWriter w;
  w.add("dot-bashrc", 0644, 5, contentDigest("hello"));
  w.add("dot-config/x y", 0755, 0, contentDigest(""));
  w.add("dot-bashrc", 0600, 3, contentDigest("bye"));  // duplicates stay
  w.setPackages("git\nvim\n");
  return w.finish();
}

TEST(PayloadSnapshot, GivesBackWhatWasWrittenInOrder) {
  auto s = payloadSnapshot::decode(sample());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ(s->packages(), "git\nvim\n");
  const struct {
    std::string_view rel;
    std::string_view data;
    std::uint32_t mode;
  } want[] = {{"dot-bashrc", "hello", 0644},
              {"dot-config/x y", "", 0755},
              {"dot-bashrc", "bye", 0600}};
  for (size_t i = 0; i < 3; ++i) {
    auto e = s->at(i);
    EXPECT_EQ(e.rel, want[i].rel);
    EXPECT_EQ(*e.content, contentDigest(want[i].data));
    EXPECT_EQ(e.size, want[i].data.size());
    EXPECT_EQ(e.mode, want[i].mode);
  }
  auto empty = payloadSnapshot::decode(snapshotWriter().finish());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->packages(), "");
}

TEST(PayloadSnapshot, ADamagedShortOrForeignBlobIsNone) {
  const std::string good = sample();
  std::vector<std::string> bad = {"", "TVSNAPSH", good.substr(0, good.size() - 1),
                                  good + "x"};
  for (size_t i = 0; i < good.size(); i += 7) {
    std::string flipped = good;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
    bad.push_back(flipped);
  }
  std::string later = good;
  later[8] = 2;  // another version
  bad.push_back(later);
  for (const auto& blob : bad) EXPECT_FALSE(payloadSnapshot::decode(blob));
}

TEST(PayloadSnapshot, KeepsOnlyStrongTags) {
  EXPECT_EQ(strongETag("\"abc\""), "\"abc\"");
  EXPECT_EQ(strongETag("  \"a-b/c\"\r\n"), "\"a-b/c\"");
  EXPECT_EQ(strongETag("\"\""), "\"\"");
  for (const char* no : {"", "abc", "W/\"abc\"", "\"abc", "\"a\"b\"",
                         "\"a b\"", "\"a\tb\""})
    EXPECT_EQ(strongETag(no), "") << no;
  EXPECT_EQ(strongETag("\"" + std::string(600, 'a') + "\""), "");
}

}  // namespace
}  // namespace tovalin

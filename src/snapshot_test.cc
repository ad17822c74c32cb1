#include "snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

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
  // By name, the two of one name in payload order.
  std::vector<size_t> order;
  for (size_t k = 0; k < 3; ++k) order.push_back(s->inOrder(k));
  EXPECT_EQ(order, (std::vector<size_t>{0, 2, 1}));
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
  std::string older = good;
  older[8] = 1;  // another version: the one before the names' order
  bad.push_back(older);
  for (const auto& blob : bad) EXPECT_FALSE(payloadSnapshot::decode(blob));
}

// An order table that is not the names' byte order, or names an entry
// twice, is no snapshot, even with its digest made right.
TEST(PayloadSnapshot, AWrongOrderIsNone) {
  const std::string good = sample();
  // Header 32 bytes, three entries of 48, then the order: 0, 2, 1.
  const size_t at = 32 + 3 * 48;
  auto withOrder = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    std::string blob = good.substr(0, good.size() - 32);
    const std::uint32_t v[] = {a, b, c};
    for (size_t k = 0; k < 3; ++k) {
      for (size_t i = 0; i < 4; ++i)
        blob[at + 4 * k + i] = static_cast<char>(v[k] >> (8 * i));
    }
    digest sum = contentDigest(blob);
    return blob.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  };
  EXPECT_TRUE(payloadSnapshot::decode(withOrder(0, 2, 1)));
  for (const auto& [a, b, c] : {std::tuple{0u, 1u, 2u}, {2u, 0u, 1u},
                                {0u, 2u, 2u}, {0u, 2u, 3u}})
    EXPECT_FALSE(payloadSnapshot::decode(withOrder(a, b, c)))
        << a << b << c;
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

#include "served_tags.h"

#include <gtest/gtest.h>

namespace tovalin {
namespace {

servedTags::stamp at(std::int64_t mSec, std::int64_t mNsec, std::int64_t cSec,
                     std::int64_t cNsec) {
  servedTags::stamp s;
  s.mtimeSec = mSec;
  s.mtimeNsec = mNsec;
  s.ctimeSec = cSec;
  s.ctimeNsec = cNsec;
  return s;
}

// A digest holds only for times well before it was taken: two steps of the
// file system's clock as its times show them, and 100 ms at least.
TEST(ServedTags, ADigestHoldsOnlyForTimesWellBeforeItsReading) {
  const struct timespec read = {1000, 500'000'000};
  struct row {
    const char* name;
    servedTags::stamp s;
    bool settled;
  };
  const row rows[] = {
      {"nanosecond times 101 ms before", at(1000, 399'999'999, 1000, 399'999'999), true},
      {"nanosecond times 99 ms before", at(1000, 401'000'001, 1000, 401'000'001), false},
      {"an old mtime, a ctime just now", at(900, 123'456'789, 1000, 450'000'001), false},
      {"whole seconds, 1.5 s before", at(999, 0, 999, 0), false},
      {"whole seconds, 2.5 s before", at(998, 0, 998, 0), true},
      {"10 ms steps, 30 ms before", at(1000, 470'000'000, 1000, 470'000'000), false},
      {"a time after the reading", at(1001, 1, 1001, 1), false},
      {"a time too far to count", at(INT64_MAX, 0, 0, 1), false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(servedTags::settled(r.s, read), r.settled) << r.name;
}

}  // namespace
}  // namespace tovalin

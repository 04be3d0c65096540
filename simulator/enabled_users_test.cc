/*
 * Checks the index against answers worked out by hand and by brute force. Built turns a vector of
 * marks, 0 meaning enabled, into an index through Rebuild; the tests then flip users with Set and
 * compare count, Select and EnabledBefore with a plain walk over the marks.
 */
#include "simulator/enabled_users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// The straightforward way to find the a-th enabled user: collect them all.
int32_t SelectByScan(const std::vector<uint16_t>& revocato, int32_t a) {
  std::vector<int32_t> enabled;
  for (int32_t u = 0; u < static_cast<int32_t>(revocato.size()); ++u) {
    if (revocato[u] == 0) enabled.push_back(u);
  }
  return enabled[a];
}

EnabledUsers Built(const std::vector<uint16_t>& revocato) {
  EnabledUsers index;
  index.Rebuild(static_cast<int32_t>(revocato.size()),
                [&revocato](int32_t u) { return revocato[u]; });
  return index;
}

TEST(EnabledUsers, SelectsTheAthEnabledUserInAscendingOrder) {
  const std::vector<uint16_t> revocato = {1, 0, 0, 1, 0, 1, 1, 0};
  EnabledUsers index = Built(revocato);
  EXPECT_EQ(index.count(), 4);
  const int32_t expected[] = {1, 2, 4, 7};
  for (int32_t a = 0; a < 4; ++a) EXPECT_EQ(index.Select(a), expected[a]) << a;
  // The repeated call must return early: count goes 4, 3, 3, then back to 4 with user 0. A second
  // subtraction would leave 3.
  index.Set(2, false);
  index.Set(2, false);  // telling it twice changes nothing
  index.Set(0, true);
  EXPECT_EQ(index.count(), 4);
  const int32_t after[] = {0, 1, 4, 7};
  for (int32_t a = 0; a < 4; ++a) EXPECT_EQ(index.Select(a), after[a]) << a;
  EXPECT_TRUE(index.enabled(0));
  EXPECT_FALSE(index.enabled(2));
}

TEST(EnabledUsers, OneUserAndSizesThatAreNoPowerOfTwo) {
  EnabledUsers one = Built({0});
  EXPECT_EQ(one.count(), 1);
  EXPECT_EQ(one.Select(0), 0);
  one.Set(0, false);
  EXPECT_EQ(one.count(), 0);
  // Select reaches user 6 inside a single word by skipping the empty low 4 bits, then the next 2.
  EnabledUsers seven = Built({1, 1, 1, 1, 1, 1, 0});
  EXPECT_EQ(seven.Select(0), 6);
}

// Random marks changed one at a time, as revocations and joins change them:
// every selection agrees with collecting the enabled users.
TEST(EnabledUsers, AgreesWithCollectingTheEnabledUsersUnderRandomChanges) {
  std::mt19937 random(8);
  // Sizes up to 16 fit one word, 100 needs two, 1024 fills 16 exactly, and 3000 takes 47, so the
  // descent starts at 32.
  for (int32_t n : {1, 2, 5, 16, 100, 1024, 3000}) {
    SCOPED_TRACE(n);
    std::vector<uint16_t> revocato(n);
    for (auto& mark : revocato) mark = random() % 3 == 0;
    EnabledUsers index = Built(revocato);
    for (int step = 0; step < 400; ++step) {
      const int32_t u = static_cast<int32_t>(random() % n);
      revocato[u] = random() % 2;
      index.Set(u, revocato[u] == 0);
      int32_t count = 0;
      for (uint16_t mark : revocato) count += mark == 0;
      ASSERT_EQ(index.count(), count);
      // The modulus n + 1 lets before equal n, the whole range.
      const int32_t before = static_cast<int32_t>(random() % (n + 1));
      ASSERT_EQ(index.EnabledBefore(before),
                std::count(revocato.begin(), revocato.begin() + before, 0))
          << "before=" << before;
      // With nobody enabled, Select has no valid argument and the modulus below would divide by
      // zero.
      if (count == 0) continue;
      const int32_t a = static_cast<int32_t>(random() % count);
      ASSERT_EQ(index.Select(a), SelectByScan(revocato, a)) << "a=" << a;
    }
  }
}

}  // namespace

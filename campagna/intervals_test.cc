#include "campagna/intervals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "runner/statistiche.h"

namespace {

// t(0.975) with 2 degrees of freedom in closed form, and tabulated for 4.
const double kT2 = 0.95 / std::sqrt(2 * 0.975 * 0.025);
const double kT4 = 2.776445105;

TEST(IntervalsTest, MeanIntervalByHand) {
  const Interval i = MeanInterval({10, 12, 14});
  EXPECT_EQ(i.n, 3);
  EXPECT_DOUBLE_EQ(i.mean, 12);
  EXPECT_NEAR(i.half_width, kT2 * 2 / std::sqrt(3.0), 1e-9);  // s = 2

  EXPECT_EQ(MeanInterval({}).n, 0);
  const Interval one = MeanInterval({7});
  EXPECT_EQ(one.n, 1);
  EXPECT_EQ(one.mean, 7);
  EXPECT_EQ(one.half_width, 0);
}

TEST(IntervalsTest, LargeCloseValuesKeepTheirSpread) {
  // Totals of the order of 10^12 differing in units: a one-pass variance
  // would lose them.
  const double base = 1e12;
  const Interval i = MeanInterval({base + 10, base + 12, base + 14});
  EXPECT_NEAR(i.half_width, kT2 * 2 / std::sqrt(3.0), 1e-6);
}

TEST(IntervalsTest, WelchDifferenceByHand) {
  // Variances of the means 1/3 and 4/3; Welch-Satterthwaite df 50/17.
  const Interval d = WelchDifference({1, 2, 3}, {2, 4, 6});
  EXPECT_EQ(d.n, 3);
  EXPECT_DOUBLE_EQ(d.mean, -2);
  EXPECT_NEAR(d.half_width, StudentQuantile975(50.0 / 17) * std::sqrt(5.0 / 3), 1e-9);
  // Equal variances and sizes: 2 (n - 1) = 4 degrees of freedom.
  const Interval e = WelchDifference({1, 2, 3}, {11, 12, 13});
  EXPECT_NEAR(e.half_width, kT4 * std::sqrt(2.0 / 3), 1e-8);

  EXPECT_EQ(WelchDifference({}, {1, 2}).n, 0);
  EXPECT_EQ(WelchDifference({5}, {1, 2}).half_width, 0);
}

TEST(IntervalsTest, RatioOfMeansByHand) {
  // R = 2; both terms of the delta-method variance are 1/3: df 4.
  const Interval r = RatioOfMeans({2, 4, 6}, {1, 2, 3});
  EXPECT_EQ(r.n, 3);
  EXPECT_DOUBLE_EQ(r.mean, 2);
  EXPECT_NEAR(r.half_width, kT4 * std::sqrt(2.0 / 3), 1e-8);
  EXPECT_EQ(RatioOfMeans({1, 2}, {0, 0}).n, 0);
}

// Pairing removes what a seed does to both members: on pairs that move
// together the paired interval is far tighter than the unpaired one.
TEST(IntervalsTest, PairingTightensTheInterval) {
  std::vector<double> a, b, difference;
  for (int seed = 0; seed < 20; ++seed) {
    const double common = 1000 + 97 * ((seed * 37) % 23);
    a.push_back(common + 5 + seed % 3);
    b.push_back(common);
    difference.push_back(a.back() - b.back());
  }
  const Interval paired = MeanInterval(difference);
  const Interval unpaired = WelchDifference(a, b);
  EXPECT_NEAR(paired.mean, unpaired.mean, 1e-9);
  EXPECT_LT(paired.half_width * 50, unpaired.half_width);
}

}  // namespace

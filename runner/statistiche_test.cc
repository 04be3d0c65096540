/*
 * Checks the t quantile, the truncated mean, the sample deviation and the half-width factor
 * against results reached by another route, such as closed forms, numerical integration, integer
 * division and a two-pass computation. The tests share no state. Those that draw random samples
 * seed their own generator with a constant, so the same build meets the same inputs on each run.
 */
#include "runner/statistiche.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// With 1 degree of freedom the quantile is tan(pi (0.975 - 0.5)), about 12.706; with 2 it is (2p -
// 1) / sqrt(2p (1 - p)), about 4.303. The row for 1000000 has a wider tolerance because its
// expected value carries just six decimals.
TEST(StudentQuantileTest, MatchesKnownValues) {
  const double kPi = std::acos(-1.0);
  const struct {
    int64_t df;
    double expected;
    double tolerance;
  } cases[] = {
      // Closed forms for 1 and 2 degrees of freedom.
      {1, std::tan(0.475 * kPi), 1e-9},
      {2, 0.95 / std::sqrt(2 * 0.975 * 0.025), 1e-9},
      // Tabulated values.
      {3, 3.182446305, 1e-8},
      {4, 2.776445105, 1e-8},
      {5, 2.570581836, 1e-8},
      {10, 2.228138852, 1e-8},
      {30, 2.042272456, 1e-8},
      {100, 1.983971519, 1e-8},
      {1000, 1.962339081, 1e-8},
      // Toward the normal quantile.
      {1000000, 1.959966, 1e-6},
      {INT32_MAX, 1.959963985, 1e-8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.df);
    EXPECT_NEAR(StudentQuantile975(static_cast<double>(c.df)), c.expected, c.tolerance);
  }
}

// The density of Student's t with `df` degrees of freedom, integrated by
// Simpson's rule from 0 to the quantile, must hold 0.475 of the mass: a check
// independent of how the quantile is computed, on both sides of the switch
// to the large-df expansion.
TEST(StudentQuantileTest, HoldsTheMassOfTheDensity) {
  std::vector<int64_t> dfs;
  for (int64_t df = 1; df <= 40; ++df) dfs.push_back(df);
  for (int64_t df : {99, 500, 999, 1000, 1001, 1002, 5000, 100000}) dfs.push_back(df);
  for (int64_t df : dfs) {
    SCOPED_TRACE(df);
    const double nu = static_cast<double>(df);
    const double q = StudentQuantile975(static_cast<double>(df));
    // The gamma function overflows a double past about 171, and df = 500 already needs it at
    // 250.5, so the normalising constant is formed from logarithms.
    const double scale = std::exp(std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2)) /
                         std::sqrt(nu * std::acos(-1.0));
    auto density = [&](double t) {
      return scale * std::pow(1 + t * t / nu, -(nu + 1) / 2);
    };
    constexpr int kSteps = 4000;
    const double h = q / kSteps;
    double sum = density(0) + density(q);
    // Interior points weigh 4 at odd and 2 at even positions, the two ends 1; this pattern needs
    // kSteps to be even.
    for (int i = 1; i < kSteps; ++i) sum += density(i * h) * (i % 2 ? 4 : 2);
    EXPECT_NEAR(sum * h / 3, 0.475, 1e-9);
  }
}

// 2999999 / 3000000 is 0.99999966..., which rounding to six places would carry to 1.000000. The
// INT64_MIN rows cover a magnitude of 2^63, one more than int64_t can hold as a positive value.
TEST(TruncatedMeanTest, TruncatesNeverRounds) {
  const struct {
    int64_t sum, n;
    int decimals;
    const char* expected;
  } cases[] = {
      {7, 1, 6, "7.000000"},
      {15, 2, 6, "7.500000"},
      {2, 3, 6, "0.666666"},
      {2999999, 3000000, 6, "0.999999"},  // not 1.000000
      {-3, 2, 6, "-1.500000"},
      {-1, 2, 6, "-0.500000"},
      {0, 4, 2, "0.00"},
      {17, 4, 0, "4"},
      {INT64_MAX, 1, 1, "9223372036854775807.0"},
      {INT64_MIN, 2, 1, "-4611686018427387904.0"},
      {INT64_MIN, 1, 1, "-9223372036854775808.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sum << "/" << c.n);
    EXPECT_EQ(TruncatedMean(c.sum, c.n, c.decimals), c.expected);
  }
}

TEST(TruncatedMeanTest, WholePartIsTheIntegerMean) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    const int64_t n = std::uniform_int_distribution<int64_t>(1, 1000)(rng);
    const int64_t sum =
        std::uniform_int_distribution<int64_t>(-1'000'000, 1'000'000)(rng);
    const std::string text = TruncatedMean(sum, n, 6);
    SCOPED_TRACE(text);
    const std::string whole = text.substr(0, text.find('.'));
    // For a mean between -1 and 0 the text before the point is "-0", which stoll reads as 0, just
    // as integer division gives.
    EXPECT_EQ(std::stoll(whole), sum / n);
    EXPECT_EQ(text.size() - text.find('.'), 7u);
    // With n up to 1000, truncation drops at most 0.999 of a unit in the sixth decimal, which
    // leaves a little room for the rounding of doubles.
    EXPECT_NEAR(std::stod(text), static_cast<double>(sum) / n, 1e-6);
  }
}

TEST(SampleDeviationTest, WorkedExamples) {
  // 2 4 4 4 5 5 7 9: mean 5, squares 232, sample variance 32/7.
  EXPECT_NEAR(SampleDeviation(40, 232, 8), std::sqrt(32.0 / 7), 1e-12);
  EXPECT_NEAR(SampleDeviation(40, 232, 8), 2.138089935, 1e-9);
  // 2 4 9: variance 13.
  EXPECT_NEAR(SampleDeviation(15, 101, 3), std::sqrt(13.0), 1e-12);
  EXPECT_EQ(SampleDeviation(42, 42 * 42, 1), 0);  // one run
  EXPECT_EQ(SampleDeviation(30, 300, 3), 0);      // 10 10 10
  EXPECT_EQ(SampleDeviation(3'000'000'000, SquareSum{3'000'000'000'000'000'000}, 3),
            0);                                                   // 1e9 three times
  EXPECT_NEAR(SampleDeviation(-3, 5, 2), std::sqrt(0.5), 1e-12);  // -1 -2
}

TEST(SampleDeviationTest, MatchesTwoPassComputationOnRandomSamples) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 500; ++trial) {
    const int n = std::uniform_int_distribution<int>(2, 60)(rng);
    const int64_t base = std::uniform_int_distribution<int64_t>(0, 1'000'000'000)(rng);
    const int64_t spread = std::uniform_int_distribution<int64_t>(0, 1000)(rng);
    std::vector<int64_t> values;
    int64_t sum = 0;
    SquareSum squares = 0;
    for (int i = 0; i < n; ++i) {
      values.push_back(base + std::uniform_int_distribution<int64_t>(0, spread)(rng));
      sum += values.back();
      squares = AddSquare(squares, values.back());
    }
    const double mean = static_cast<double>(sum) / n;
    double m2 = 0;
    for (int64_t v : values) m2 += (v - mean) * (v - mean);
    const double expected = std::sqrt(m2 / (n - 1));
    SCOPED_TRACE(trial);
    // The 1 keeps the tolerance above zero when the values are all equal and the expected
    // deviation is 0.
    EXPECT_NEAR(SampleDeviation(sum, squares, n), expected, 1e-6 * (1 + expected));
  }
}

TEST(SampleDeviationTest, HugeValuesKeepTheirSpread) {
  // 2^61 and 2^61 + 2: deviation sqrt(2) however large the values.
  const int64_t big = int64_t{1} << 61;
  const SquareSum squares = AddSquare(AddSquare(0, big), big + 2);
  // n * squares is 2^124 + 2^64 + 8 and the squared sum is 2^124 + 2^64 + 4; the difference of 4,
  // over 2 * 1, gives variance 2. A double near 2^124 could not hold that 4.
  EXPECT_NEAR(SampleDeviation(2 * big + 2, squares, 2), std::sqrt(2.0), 1e-9);
  // Squares stick at the top of their range instead of wrapping.
  EXPECT_EQ(AddSquare(AddSquare(0, INT64_MIN), INT64_MIN), kMaxSquares);
  // The sum just above, 2^126 + 2^126, is one more than kMaxSquares; here the total starts at the
  // limit and must stay there.
  EXPECT_EQ(AddSquare(kMaxSquares, 1), kMaxSquares);
  EXPECT_GE(SampleDeviation(0, kMaxSquares, 1000), 0);  // past n * squares: no wrap
}

TEST(HalfWidthFactorTest, StudentFactorOverTheRootOfTheRuns) {
  EXPECT_EQ(HalfWidthFactor95(1), 0);
  EXPECT_NEAR(2 * HalfWidthFactor95(4), 3.182446305, 1e-8);  // t(3) * 2 / 2
  // The sample 2 4 9 again: 3.605551 * 4.302653 / sqrt(3).
  EXPECT_NEAR(std::sqrt(13.0) * HalfWidthFactor95(3), 8.956686, 1e-6);
}

}  // namespace

#include "runner/statistiche.h"

#include <boost/math/distributions/students_t.hpp>

#include <cassert>
#include <cmath>

double StudentQuantile975(double df) {
  assert(df > 0);
  // Boost.Math inverts the incomplete beta function to a few ulps for any
  // degrees of freedom, fractional ones (Welch's) included.
  return boost::math::quantile(boost::math::students_t_distribution<double>(df), 0.975);
}

std::string TruncatedMean(int64_t sum, int64_t n, int decimals) {
  assert(n >= 1 && decimals >= 0);
  const uint64_t divisor = static_cast<uint64_t>(n);
  const uint64_t magnitude =
      sum < 0 ? uint64_t{0} - static_cast<uint64_t>(sum) : static_cast<uint64_t>(sum);
  uint64_t rest = magnitude % divisor;
  std::string text = sum < 0 ? "-" : "";
  text += std::to_string(magnitude / divisor);
  if (decimals > 0) text += '.';
  for (int i = 0; i < decimals; ++i) {
    rest *= 10;  // below 10 n: no overflow
    text += static_cast<char>('0' + rest / divisor);
    rest %= divisor;
  }
  return text;
}

SquareSum AddSquare(SquareSum squares, int64_t value) {
  const SquareSum square = SquareSum{value} * value;  // at most 2^126
  SquareSum total;
  if (__builtin_add_overflow(squares, square, &total)) return kMaxSquares;
  return total;
}

double SampleDeviation(int64_t sum, SquareSum squares, int64_t n) {
  assert(n >= 1);
  if (n == 1) return 0;
  // n * squares - sum^2 is n (n - 1) times the sample variance.  Formed in
  // integers it loses nothing to cancellation, however large the values and
  // small their spread.
  const long double count = static_cast<long double>(n);
  const SquareSum total_squared = SquareSum{sum} * sum;
  SquareSum scaled;
  long double spread;
  if (!__builtin_mul_overflow(squares, SquareSum{n}, &scaled)) {
    spread = static_cast<long double>(scaled - total_squared);
  } else {
    spread = static_cast<long double>(squares) * count -
             static_cast<long double>(total_squared);
  }
  if (spread <= 0) return 0;
  return static_cast<double>(std::sqrt(spread / (count * (count - 1))));
}

double HalfWidthFactor95(int64_t n) {
  assert(n >= 1);
  if (n == 1) return 0;
  return StudentQuantile975(static_cast<double>(n - 1)) / std::sqrt(static_cast<double>(n));
}

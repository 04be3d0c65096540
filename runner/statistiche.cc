#include "runner/statistiche.h"

#include <cassert>
#include <cmath>

namespace {

// The continued fraction of the regularized incomplete beta function,
// evaluated by the modified Lentz method; converges quickly for
// x < (a + 1) / (a + b + 2).
double BetaFraction(double a, double b, double x) {
  constexpr int kMaxTerms = 100000;
  constexpr double kEpsilon = 1e-16;
  constexpr double kTiny = 1e-300;
  auto guard = [](double v) { return std::fabs(v) < kTiny ? kTiny : v; };
  const double qab = a + b;
  const double qap = a + 1;
  const double qam = a - 1;
  double c = 1;
  double d = 1 / guard(1 - qab * x / qap);
  double h = d;
  for (int m = 1; m <= kMaxTerms; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1 / guard(1 + aa * d);
    c = guard(1 + aa / c);
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1 / guard(1 + aa * d);
    c = guard(1 + aa / c);
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1) < kEpsilon) break;
  }
  return h;
}

// The regularized incomplete beta function I_x(a, b).
double RegularizedBeta(double a, double b, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                a * std::log(x) + b * std::log1p(-x));
  if (x < (a + 1) / (a + b + 2)) return front * BetaFraction(a, b, x) / a;
  return 1 - front * BetaFraction(b, a, 1 - x) / b;
}

// P(|T| > t) for Student's t with `df` degrees of freedom.
double TwoSidedTail(double t, double df) {
  return RegularizedBeta(df / 2, 0.5, df / (df + t * t));
}

}  // namespace

double StudentQuantile975(int64_t df) {
  assert(df >= 1);
  const double nu = static_cast<double>(df);
  if (df > 1000) {
    // The Cornish-Fisher expansion around the normal quantile; its first
    // neglected term is below 1e-14 here, where the incomplete beta's
    // log-gamma differences would start losing digits.
    const double z = 1.959963984540054;
    const double z2 = z * z;
    const double g1 = (z2 + 1) * z / 4;
    const double g2 = ((5 * z2 + 16) * z2 + 3) * z / 96;
    const double g3 = (((3 * z2 + 19) * z2 + 17) * z2 - 15) * z / 384;
    const double g4 =
        ((((79 * z2 + 776) * z2 + 1482) * z2 - 1920) * z2 - 945) * z / 92160;
    return z + (g1 + (g2 + (g3 + g4 / nu) / nu) / nu) / nu;
  }
  // The tail falls as t grows: bracket the quantile, then halve the bracket
  // down to the precision of a double.
  double lo = 0;
  double hi = 2;
  while (TwoSidedTail(hi, nu) > 0.05) {
    lo = hi;
    hi *= 2;
  }
  for (int i = 0; i < 200 && hi - lo > 1e-15 * hi; ++i) {
    const double mid = (lo + hi) / 2;
    (TwoSidedTail(mid, nu) > 0.05 ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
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
  return StudentQuantile975(n - 1) / std::sqrt(static_cast<double>(n));
}

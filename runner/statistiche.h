// The spread of a batch's per-run figures: Student's t quantile for the 95%
// confidence interval, and the mean and standard deviation of a sample
// known only by its size, its sum and the sum of its squares (the runner
// keeps no run's values, only these per-round totals).
#ifndef RUNNER_STATISTICHE_H_
#define RUNNER_STATISTICHE_H_

#include <cstdint>
#include <string>

// A sum of squares of 64-bit values, kept exactly: 128 bits hold the squares
// of the largest counts of many runs.  Sums past its range stick at
// kMaxSquares.
__extension__ typedef __int128 SquareSum;
inline constexpr SquareSum kMaxSquares = (SquareSum{INT64_MAX} << 64) | UINT64_MAX;

// squares + value^2, sticking at kMaxSquares.
SquareSum AddSquare(SquareSum squares, int64_t value);

// The 0.975 quantile of Student's t distribution with `df` degrees of
// freedom: the factor of the half-width of a two-sided 95% confidence
// interval for the mean of df + 1 values.  `df` may be fractional (the
// Welch-Satterthwaite degrees of freedom of an unpaired comparison).
// Accurate to a few units in the last place.
// REQUIRES: df > 0.
double StudentQuantile975(double df);

// sum / n written with `decimals` decimals, truncated toward zero (never
// rounded), so that the part before the point is the integer mean sum / n of
// integer division.  A negative mean keeps its sign even when it truncates to
// zero ("-0.500000").
// REQUIRES: n >= 1, n < 2^59, decimals >= 0.
std::string TruncatedMean(int64_t sum, int64_t n, int decimals);

// The sample standard deviation (n - 1 in the denominator) of n values whose
// sum is `sum` and whose squares add up to `squares`; 0 when n is 1.  Exact
// but for the last rounding while n * squares fits in 128 bits.
// REQUIRES: n >= 1.
double SampleDeviation(int64_t sum, SquareSum squares, int64_t n);

// The factor that turns the sample standard deviation of n values into the
// half-width of the 95% confidence interval for their mean:
// StudentQuantile975(n - 1) / sqrt(n); 0 when n is 1.  It costs some
// microseconds: compute it once per batch, not once per round.
// REQUIRES: n >= 1.
double HalfWidthFactor95(int64_t n);

#endif  // RUNNER_STATISTICHE_H_

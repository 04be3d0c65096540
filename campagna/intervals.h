// Confidence intervals for the comparisons a campaign is run for.
//
// Both schemes run on the same revocations in one run, and every
// configuration of a campaign sees the same seeds.  So the per-run ratio
// HSD/LKH, and the difference of a total between two configurations on a
// common seed, are paired observations: their spread leaves out the part of
// the variation that the revocations drawn by a seed cause in both members of
// the pair, which makes their intervals much tighter than those of unpaired
// samples.  The unpaired intervals are kept beside the paired ones so that
// the gain of the common seeds can be seen.
//
// Every interval is a two-sided 95% interval from Student's t.
#ifndef CAMPAGNA_INTERVALS_H_
#define CAMPAGNA_INTERVALS_H_

#include <cstdint>
#include <vector>

// A mean with the half-width of its 95% confidence interval.  A single value
// has half-width 0 (no spread can be estimated); no value at all has n 0.
struct Interval {
  int64_t n = 0;
  double mean = 0;
  double half_width = 0;
};

// The mean of `values` and its interval (n - 1 degrees of freedom).  The
// paired comparisons are this of the per-seed ratios or differences.
Interval MeanInterval(const std::vector<double>& values);

// Unpaired: mean(a) - mean(b), with Welch's interval (the two samples'
// variances not assumed equal; Welch-Satterthwaite degrees of freedom).
// n is the smaller sample's size; the half-width is 0 when either sample
// has a single value, and n is 0 when either is empty.
Interval WelchDifference(const std::vector<double>& a, const std::vector<double>& b);

// Unpaired: mean(a) / mean(b), with the interval of the first-order (delta
// method) approximation of the ratio's variance and the Welch-Satterthwaite
// degrees of freedom of its two terms.  n as for WelchDifference; n is 0
// too when mean(b) is 0.
Interval RatioOfMeans(const std::vector<double>& a, const std::vector<double>& b);

#endif  // CAMPAGNA_INTERVALS_H_

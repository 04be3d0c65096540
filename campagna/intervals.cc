#include "campagna/intervals.h"

#include <algorithm>
#include <cmath>

#include "runner/statistiche.h"

namespace {

// The mean and the sample variance (n - 1 in the denominator), in two
// passes: the totals of a campaign are large and close together, where the
// one-pass formula would cancel away their spread.
struct Moments {
  double n = 0;
  double mean = 0;
  double variance = 0;
};

Moments MomentsOf(const std::vector<double>& values) {
  Moments m;
  m.n = static_cast<double>(values.size());
  if (values.empty()) return m;
  long double sum = 0;
  for (double v : values) sum += v;
  m.mean = static_cast<double>(sum / values.size());
  if (values.size() < 2) return m;
  long double squares = 0;
  for (double v : values) squares += (v - m.mean) * static_cast<long double>(v - m.mean);
  m.variance = static_cast<double>(squares / (values.size() - 1));
  return m;
}

// The half-width t * sqrt(v_a + v_b) for two independent terms of variance
// v_a and v_b, estimated from samples of n_a and n_b values.
double WelchHalfWidth(double va, double na, double vb, double nb) {
  const double variance = va + vb;
  if (variance <= 0) return 0;
  const double df = variance * variance / (va * va / (na - 1) + vb * vb / (nb - 1));
  return StudentQuantile975(df) * std::sqrt(variance);
}

}  // namespace

Interval MeanInterval(const std::vector<double>& values) {
  const Moments m = MomentsOf(values);
  Interval result;
  result.n = static_cast<int64_t>(values.size());
  result.mean = m.mean;
  if (values.size() >= 2) {
    result.half_width = StudentQuantile975(m.n - 1) * std::sqrt(m.variance / m.n);
  }
  return result;
}

Interval WelchDifference(const std::vector<double>& a, const std::vector<double>& b) {
  Interval result;
  if (a.empty() || b.empty()) return result;
  const Moments ma = MomentsOf(a);
  const Moments mb = MomentsOf(b);
  result.n = static_cast<int64_t>(std::min(a.size(), b.size()));
  result.mean = ma.mean - mb.mean;
  if (a.size() >= 2 && b.size() >= 2) {
    result.half_width = WelchHalfWidth(ma.variance / ma.n, ma.n, mb.variance / mb.n, mb.n);
  }
  return result;
}

Interval RatioOfMeans(const std::vector<double>& a, const std::vector<double>& b) {
  Interval result;
  if (a.empty() || b.empty()) return result;
  const Moments ma = MomentsOf(a);
  const Moments mb = MomentsOf(b);
  if (mb.mean == 0) return result;
  result.n = static_cast<int64_t>(std::min(a.size(), b.size()));
  result.mean = ma.mean / mb.mean;
  if (a.size() >= 2 && b.size() >= 2) {
    // Var(A/B) ~ (Var A + R^2 Var B) / B^2 for the means A and B, R = A/B.
    const double scale = 1 / (mb.mean * mb.mean);
    const double va = ma.variance / ma.n * scale;
    const double vb = result.mean * result.mean * mb.variance / mb.n * scale;
    result.half_width = WelchHalfWidth(va, ma.n, vb, mb.n);
  }
  return result;
}

/*
 * Decides from stored runs whether a configuration needs more of them. Relative turns one
 * confidence interval into a single number, ReachedPrecision takes the worst of these over the
 * totals and the ratio, and MeetsPrecision applies that to growing prefixes of the runs.
 * NextRunCounts builds the run list in seed order from the store and asks MeetsPrecision whether
 * to add a batch; PrecisionOf gives the reports the same verdict. Nothing is kept between calls,
 * so the answer depends on the arguments and the store alone.
 */
#include "campagna/precision.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "campagna/intervals.h"

namespace {

double Relative(const Interval& interval) {
  if (interval.n < 2) return std::numeric_limits<double>::infinity();
  // Tested before the mean, so that a total of 0 in each run counts as exact instead of infinitely
  // imprecise.
  if (interval.half_width == 0) return 0;
  if (interval.mean == 0) return std::numeric_limits<double>::infinity();
  return interval.half_width / std::fabs(interval.mean);
}

}  // namespace

bool ParsePrecision(const std::string& text, double* precision) {
  // strtod alone would also take leading blanks, "inf", "nan" and hexadecimal; this set of
  // characters keeps them out.
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The end pointer catches leftovers such as the "e" of "1e", and errno a value out of double's
  // range. *precision is left untouched on failure.
  if (errno != 0 || *end != '\0' || !(value > 0) || value > 1) return false;
  *precision = value;
  return true;
}

double ReachedPrecision(const std::vector<Totals>& runs) {
  if (runs.size() < 2) return std::numeric_limits<double>::infinity();
  double worst = 0;
  for (size_t k = 0; k < kTotalCount; ++k) {
    std::vector<double> values;
    for (const Totals& t : runs) {
      if (t[k]) values.push_back(static_cast<double>(*t[k]));
    }
    // A total that no run has is skipped, but one that a single run has makes the result infinite.
    if (!values.empty()) worst = std::max(worst, Relative(MeanInterval(values)));
  }
  // The per-run ratio of the compared schemes' totals without balancing.
  const size_t a = TotalIndex(kComparedSchemes.first, false);
  const size_t b = TotalIndex(kComparedSchemes.second, false);
  std::vector<double> ratios;
  for (const Totals& t : runs) {
    if (t[a] && t[b] && *t[b] != 0) {
      ratios.push_back(static_cast<double>(*t[a]) / static_cast<double>(*t[b]));
    }
  }
  if (!ratios.empty()) worst = std::max(worst, Relative(MeanInterval(ratios)));
  return worst;
}

// Once a prefix meets the precision, later runs cannot undo it: the result may be true although
// ReachedPrecision of all the runs is above `precision`.
bool MeetsPrecision(const std::vector<Totals>& runs, double precision) {
  for (size_t n = 2; n <= runs.size(); ++n) {
    const std::vector<Totals> prefix(runs.begin(), runs.begin() + static_cast<long>(n));
    if (ReachedPrecision(prefix) <= precision) return true;
  }
  return false;
}

ConfigurationPrecision PrecisionOf(const ConfigurationRuns& configuration,
                                   double precision) {
  std::vector<Totals> runs;
  for (const auto& [seed, totals] : configuration.runs) runs.push_back(totals);
  ConfigurationPrecision result;
  result.reached = ReachedPrecision(runs);
  result.met = precision > 0 && MeetsPrecision(runs, precision);
  return result;
}

Status NextRunCounts(Store& store, const std::vector<int64_t>& ids, int32_t first_seed,
                     int32_t initial, double precision, int32_t max_runs,
                     std::vector<int32_t>* counts) {
  counts->clear();
  std::map<int64_t, const ConfigurationRuns*> by_id;
  std::vector<ConfigurationRuns> all;
  if (Status s = CollectRuns(store, &all); !s.ok()) return s;
  // The pointers lead into `all`, which must not change from here on.
  for (const ConfigurationRuns& c : all) by_id[c.configuration.id] = &c;
  for (int64_t id : ids) {
    int32_t asked = initial;
    // Earlier calls may have asked for more than `initial`. With first_seed 1, initial 2 and seeds
    // 1 to 7 requested, this probes seeds 3 to 8 and ends with 7. The sum is taken in 64 bits so
    // that it cannot overflow.
    for (bool requested = true; requested && int64_t{first_seed} + asked < INT32_MAX;) {
      if (Status s = store.Requested(id, first_seed + asked, &requested); !s.ok())
        return s;
      if (requested) ++asked;
    }
    std::map<int32_t, bool> stored;
    if (Status s = store.StoredSeeds(id, &stored); !s.ok()) return s;
    bool complete = true;
    std::vector<Totals> runs;
    for (int32_t k = 0; k < asked; ++k) {
      const auto it = stored.find(first_seed + k);
      if (it == stored.end()) {
        complete = false;
        break;
      }
      // A failed run counts as stored but adds no totals, so failures alone never hold back the
      // next batch.
      if (it->second) runs.push_back(by_id.at(id)->runs.at(first_seed + k));
    }
    if (complete && asked < max_runs && !MeetsPrecision(runs, precision)) {
      // With a limit of 100, 98 becomes 100, not 103. A count already at or above the limit stays
      // as it is.
      asked = std::min(asked + kPrecisionBatch, max_runs);
    }
    counts->push_back(asked);
  }
  return Status();
}

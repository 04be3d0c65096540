// As many runs as the question needs: the sequential confidence-interval
// method of simulation output analysis.  A configuration gets runs a batch at
// a time, always with the next seeds, until the 95% half-width of each of its
// totals (each scheme's, without balancing and balanced) and of the per-run
// ratio HSD/LKH (the first scheme of kRunSchemes over the second) is at most
// P times the mean, or it has the most runs allowed.
//
// The rule looks at the runs in seed order: a configuration is done once the
// runs of some prefix of its seeds (two runs at least) meet P.  It therefore
// stops within one batch of the first run count whose interval meets P,
// whatever the order in which the runs were made or stored, and the same
// command run again, or through jobs and ingest batch by batch, asks for the
// same runs.
#ifndef CAMPAGNA_PRECISION_H_
#define CAMPAGNA_PRECISION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "campagna/compare.h"
#include "campagna/store.h"

// Runs added to a configuration that has not met P yet.
inline constexpr int32_t kPrecisionBatch = 5;
// The most runs per configuration when --max-runs is not given.
inline constexpr int64_t kDefaultMaxRuns = 100;

// Reads --precision: a decimal fraction of the mean above 0 and at most 1
// ("0.05", "5e-2").  False when `text` is anything else.
bool ParsePrecision(const std::string& text, double* precision);

// The precision of `runs` (successful runs' totals): the largest ratio of a
// 95% half-width to the absolute mean among the totals and the HSD/LKH
// ratio (those the runs have); infinity below two runs or for a spread
// around a mean of 0, 0 when nothing varies.
double ReachedPrecision(const std::vector<Totals>& runs);

// Whether the runs of some prefix of `runs` (in seed order) of at least two
// runs meet `precision`.
bool MeetsPrecision(const std::vector<Totals>& runs, double precision);

// What the reports (summary, status) tell of a configuration's stored runs:
// the precision its successful runs reached, all of them in seed order
// (ReachedPrecision), and whether they met `precision` (MeetsPrecision;
// false when `precision` is 0, which asks nothing).
struct ConfigurationPrecision {
  double reached = 0;
  bool met = false;
};
ConfigurationPrecision PrecisionOf(const ConfigurationRuns& configuration,
                                   double precision);

// The run count each configuration of `ids` asks for now (seeds first_seed
// on): the count asked for so far (at least `initial`); or, once those runs
// are all stored and the successful ones do not meet `precision`, one batch
// more, never above `max_runs`.  *counts receives them, in the order of `ids`.
Status NextRunCounts(Store& store, const std::vector<int64_t>& ids, int32_t first_seed,
                     int32_t initial, double precision, int32_t max_runs,
                     std::vector<int32_t>* counts);

#endif  // CAMPAGNA_PRECISION_H_

// The comparisons a campaign is run for, as report tables (see formats.h).
//
// summary: per configuration, the mean of each scheme's totals and of the
// per-run ratio HSD/LKH and difference HSD - LKH (the first scheme of
// kRunSchemes against the second), each with its 95% interval.  Both schemes
// run on the same revocations in one run, so the ratio and the difference are
// paired by the run.
//
// compare --by OPTION: the configurations that differ only in OPTION form a
// group; within it each configuration is set against the group's first (the
// value of OPTION swept first), seed by seed on the seeds both have, for
// each total: the mean per-seed difference and ratio with their paired
// intervals, and beside them the unpaired intervals of the same comparison
// made as if the two configurations had been run on unrelated seeds.
//
// A run's totals are: the messages of each scheme without balancing (the
// first line of its totale.dat) and the messages with balancing, which are
// the sum of the per-round balanced counts (the balanced line of totale.dat
// less the first: the simulator writes their sum).
#ifndef CAMPAGNA_COMPARE_H_
#define CAMPAGNA_COMPARE_H_

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "campagna/formats.h"
#include "campagna/intervals.h"
#include "campagna/schemes.h"
#include "campagna/store.h"

// A run's totals: two per scheme, in the order of kRunSchemes (HSD, HSD
// balanced, LKH, LKH balanced); each nullopt for a scheme the run did not
// run.
inline constexpr size_t kTotalCount = 2 * kSchemeCount;
using Totals = std::array<std::optional<int64_t>, kTotalCount>;
// Where in Totals scheme `k` (an index into kRunSchemes) has its total
// without balancing, or its balanced count.
constexpr size_t TotalIndex(size_t k, bool balanced) {
  return 2 * k + (balanced ? 1 : 0);
}
// The totals' names, as the tables show them: each scheme's column stem and
// its stem with "_balanced" ("hsd", "hsd_balanced", ...).
const std::array<std::string, kTotalCount>& ComparedTotals();

// The totals of `stored`, the balanced ones as the sums of the balanced
// counts.
Totals TotalsOf(const RunTotals& stored);

// One configuration's runs.
struct ConfigurationRuns {
  StoredConfiguration configuration;
  int64_t failed = 0;
  std::map<int32_t, Totals> runs;  // the successful runs by seed
};

// Every configuration of the store with its runs, in order of id.
Status CollectRuns(Store& store, std::vector<ConfigurationRuns>* runs);

// The figures of one configuration that the summary shows, over its
// successful runs: the mean of total `k` (an index into Totals) with its 95%
// interval; and the mean of the per-run ratio (with `ratio`) or difference of
// totals `a` and `b`, over the runs that have both (and `b` not 0, for a
// ratio), with its paired 95% interval.
Interval TotalInterval(const ConfigurationRuns& configuration, size_t k);
Interval PerRunInterval(const ConfigurationRuns& configuration, size_t a, size_t b,
                        bool ratio);

// The summary table of `configurations`.  Its column "precision" is the
// precision the runs reached (see ReachedPrecision in precision.h); with
// `precision` above 0 a column "met" says whether they met it.
ReportTable SummaryTable(const std::vector<ConfigurationRuns>& configurations,
                         double precision = 0);

// The names compare --by takes: the numeric settings ("n", "rh", ...), "r"
// for both batches, and "a".  A leading '-' is allowed ("-r").
bool IsComparable(const std::string& option);

// The compare table of `configurations` by `option`.  Returns false with a
// message in *error (English, one line) when `option` is not one of those
// IsComparable takes or no two configurations differ only in it.
bool CompareTable(const std::vector<ConfigurationRuns>& configurations,
                  const std::string& option, ReportTable* table, std::string* error);

// campagna summary: the summary table of the store in `format` to `out`.
Status WriteSummary(Store& store, TableFormat format, double precision, std::FILE* out);

// campagna compare: the compare table by `option` in `format` to `out`.
// Fails (status 1) with the message of CompareTable when it refuses.
Status WriteCompare(Store& store, const std::string& option, TableFormat format,
                    std::FILE* out);

#endif  // CAMPAGNA_COMPARE_H_

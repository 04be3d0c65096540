// What a campaign's database tells: how far each configuration has come
// (status), the statistics of its runs' totals (summary), its runs and rounds
// as tidy CSV (export), and a plot of the totals against one swept setting
// (plot).  Failed runs have no results: every report leaves them out and
// counts them.
//
// The statistics are those the batch runner writes in statistiche.dat, over
// the successful runs of a configuration: the mean (printed with six
// decimals, truncated), the sample standard deviation and the half-width of
// the 95% confidence interval (Student's t with runs - 1 degrees of freedom;
// 0 for a single run), both rounded to six decimals.
#ifndef CAMPAGNA_REPORTS_H_
#define CAMPAGNA_REPORTS_H_

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "campagna/store.h"
#include "runner/statistiche.h"

// The sums over the successful runs of one total.
struct TotalSums {
  int64_t runs = 0;  // runs that have this total (0 for a scheme not run)
  int64_t sum = 0;
  SquareSum squares = 0;

  void Add(int64_t value);
  // The mean, deviation and half-width as statistiche.dat writes them.
  std::string MeanText() const;
  std::string DeviationText() const;
  std::string HalfWidthText() const;
  double Mean() const;
  double HalfWidth() const;
};

// One configuration's runs.  The totals are, in order, HSD and HSD's
// balanced count, LKH and LKH's balanced count (a balanced count is the sum
// of the per-round messages with balancing: totale.dat's balanced line less
// the total).
struct ConfigurationSummary {
  StoredConfiguration configuration;
  int64_t ok = 0;
  int64_t failed = 0;
  std::array<TotalSums, 4> totals;
};

// Every configuration of the store, in order of id.  Fails (status 1) for a
// run without its configuration.
Status Summarise(Store& store, std::vector<ConfigurationSummary>* summaries);
// The same for the plot, which still throws a failure as CampaignError.
std::vector<ConfigurationSummary> Summarise(Store& store);

// Fails (status 1), naming the first inconsistency, when the database is
// not sound (Store::Inconsistencies without SQLite's integrity check): every
// report calls it first, so that a database edited by hand gives a message,
// never wrong figures or a crash.
Status RequireSound(Store& store);

// campagna check: every inconsistency of the database, one a line, with
// SQLite's integrity check; or one line saying it is sound.  *sound tells
// whether it is.
Status WriteCheck(Store& store, std::FILE* out, bool* sound);

// Per configuration the runs asked for, successful, failed and missing and
// the precision their successful runs reached (as summary reports it: the
// largest 95% half-width relative to its mean among the totals and the
// HSD/LKH ratio; "-" below two runs), with `precision` above 0 whether they
// met it; then the digest of the simulator, then each failed run with its
// reason.
Status WriteStatus(Store& store, double precision, std::FILE* out);

// The runs as CSV with a header, one row per run (failed ones too, without
// totals); with `rounds`, one row per round of each successful run.
// *failed receives the number of failed runs, which have no rounds.
Status WriteExport(Store& store, bool rounds, std::FILE* out, int64_t* failed);

// WriteExport into the file `path`, whole or not at all: the rows go to a new
// file beside it, renamed over it once complete.
Status WriteExportFile(Store& store, bool rounds, const std::string& path,
                       int64_t* failed);

// A plot's content: for each line (a value of the settings that vary
// independently of x) and scheme, the points (x, mean, 95% half-width) of
// each total, in order of x.
struct PlotSeries {
  std::string title;  // "HSD" or "LKH", then the line's settings ("f=4 a=both")
  size_t line = 0;    // lines are numbered from 0; a line's series share it
  size_t total = 0;   // 0..3, as in ConfigurationSummary::totals
  std::vector<std::array<double, 3>> points;
};
struct PlotData {
  std::string x_label;
  bool log2 = false;          // every x is a power of two
  std::vector<double> ticks;  // every x, for ticks at the values swept only
  std::string fixed;          // the settings every point shares ("f=3 p=1 a=both")
  std::vector<PlotSeries> series;
};

// The plot of the totals of `summaries` against setting `x` (see Plot).
PlotData BuildPlot(const std::vector<ConfigurationSummary>& summaries,
                   const std::string& x);

// Draws `plot` through gnuplot into NAME.png, NAME.svg and NAME.pdf.
void DrawPlot(const PlotData& plot, const std::string& name);

// Draws the mean totals of each scheme against the setting `x` (a column
// name of NumericSettings(), or "r" for the batch of both schemes), with
// their 95% confidence intervals as error bars, one line per scheme and per
// value of the other settings that vary independently of x; a log2 axis when
// every x is a power of two.  Two panels: without and with balancing.
// Writes NAME.png and NAME.svg through gnuplot.  Throws CampaignError when x
// is not a setting (status 2), did not vary among the configurations with
// successful runs, gnuplot is missing or fails, or the pictures cannot be
// written (status 1).
void Plot(Store& store, const std::string& x, const std::string& name);

#endif  // CAMPAGNA_REPORTS_H_

// campagna plot: figures of a campaign for papers, drawn by gnuplot into
// NAME.png, NAME.svg and NAME.pdf.
//
// Two kinds of figure:
//   - against a swept setting (--x): per configuration the mean of a run's
//     figure with its 95% confidence interval (--y total: the messages
//     without balancing; balanced: the balanced counts, the sums of the
//     per-round messages with balancing; ratio: the per-run ratio HSD/LKH;
//     difference: the per-run difference HSD - LKH).  These are the figures
//     of `campagna summary`, computed by the same functions (compare.h).
//   - per round (--rounds): against the users revoked so far, the mean over
//     the runs of a round's figure with its 95% interval (--y messages: each
//     scheme's messages without balancing; ratio: the round's HSD/LKH;
//     cover: the size of HSD's cover), from the stored rounds.
//
// A line joins the configurations that differ only in x (with --rounds, a
// line is a configuration).  Lines are told apart by the settings that vary
// independently of x and of the panel; each line has its colour, the same in
// every panel; in a figure of the schemes each has its look in the line's
// colour (HSD solid with discs, LKH dashed with squares).  --where
// OPTION=VALUE keeps the configurations that match; --panel OPTION draws one
// panel per value.
// Only configurations with successful runs are drawn.
#ifndef CAMPAGNA_PLOT_H_
#define CAMPAGNA_PLOT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "campagna/schemes.h"
#include "campagna/status.h"
#include "campagna/store.h"

// The command line of a plot, as given.
struct PlotRequest {
  std::string x;                   // --x: a setting (none with rounds)
  std::string y;                   // --y; empty: total, or messages with rounds
  bool rounds = false;             // --rounds
  std::vector<std::string> where;  // --where OPTION=VALUE[,VALUE...], each
  std::string panel;               // --panel OPTION; empty: one panel
};

// How a series is drawn: as the series of scheme k of kRunSchemes,
// SchemeStyle(k) (kHsd and kLkh: the first two), or as the one series of its
// line (ratio, difference, cover), kSingle, after every scheme's.
enum class SeriesStyle : size_t { kHsd = 0, kLkh = 1, kSingle = kSchemeCount };
static_assert(kSchemeCount >= 2, "a figure of a ratio compares two schemes");
constexpr SeriesStyle SchemeStyle(size_t k) { return static_cast<SeriesStyle>(k); }

struct PlotPoint {
  double x = 0;
  double mean = 0;
  double half_width = 0;  // of the 95% interval; 0 for a single run
  bool operator==(const PlotPoint&) const = default;
};

struct PlotSeries {
  size_t line = 0;  // index into PlotData::lines
  SeriesStyle style = SeriesStyle::kSingle;
  std::vector<PlotPoint> points;  // in order of x
};

struct PlotPanel {
  std::string title;  // "fan-out (-f) = 3"; empty for a figure of one panel
  std::vector<PlotSeries> series;
};

// A line of the figure: its settings ("r=16 f=3", empty when one line is
// all) and its colour ("#rrggbb").
struct PlotLine {
  std::string label;
  std::string colour;
};

struct PlotData {
  std::string title;  // what the figure shows
  std::string fixed;  // the settings every point shares, and the runs
  std::string x_label;
  std::string y_label;
  std::string single;         // the legend's name of a single series ("HSD/LKH")
  bool log2 = false;          // every x is a power of two: a base-2 x axis
  std::vector<double> ticks;  // the x values swept; empty: gnuplot's ticks
  std::optional<double>
      reference;  // a horizontal line: 1 for a ratio, 0 for a difference
  std::vector<PlotLine> lines;
  std::vector<PlotPanel> panels;  // in the numeric order of the panel's values
  std::string advice;  // for the user when a panel holds too many lines to read
};

// The figure `request` asks for, from the runs of `store`, in *plot.  Fails
// with status 2 (usage) when --x, --y, --where or --panel name no setting or
// figure, when --x is missing without --rounds or given with it, when
// --where is malformed or one of its options or values matches no
// configuration with successful runs, or --panel is --x; with status 1 when
// x or the panel's option does not vary among the configurations drawn,
// nothing is left to draw, or the store cannot be read.
Status BuildPlot(Store& store, const PlotRequest& request, PlotData* plot);

// Draws `plot` through gnuplot into NAME.png, NAME.svg and NAME.pdf, each
// put in place whole (an earlier picture stays until the new one is
// complete).  Fails (status 1) when gnuplot is missing, fails or takes too
// long, or a picture cannot be written; the pictures put in place before
// stay.
Status DrawPlot(const PlotData& plot, const std::string& name);

// BuildPlot, then DrawPlot; *plot receives what was drawn.
Status Plot(Store& store, const PlotRequest& request, const std::string& name,
            PlotData* plot);

#endif  // CAMPAGNA_PLOT_H_

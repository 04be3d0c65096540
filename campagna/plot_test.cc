#include "campagna/plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "campagna/status_testutil.h"
#include "tests/testutil.h"

namespace {

using testutil::Campagna;
using testutil::Ok;
using testutil::Slurp;
using testutil::TempDir;

PlotRequest Request(std::string x, std::string y = "", bool rounds = false,
                    std::vector<std::string> where = {}, std::string panel = "") {
  PlotRequest request;
  request.x = std::move(x);
  request.y = std::move(y);
  request.rounds = rounds;
  request.where = std::move(where);
  request.panel = std::move(panel);
  return request;
}

Configuration Parse(const std::vector<std::string>& args) {
  std::string error;
  auto configurations = ExpandSweep(args, &error);
  EXPECT_TRUE(configurations) << error;
  return configurations->front();
}

// The mean of `values` and the half-width of its 95% interval, worked out
// here with Student's t for the 1 and 2 degrees of freedom of 2 and 3 runs.
PlotPoint Point(double x, const std::vector<double>& values) {
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  const size_t n = values.size();
  const double t = n == 2 ? 12.706204736174707 : n == 3 ? 4.302652729749464 : 0;
  return {x, mean, n < 2 ? 0 : t * std::sqrt(squares / static_cast<double>(n - 1) / n)};
}

void ExpectPoints(const PlotSeries& series, const std::vector<PlotPoint>& expected) {
  ASSERT_EQ(series.points.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(series.points[i].x, expected[i].x);
    EXPECT_NEAR(series.points[i].mean, expected[i].mean,
                1e-12 * std::fabs(expected[i].mean));
    EXPECT_NEAR(series.points[i].half_width, expected[i].half_width,
                1e-9 * expected[i].half_width + 1e-15);
  }
}

// A run of two rounds whose figures follow from its settings and seed s:
//   round 0: revoked 1, HSD n + s (balanced f), LKH 2n (balanced 1), cover s
//   round 1: revoked 2, HSD f s (balanced 0), LKH 4s (balanced 0), cover 2
// so that its totals are HSD n + s + f s, LKH 2n + 4s, balanced counts f and
// 1; an HSD-only run has no LKH figures.
RunRecord RunOf(int64_t id, const Configuration& c, int32_t s) {
  RunRecord run;
  run.configuration = id;
  run.seed = s;
  run.ok = true;
  run.exit_status = 0;
  run.digest = std::string(64, 'f');
  const bool lkh = c.a != Schemes::kHsd;
  auto maybe = [lkh](int64_t v) {
    return lkh ? std::optional<int64_t>(v) : std::nullopt;
  };
  RoundRow first{1,        c.n + s, c.f,          maybe(2 * c.n),
                 maybe(1), s,       std::nullopt, std::nullopt};
  RoundRow second{2, c.f * s, 0, maybe(4 * s), maybe(0), 2, std::nullopt, std::nullopt};
  run.rounds = {first, second};
  const int64_t hsd = c.n + s + c.f * s;
  run.totals = {hsd, hsd + c.f, maybe(2 * c.n + 4 * s), maybe(2 * c.n + 4 * s + 1)};
  return run;
}

// -n 16,32 -f 2,4 with three runs each (seeds 1 to 3), -n 16 -f 2 -a hsd
// with three, and -n 32 -p 2 with one failed run only.
class PlotFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "c.db";
    store_ = Ok<std::unique_ptr<Store>>(&Store::Open, db_, OpenMode::kCreate);
    std::vector<Configuration> configurations;
    for (const char* n : {"16", "32"}) {
      for (const char* f : {"2", "4"})
        configurations.push_back(Parse({"-n", n, "-f", f}));
    }
    configurations.push_back(Parse({"-n", "16", "-f", "2", "-a", "hsd"}));
    configurations.push_back(Parse({"-n", "32", "-p", "2"}));
    const auto ids =
        Ok<std::vector<int64_t>>(*store_, &Store::Record, configurations, 1, 3);
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      for (int32_t s : {1, 2, 3})
        Ok<PutOutcome>(*store_, &Store::Put, RunOf(ids[i], configurations[i], s), false);
    }
    RunRecord failed;
    failed.configuration = ids.back();
    failed.seed = 1;
    failed.signal = 9;
    failed.reason = "killed";
    failed.digest = std::string(64, 'f');
    Ok<PutOutcome>(*store_, &Store::Put, failed, false);
  }

  PlotData Build(PlotRequest request) {
    return Ok<PlotData>(&BuildPlot, *store_, request);
  }

  TempDir dir_;
  std::string db_;
  std::unique_ptr<Store> store_;
};

std::vector<std::string> Labels(const PlotData& plot) {
  std::vector<std::string> labels;
  for (const PlotLine& line : plot.lines) labels.push_back(line.label);
  return labels;
}

// The figures against x are the summary's: per configuration the mean of
// the runs' totals, balanced counts, per-run ratios and differences with
// their 95% intervals; a line per value of the other settings that vary.
TEST_F(PlotFixture, AgainstXTheSummarysFigures) {
  const PlotData total = Build(Request("n"));
  EXPECT_EQ(total.x_label, "group size (-n)");
  EXPECT_EQ(total.ticks, (std::vector<double>{16, 32}));
  EXPECT_TRUE(total.log2);
  EXPECT_FALSE(total.reference);
  // p=1 is shared by every configuration drawn: the one of -p 2 failed.
  EXPECT_EQ(total.fixed, "r=1 p=1, 3 runs per configuration");
  EXPECT_EQ(Labels(total),
            (std::vector<std::string>{"f=2 a=hsd", "f=2 a=both", "f=4 a=both"}));
  ASSERT_EQ(total.panels.size(), 1u);
  const std::vector<PlotSeries>& s = total.panels[0].series;
  ASSERT_EQ(s.size(), 5u);  // the line of -a hsd has no LKH
  EXPECT_EQ(s[0].line, 0u);
  EXPECT_EQ(s[0].style, SeriesStyle::kHsd);
  EXPECT_EQ(s[1].line, 1u);
  EXPECT_EQ(s[2].style, SeriesStyle::kLkh);
  EXPECT_EQ(s[4].line, 2u);
  EXPECT_EQ(s[4].style, SeriesStyle::kLkh);
  // HSD n + 3s: 19, 22, 25 at n 16 (f 2); LKH 2n + 4s.
  ExpectPoints(s[1], {Point(16, {19, 22, 25}), Point(32, {35, 38, 41})});
  ExpectPoints(s[4], {Point(16, {36, 40, 44}), Point(32, {68, 72, 76})});
  ExpectPoints(s[0], {Point(16, {19, 22, 25})});

  const PlotData balanced = Build(Request("n", "balanced"));
  ExpectPoints(balanced.panels[0].series[3],
               {Point(16, {4, 4, 4}), Point(32, {4, 4, 4})});
  ExpectPoints(balanced.panels[0].series[4],
               {Point(16, {1, 1, 1}), Point(32, {1, 1, 1})});

  // One series per line, the HSD-only line left out, a reference at 1.
  const PlotData ratio = Build(Request("n", "ratio"));
  EXPECT_EQ(ratio.reference, 1.0);
  EXPECT_EQ(Labels(ratio), (std::vector<std::string>{"f=2 a=both", "f=4 a=both"}));
  ASSERT_EQ(ratio.panels[0].series.size(), 2u);
  EXPECT_EQ(ratio.panels[0].series[0].style, SeriesStyle::kSingle);
  ExpectPoints(ratio.panels[0].series[0], {Point(16, {19.0 / 36, 22.0 / 40, 25.0 / 44}),
                                           Point(32, {35.0 / 68, 38.0 / 72, 41.0 / 76})});
  ExpectPoints(ratio.panels[0].series[1], {Point(16, {21.0 / 36, 26.0 / 40, 31.0 / 44}),
                                           Point(32, {37.0 / 68, 42.0 / 72, 47.0 / 76})});
  const PlotData difference = Build(Request("n", "difference"));
  EXPECT_EQ(difference.reference, 0.0);
  ExpectPoints(difference.panels[0].series[1], {Point(16, {21 - 36, 26 - 40, 31 - 44}),
                                                Point(32, {37 - 68, 42 - 72, 47 - 76})});

  // Along f the users draw the lines; -r 1 is the batch of both.
  const PlotData along_f = Build(Request("-f", "total"));
  EXPECT_EQ(along_f.x_label, "fan-out (-f)");
  EXPECT_EQ(Labels(along_f),
            (std::vector<std::string>{"n=16 a=hsd", "n=16 a=both", "n=32 a=both"}));
}

// --where keeps the configurations that match (a list is any of its
// values, several --where all of them); --panel splits the figure by an
// option, a line keeping its colour in every panel.
TEST_F(PlotFixture, WhereAndPanels) {
  const PlotData kept = Build(Request("n", "ratio", false, {"f=4"}, ""));
  EXPECT_EQ(kept.fixed, "r=1 f=4 p=1 a=both, 3 runs per configuration");
  ASSERT_EQ(kept.lines.size(), 1u);
  EXPECT_EQ(kept.lines[0].label, "");
  EXPECT_EQ(Build(Request("n", "", false, {"-f=2,4", "a=both"}, "")).lines.size(), 2u);

  const PlotData panels = Build(Request("n", "total", false, {"a=both"}, "f"));
  ASSERT_EQ(panels.panels.size(), 2u);
  EXPECT_EQ(panels.panels[0].title, "fan-out (-f) = 2");
  EXPECT_EQ(panels.panels[1].title, "fan-out (-f) = 4");
  ASSERT_EQ(panels.lines.size(), 1u);
  for (const PlotPanel& panel : panels.panels) {
    ASSERT_EQ(panel.series.size(), 2u);
    EXPECT_EQ(panel.series[0].line, 0u);
    EXPECT_EQ(panel.series[1].line, 0u);
  }
  ExpectPoints(panels.panels[1].series[0],
               {Point(16, {21, 26, 31}), Point(32, {37, 42, 47})});

  // Lines across panels: the same line, the same colour; lines distinct.
  const PlotData by_scheme = Build(Request("n", "total", false, {}, "a"));
  ASSERT_EQ(by_scheme.panels.size(), 2u);
  EXPECT_EQ(by_scheme.panels[0].title, "schemes (-a) = hsd");
  EXPECT_EQ(Labels(by_scheme), (std::vector<std::string>{"f=2", "f=4"}));
  EXPECT_EQ(by_scheme.panels[0].series[0].line, by_scheme.panels[1].series[0].line);
  EXPECT_NE(by_scheme.lines[0].colour, by_scheme.lines[1].colour);
}

// Twelve lines of two settings: a family of shades per value of the first,
// never a colour twice.
TEST(PlotColours, FamiliesOfShadesNeverRepeat) {
  TempDir dir;
  auto store = Ok<std::unique_ptr<Store>>(&Store::Open, dir / "c.db", OpenMode::kCreate);
  std::vector<Configuration> configurations;
  for (const char* n : {"16", "32"}) {
    for (const char* r : {"1", "2", "4", "8"}) {
      for (const char* f : {"2", "3", "4"}) {
        configurations.push_back(Parse({"-n", n, "-r", r, "-f", f}));
      }
    }
  }
  const auto ids = Ok<std::vector<int64_t>>(*store, &Store::Record, configurations, 1, 1);
  for (size_t i = 0; i < ids.size(); ++i)
    Ok<PutOutcome>(*store, &Store::Put, RunOf(ids[i], configurations[i], 1), false);
  const PlotData plot = Ok<PlotData>(&BuildPlot, *store, Request("n"));
  ASSERT_EQ(plot.lines.size(), 12u);
  EXPECT_EQ(plot.lines[0].label, "r=1 f=2");  // both batches as one
  std::set<std::string> colours;
  for (const PlotLine& line : plot.lines) colours.insert(line.colour);
  EXPECT_EQ(colours.size(), 12u);
  EXPECT_EQ(plot.advice, "");
  // Per round, a line per configuration: 24 colours, none twice, and a word
  // that so many lines are hard to read.
  const PlotData rounds = Ok<PlotData>(&BuildPlot, *store, Request("", "", true));
  colours.clear();
  for (const PlotLine& line : rounds.lines) colours.insert(line.colour);
  EXPECT_EQ(colours.size(), 24u);
  EXPECT_EQ(
      rounds.advice,
      "24 lines in one panel are hard to tell apart: --where or --panel draw fewer");
}

// Per round: at round k the mean over the runs of the round's figure, at
// the round's revoked count.
TEST_F(PlotFixture, RoundsBandsOverTheRuns) {
  const PlotData messages = Build(Request("", "", true, {"n=16"}, ""));
  EXPECT_EQ(messages.x_label, "users revoked so far");
  EXPECT_TRUE(messages.ticks.empty());
  EXPECT_EQ(Labels(messages),
            (std::vector<std::string>{"f=2 a=hsd", "f=2 a=both", "f=4 a=both"}));
  const std::vector<PlotSeries>& s = messages.panels[0].series;
  ASSERT_EQ(s.size(), 5u);
  // f 4: HSD 16 + s, then 4s; LKH 32, then 4s.
  EXPECT_EQ(s[3].style, SeriesStyle::kHsd);
  ExpectPoints(s[3], {Point(1, {17, 18, 19}), Point(2, {4, 8, 12})});
  ExpectPoints(s[4], {Point(1, {32, 32, 32}), Point(2, {4, 8, 12})});

  const PlotData ratio = Build(Request("", "ratio", true, {"n=16"}, "f"));
  EXPECT_EQ(ratio.reference, 1.0);
  ASSERT_EQ(ratio.panels.size(), 2u);
  ASSERT_EQ(ratio.panels[0].series.size(), 1u);  // -a hsd has no ratio
  ExpectPoints(ratio.panels[0].series[0],
               {Point(1, {17.0 / 32, 18.0 / 32, 19.0 / 32}), Point(2, {0.5, 0.5, 0.5})});
  ExpectPoints(ratio.panels[1].series[0],
               {Point(1, {17.0 / 32, 18.0 / 32, 19.0 / 32}), Point(2, {1, 1, 1})});

  const PlotData cover = Build(Request("", "cover", true, {"f=2", "a=both"}, ""));
  EXPECT_EQ(Labels(cover), (std::vector<std::string>{"n=16", "n=32"}));
  ExpectPoints(cover.panels[0].series[1], {Point(1, {1, 2, 3}), Point(2, {2, 2, 2})});
}

// r is the batch of both schemes: along it the LKH batch draws no lines of
// its own, and configurations whose batches differ are refused.
TEST(PlotBatches, BothBatchesAsROnlyWhenTheyAreEqual) {
  TempDir dir;
  auto store = Ok<std::unique_ptr<Store>>(&Store::Open, dir / "c.db", OpenMode::kCreate);
  std::vector<Configuration> configurations = {Parse({"-n", "16", "-r", "2"}),
                                               Parse({"-n", "16", "-r", "4"})};
  auto ids = Ok<std::vector<int64_t>>(*store, &Store::Record, configurations, 1, 1);
  for (size_t i = 0; i < ids.size(); ++i)
    Ok<PutOutcome>(*store, &Store::Put, RunOf(ids[i], configurations[i], 1), false);
  const PlotData plot = Ok<PlotData>(&BuildPlot, *store, Request("r"));
  EXPECT_EQ(plot.x_label, "batch size (-r)");
  ASSERT_EQ(plot.lines.size(), 1u);
  EXPECT_EQ(plot.panels[0].series.size(), 2u);
  configurations.push_back(Parse({"-n", "16", "-rh", "2", "-rl", "8"}));
  ids = Ok<std::vector<int64_t>>(*store, &Store::Record, configurations, 1, 1);
  Ok<PutOutcome>(*store, &Store::Put, RunOf(ids[2], configurations[2], 1), false);
  PlotData refused;
  const Status mixed = BuildPlot(*store, Request("r"), &refused);
  EXPECT_EQ(mixed.exit_status(), kCampagnaExitFailure);
  EXPECT_NE(mixed.message().find("--x r needs configurations whose HSD and LKH "
                                 "batches are equal: use rh or rl"),
            std::string::npos)
      << mixed.message();
  // Along the LKH batch, the HSD batch (2, 4, 2) follows it.
  EXPECT_EQ(Ok<PlotData>(&BuildPlot, *store, Request("rl")).lines.size(), 1u);
  Ok<PlotData>(&BuildPlot, *store, Request("rl", "", false, {"r=2,4"}));
}

TEST_F(PlotFixture, Refusals) {
  const struct {
    PlotRequest request;
    int status;
    const char* message;
  } cases[] = {
      {Request("n", "", false, {"f"}), 2, "--where wants OPTION=VALUE, such as f=3"},
      {Request("n", "", false, {"=3"}), 2, "--where wants OPTION=VALUE"},
      {Request("n", "", false, {"q=3"}), 2, "--where q=3: \"q\" is not a setting"},
      {Request("n", "", false, {"f=x"}), 2, "--where f=x: \"x\" is not a decimal number"},
      {Request("n", "", false, {"f=2,,4"}), 2, "the list has an empty element"},
      {Request("n", "", false, {"a=all"}), 2, "a takes hsd, lkh or both, not \"all\""},
      {Request("n", "", false, {"f=2,3"}), 2,
       "--where f=2,3 matches no configuration with successful runs (f is 2 or 4 here)"},
      {Request("n", "", false, {"p=2"}), 2, "(p is 1 here)"},
      {Request("n", "", false, {"a=hsd", "f=4"}), 2,
       "no configuration with successful runs matches --where a=hsd --where f=4 "
       "together"},
      {Request("n", "", false, {}, "q"), 2, "--panel takes one of the settings"},
      {Request("n", "", false, {}, "-n"), 2, "--panel -n is the x axis already"},
      {Request("f", "", false, {}, "p"), 1,
       "--panel p: p does not vary among the configurations drawn "
       "(it is 1): one panel would hold them all"},
      {Request("f", "", false, {}, "r"), 1, "--panel r: r does not vary"},
      {Request("", "", false), 2, "plot wants --x SETTING"},
      {Request("n", "", true), 2, "--x does not go with it"},
      {Request("a"), 2,
       "--x takes one of the numeric settings n, r, rh, rl, t, f, p, xmin, xmax, not "
       "\"a\""},
      {Request("n", "cover"), 2, "--y takes total, balanced, ratio or difference"},
      {Request("", "total", true), 2, "--y with --rounds takes messages, ratio or cover"},
      {Request("p"), 1, "p does not vary among the configurations drawn (it is 1)"},
      {Request("n", "", false, {"n=32"}), 1, "n does not vary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    PlotData plot;
    const Status refused = BuildPlot(*store_, c.request, &plot);
    EXPECT_EQ(refused.exit_status(), c.status);
    EXPECT_NE(refused.message().find(c.message), std::string::npos) << refused.message();
  }
}

bool IsPicture(const std::string& path, const std::string& kind) {
  const std::string bytes = Slurp(path);
  if (kind == "png") return bytes.substr(1, 3) == "PNG";
  if (kind == "pdf") return bytes.substr(0, 5) == "%PDF-";
  return bytes.find("<svg") != std::string::npos;
}

// The command draws every figure through the real gnuplot, and refuses
// with status 2 (nothing written) what names no configuration.
TEST_F(PlotFixture, CommandDrawsThroughGnuplot) {
  const struct {
    std::vector<std::string> options;
  } figures[] = {
      {{"--x", "n"}},
      {{"--x", "n", "--y", "ratio", "--panel", "f", "--where", "a=both"}},
      {{"--x", "f", "--y", "difference", "--where", "n=16", "--where", "a=both"}},
      {{"--rounds", "--panel", "n"}},
      {{"--rounds", "--y", "cover", "--where", "f=2"}},
  };
  for (const auto& f : figures) {
    std::vector<std::string> args = {"plot", db_, "-o", dir_ / "figure"};
    args.insert(args.end(), f.options.begin(), f.options.end());
    SCOPED_TRACE(args.back());
    std::filesystem::remove(dir_ / "figure.png");
    const auto r = Campagna(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* kind : {"png", "svg", "pdf"}) {
      EXPECT_TRUE(IsPicture(dir_ / (std::string("figure.") + kind), kind)) << kind;
    }
  }
  const auto r =
      Campagna({"plot", db_, "--x", "n", "--where", "f=3", "-o", dir_ / "none"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--where f=3 matches no configuration"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.png"));
}

TEST(DrawPlot, WithoutGnuplotNothingIsWritten) {
  TempDir dir;
  PlotData plot;
  plot.x_label = "group size (-n)";
  plot.lines = {{"", "#1f77b4"}};
  plot.panels = {{"", {{0, SeriesStyle::kHsd, {{16, 10, 1}, {32, 20, 2}}}}}};
  const std::string path = std::getenv("PATH");
  setenv("PATH", dir.path().c_str(), 1);
  const Status drawn = DrawPlot(plot, dir / "again");
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(drawn.exit_status(), kCampagnaExitFailure);
  EXPECT_NE(drawn.message().find("gnuplot not found"), std::string::npos)
      << drawn.message();
  EXPECT_FALSE(std::filesystem::exists(dir / "again.png"));
}

}  // namespace

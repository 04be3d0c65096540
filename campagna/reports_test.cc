#include "campagna/reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "campagna/error.h"
#include "tests/testutil.h"

namespace {

using testutil::Capture;
using testutil::Slurp;
using testutil::TempDir;

Configuration Parse(const std::vector<std::string>& args) {
  std::string error;
  auto configurations = ExpandSweep(args, &error);
  EXPECT_TRUE(configurations) << error;
  return configurations->front();
}

RunRecord StoredRunOf(int64_t configuration, int32_t seed, RunTotals totals) {
  RunRecord run;
  run.configuration = configuration;
  run.seed = seed;
  run.ok = true;
  run.exit_status = 0;
  run.wall_seconds = 0.5 * seed;
  run.digest = std::string(64, 'f');
  run.totals = totals;
  RoundRow row;
  row.revoked = 16;
  row.hsd = totals.hsd;
  row.hsd_balanced = totals.hsd ? std::optional<int64_t>(1) : std::nullopt;
  row.lkh = totals.lkh;
  row.lkh_balanced = totals.lkh ? std::optional<int64_t>(2) : std::nullopt;
  row.cover = totals.hsd ? std::optional<int64_t>(0) : std::nullopt;
  run.rounds = {row};
  return run;
}

// Three configurations: three successful runs and a failed one, one run of
// HSD alone, none at all.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Store::Open(dir_ / "c.db", OpenMode::kCreate);
    ids_ = store_->Record(
        {Parse({"-n", "16"}), Parse({"-n", "32", "-a", "hsd"}), Parse({"-n", "64"})}, 1,
        2);
    store_->Put(StoredRunOf(ids_[0], 1, {10, 20, 30, 40}), false);
    store_->Put(StoredRunOf(ids_[0], 2, {12, 24, 31, 46}), false);
    store_->Put(StoredRunOf(ids_[0], 3, {14, 28, 31, 52}), false);
    RunRecord failed;
    failed.configuration = ids_[0];
    failed.seed = 4;
    failed.signal = 9;
    failed.reason = "il simulatore e' stato terminato dal segnale SIGKILL";
    failed.digest = std::string(64, 'f');
    store_->Put(failed, false);
    store_->Put(StoredRunOf(ids_[1], 1, {7, 15, std::nullopt, std::nullopt}), false);
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::vector<int64_t> ids_;
};

TEST_F(Reports, Status) {
  Capture out;
  WriteStatus(*store_, out.file());
  EXPECT_EQ(
      out.str(),
      "configurazione             richieste  riuscite  fallite  mancanti\n"
      "-n 16 -r 1                         2         3        1         0\n"
      "-n 32 -r 1 -a hsd                  2         1        0         1\n"
      "-n 64 -r 1                         2         0        0         2\n"
      "totale (3 configurazioni)          6         4        1         3\n"
      "simulatore: SHA-256 ffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
      "ffffff\n"
      "esecuzioni fallite:\n"
      "  -n 16 -r 1 -s 4: il simulatore e' stato terminato dal segnale SIGKILL\n");
}

// The figures statistiche.dat would give: means truncated to six decimals,
// deviations and half-widths (Student's t, 2 degrees of freedom) rounded.
TEST_F(Reports, SummaryGivesTheBatchRunnersStatisticsOfTheTotals) {
  Capture out;
  WriteSummary(*store_, out.file());
  const std::string text = out.str();
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> l;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) l.push_back(line);
    return l;
  }();
  ASSERT_EQ(lines.size(), 4u) << text;
  auto fields = [](const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string w; in >> w;) f.push_back(w);
    return f;
  };
  EXPECT_EQ(fields(lines[0]),
            (std::vector<std::string>{
                "configurazione", "esecuzioni", "fallite", "media_hsd", "dev_hsd",
                "ic95_hsd", "media_hsd_bil", "dev_hsd_bil", "ic95_hsd_bil", "media_lkh",
                "dev_lkh", "ic95_lkh", "media_lkh_bil", "dev_lkh_bil", "ic95_lkh_bil",
                "hsd/lkh", "hsd/lkh_bil"}));
  EXPECT_EQ(fields(lines[1]),
            (std::vector<std::string>{
                "-n",        "16",        "-r",        "1",        "3",
                "1",         "12.000000", "2.000000",  "4.968275", "24.000000",
                "4.000000",  "9.936551",  "30.666666", "0.577350", "1.434218",
                "46.000000", "6.000000",  "14.904826", "0.391304", "0.521739"}));
  EXPECT_EQ(fields(lines[2]),
            (std::vector<std::string>{
                "-n",       "32",       "-r",       "1",        "-a",       "hsd",
                "1",        "0",        "7.000000", "0.000000", "0.000000", "15.000000",
                "0.000000", "0.000000", "-",        "-",        "-",        "-",
                "-",        "-",        "-",        "-"}));
  EXPECT_EQ(fields(lines[3]), (std::vector<std::string>{
                                  "-n", "64", "-r", "1", "0", "0", "-", "-", "-", "-",
                                  "-",  "-",  "-",  "-", "-", "-", "-", "-", "-", "-"}));
  // The columns line up under their headers.
  EXPECT_EQ(lines[0].size(), lines[1].size());
  EXPECT_EQ(lines[1].size(), lines[3].size());
}

TEST_F(Reports, ExportIsTidyCsv) {
  Capture runs;
  EXPECT_EQ(WriteExport(*store_, false, runs.file()), 1);
  EXPECT_EQ(
      runs.str(),
      "configuration,options,n,rh,rl,t,f,p,a,xmin,xmax,seed,status,exit_status,signal,"
      "wall_seconds,hsd_total,hsd_balanced_total,lkh_total,lkh_balanced_total\n"
      "1,-n 16 -r 1,16,1,1,16,3,1,both,0,0,1,ok,0,,0.500,10,20,30,40\n"
      "1,-n 16 -r 1,16,1,1,16,3,1,both,0,0,2,ok,0,,1.000,12,24,31,46\n"
      "1,-n 16 -r 1,16,1,1,16,3,1,both,0,0,3,ok,0,,1.500,14,28,31,52\n"
      "1,-n 16 -r 1,16,1,1,16,3,1,both,0,0,4,failed,,9,0.000,,,,\n"
      "2,-n 32 -r 1 -a hsd,32,1,1,32,3,1,hsd,0,0,1,ok,0,,0.500,7,15,,\n");
  Capture rounds;
  EXPECT_EQ(WriteExport(*store_, true, rounds.file()), 1);
  EXPECT_EQ(rounds.str(),
            "configuration,options,n,rh,rl,t,f,p,a,xmin,xmax,seed,round,revoked,hsd,"
            "hsd_balanced,lkh,lkh_balanced,cover,inserted,deleted\n"
            "1,-n 16 -r 1,16,1,1,16,3,1,both,0,0,1,0,16,10,1,30,2,0,,\n"
            "1,-n 16 -r 1,16,1,1,16,3,1,both,0,0,2,0,16,12,1,31,2,0,,\n"
            "1,-n 16 -r 1,16,1,1,16,3,1,both,0,0,3,0,16,14,1,31,2,0,,\n"
            "2,-n 32 -r 1 -a hsd,32,1,1,32,3,1,hsd,0,0,1,0,16,7,1,,,0,,\n");
  // Into a file, whole.
  EXPECT_EQ(WriteExportFile(*store_, false, dir_ / "runs.csv"), 1);
  EXPECT_EQ(Slurp(dir_ / "runs.csv"), runs.str());
  EXPECT_THROW(WriteExportFile(*store_, false, dir_ / "missing/runs.csv"), CampaignError);
}

// Lines of a plot: one per value of the settings that vary independently of
// x; settings that follow x (the target follows the users) draw none.
TEST(BuildPlot, OneLinePerValueOfTheOtherSweptSettings) {
  TempDir dir;
  auto store = Store::Open(dir / "c.db", OpenMode::kCreate);
  std::vector<Configuration> configurations;
  for (const char* n : {"16", "32", "64"}) {
    for (const char* f : {"2", "4"}) configurations.push_back(Parse({"-n", n, "-f", f}));
  }
  configurations.push_back(Parse({"-n", "32", "-f", "2", "-a", "hsd"}));
  const auto ids = store->Record(configurations, 1, 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool hsd_only = configurations[i].a == Schemes::kHsd;
    for (int32_t seed : {1, 2}) {
      const int64_t v = configurations[i].n + seed;
      store->Put(
          StoredRunOf(ids[i], seed,
                      {v, 2 * v, hsd_only ? std::nullopt : std::optional<int64_t>(3 * v),
                       hsd_only ? std::nullopt : std::optional<int64_t>(4 * v)}),
          false);
    }
  }
  const PlotData plot = BuildPlot(Summarise(*store), "n");
  EXPECT_TRUE(plot.log2);
  EXPECT_EQ(plot.x_label, "utenti (-n)");
  std::vector<std::string> titles;
  for (const PlotSeries& s : plot.series) titles.push_back(s.title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"HSD f=2 a=both", "HSD f=2 a=both",
                                      "LKH f=2 a=both", "LKH f=2 a=both", "HSD f=2 a=hsd",
                                      "HSD f=2 a=hsd", "HSD f=4 a=both", "HSD f=4 a=both",
                                      "LKH f=4 a=both", "LKH f=4 a=both"}));
  const PlotSeries& hsd_f2 = plot.series[0];
  EXPECT_EQ(hsd_f2.total, 0u);
  EXPECT_EQ(plot.series[1].total, 1u);
  EXPECT_EQ(plot.series[3].total, 3u);
  EXPECT_EQ(plot.series[3].line, 0u);
  EXPECT_EQ(plot.series[4].line, 1u);
  EXPECT_EQ(plot.series[9].line, 2u);
  ASSERT_EQ(hsd_f2.points.size(), 3u);
  EXPECT_EQ(hsd_f2.points[0][0], 16);
  EXPECT_DOUBLE_EQ(hsd_f2.points[0][1], 17.5);  // runs of 17 and 18
  EXPECT_DOUBLE_EQ(hsd_f2.points[0][2], HalfWidthFactor95(2) * std::sqrt(0.5));
  EXPECT_EQ(hsd_f2.points[2][0], 64);

  // Along f the users draw the lines (the target follows them).
  const PlotData along_f = BuildPlot(Summarise(*store), "-f");
  EXPECT_TRUE(along_f.log2);
  EXPECT_EQ(along_f.series[0].title, "HSD n=16 a=both");
  EXPECT_EQ(along_f.series.size(), 14u);

  const struct {
    const char* x;
    int status;
    const char* message;
  } refusals[] = {
      {"p", kCampagnaExitFailure, "l'impostazione p non varia"},
      {"x", kCampagnaExitUsage, "--x vuole una delle impostazioni numeriche"},
      {"a", kCampagnaExitUsage, "non \"a\""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.x);
    try {
      BuildPlot(Summarise(*store), r.x);
      ADD_FAILURE() << "no refusal";
    } catch (const CampaignError& e) {
      EXPECT_EQ(e.status(), r.status);
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

TEST(BuildPlot, BothBatchesAsROnlyWhenTheyAreEqual) {
  TempDir dir;
  auto store = Store::Open(dir / "c.db", OpenMode::kCreate);
  const auto ids = store->Record(
      {Parse({"-n", "16", "-r", "2"}), Parse({"-n", "16", "-r", "4"})}, 1, 1);
  for (int64_t id : ids) store->Put(StoredRunOf(id, 1, {1, 2, 3, 4}), false);
  const PlotData plot = BuildPlot(Summarise(*store), "r");
  ASSERT_EQ(plot.series.size(), 4u);  // the LKH batch follows: no lines of its own
  EXPECT_EQ(plot.series[0].title, "HSD");
  const auto mixed = store->Record({Parse({"-n", "16", "-rh", "2", "-rl", "8"})}, 1, 1);
  store->Put(StoredRunOf(mixed[0], 1, {1, 2, 3, 4}), false);
  EXPECT_THROW(BuildPlot(Summarise(*store), "r"), CampaignError);
  // Along the LKH batch, the HSD batch (2, 4, 2) follows it.
  EXPECT_EQ(BuildPlot(Summarise(*store), "rl").series.size(), 4u);
}

TEST(DrawPlot, WritesPngAndSvgThroughGnuplot) {
  TempDir dir;
  PlotData plot;
  plot.x_label = "utenti (-n)";
  plot.log2 = true;
  plot.series.push_back({"HSD", 0, 0, {{16, 10, 1}, {32, 20, 2}}});
  plot.series.push_back({"LKH", 0, 3, {{16, 12, 1}, {32, 30, 0}}});
  DrawPlot(plot, dir / "grafico");
  EXPECT_EQ(Slurp(dir / "grafico.png").substr(1, 3), "PNG");
  EXPECT_NE(Slurp(dir / "grafico.svg").find("<svg"), std::string::npos);

  // Without gnuplot on the PATH.
  const std::string path = std::getenv("PATH");
  setenv("PATH", dir.path().c_str(), 1);
  try {
    DrawPlot(plot, dir / "again");
    ADD_FAILURE() << "drawn without gnuplot";
  } catch (const CampaignError& e) {
    EXPECT_NE(std::string(e.what()).find("gnuplot non trovato"), std::string::npos);
  }
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "again.png"));
}

}  // namespace

/*
 * Checks the summary and compare tables against intervals worked out by hand. The configurations
 * are built in memory, without a store: option lists go through ExpandSweep, and totals in their
 * stored form go through TotalsOf, so the tables see the same shapes as in a real campaign. One
 * fixture serves the table tests, and the row numbers they use depend on its values and order.
 */
#include "campagna/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runner/statistiche.h"

namespace {

// t(0.975) with 2 degrees of freedom, in closed form: three runs.
const double kT2 = 0.95 / std::sqrt(2 * 0.975 * 0.025);

// Keeps only the first configuration of the expansion, so `args` should give one value per option.
Configuration Parse(const std::vector<std::string>& args) {
  std::string error;
  auto configurations = ExpandSweep(args, &error);
  EXPECT_TRUE(configurations) << error;
  return configurations->front();
}

// `runs` holds totals in the stored form, the balanced figure still including the plain one;
// TotalsOf separates them here. The failed count stays 0.
ConfigurationRuns Runs(int64_t id, const std::vector<std::string>& args,
                       const std::map<int32_t, RunTotals>& runs) {
  ConfigurationRuns c;
  c.configuration.id = id;
  c.configuration.settings = Parse(args);
  c.configuration.options = c.configuration.settings.Options();
  for (const auto& [seed, totals] : runs) c.runs[seed] = TotalsOf(totals);
  return c;
}

// -n 64 -r 16,4 -f 2,3 (swept in that order: r = 16 is the first value),
// three seeds each.  Totals are {HSD, HSD + balanced, LKH, LKH + balanced},
// as totale.dat writes them.
std::vector<ConfigurationRuns> Fixture() {
  // Configuration 2 has only seeds 1 and 2, and configuration 4 has no runs at all. The latter
  // exercises the empty mean in the summary and a group without common seeds in the comparison.
  return {
      Runs(1, {"-n", "64", "-r", "16", "-f", "2"},
           {{1, {50, 110, 100, 200}}, {2, {60, 130, 100, 210}}, {3, {70, 150, 100, 220}}}),
      Runs(2, {"-n", "64", "-r", "16", "-f", "3"},
           {{1, {40, 80, 80, 160}}, {2, {40, 80, 80, 160}}}),
      Runs(3, {"-n", "64", "-r", "4", "-f", "2"},
           {{1, {55, 120, 130, 260}}, {2, {67, 140, 130, 260}}, {3, {79, 160, 130, 260}}}),
      Runs(4, {"-n", "64", "-r", "4", "-f", "3"}, {}),
  };
}

// 28731 - 14361 = 14370. LKH has a plain total but no balanced figure, so its balanced total must
// be missing rather than -100.
TEST(CompareTest, TotalsWithBalancingAreTheBalancedCounts) {
  const Totals t = TotalsOf({14361, 28731, 100, std::nullopt});
  EXPECT_EQ(t[0], 14361);
  EXPECT_EQ(t[1], 14370);  // the sum of the per-round balanced counts
  EXPECT_EQ(t[2], 100);
  EXPECT_FALSE(t[3]);
}

// The fixture lists r = 16 first, and as text "16" would also sort before "4", so only a numeric
// sort gives the expected order. The batches are equal throughout, hence one column "r".
TEST(CompareTest, SummaryLabelsBySweptSettingsInNumericOrder) {
  const ReportTable table = SummaryTable(Fixture());
  EXPECT_EQ(table.fixed, (std::vector<std::pair<std::string, std::string>>{
                             {"n", "64"}, {"t", "all"}, {"p", "1"}, {"a", "both"}}));
  ASSERT_GE(table.columns.size(), 4u);
  EXPECT_EQ(table.columns[0], "r");
  EXPECT_EQ(table.columns[1], "f");
  ASSERT_EQ(table.rows.size(), 4u);
  const char* order[][2] = {{"4", "2"}, {"4", "3"}, {"16", "2"}, {"16", "3"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(table.rows[i][0].text, order[i][0]);
    EXPECT_EQ(table.rows[i][1].text, order[i][1]);
  }
  // Row 1 is r = 4, f = 3, the configuration without runs. Two labels come first, so column 2 is
  // the run count and column 4 the mean of hsd.
  EXPECT_EQ(table.rows[1][2].integer, 0);                 // runs
  EXPECT_EQ(table.rows[1][4].kind, Cell::Kind::kEmpty);  // no mean of no run
}

TEST(CompareTest, SummaryPairedRatioAndDifferenceByHand) {
  const ReportTable table = SummaryTable(Fixture());
  const std::vector<Cell>& row = table.rows[2];  // r = 16, f = 2
  // Returns a copy of the cell under that heading. An unknown name records a failure and yields an
  // empty cell, so the test goes on.
  auto column = [&](const std::string& name) {
    for (size_t i = 0; i < table.columns.size(); ++i) {
      if (table.columns[i] == name) return row[i];
    }
    ADD_FAILURE() << name;
    return Cell();
  };
  // HSD 50, 60, 70: mean 60, s 10.
  EXPECT_DOUBLE_EQ(column("hsd").interval.mean, 60);
  // The half-width is t * s / sqrt(n): about 4.303 * 10 / 1.732 = 24.84.
  EXPECT_NEAR(column("hsd").interval.half_width, kT2 * 10 / std::sqrt(3.0), 1e-9);
  // Balanced HSD 60, 70, 80 (the totale.dat line less the total).
  EXPECT_DOUBLE_EQ(column("hsd_balanced").interval.mean, 70);
  // Per-run ratios 0.5, 0.6, 0.7: mean 0.6, s 0.1.
  EXPECT_DOUBLE_EQ(column("hsd/lkh").interval.mean, 0.6);
  EXPECT_NEAR(column("hsd/lkh").interval.half_width, kT2 * 0.1 / std::sqrt(3.0), 1e-12);
  // Balanced: 60/100, 70/110, 80/120.
  const double r[] = {0.6, 70.0 / 110, 80.0 / 120};
  const double mean = (r[0] + r[1] + r[2]) / 3;
  // The sample deviation divides by n - 1, here 2.
  const double s = std::sqrt(((r[0] - mean) * (r[0] - mean) + (r[1] - mean) * (r[1] - mean) +
                              (r[2] - mean) * (r[2] - mean)) /
                             2);
  // The mean of the per-run ratios is about 0.6343; dividing the sums instead, 210/330, would give
  // 0.6364 and fail.
  EXPECT_NEAR(column("hsd/lkh_balanced").interval.mean, mean, 1e-15);
  EXPECT_NEAR(column("hsd/lkh_balanced").interval.half_width, kT2 * s / std::sqrt(3.0), 1e-12);
  // Differences -50, -40, -30.
  EXPECT_DOUBLE_EQ(column("hsd-lkh").interval.mean, -40);
  EXPECT_NEAR(column("hsd-lkh").interval.half_width, kT2 * 10 / std::sqrt(3.0), 1e-9);
}

// Comparing by r takes it out of the labels, which leaves f. The f = 3 group also has two members,
// but one has no runs, so it adds no rows; the four rows are the four totals of f = 2.
TEST(CompareTest, CompareByBatchPairsOnCommonSeeds) {
  ReportTable table;
  std::string error;
  ASSERT_TRUE(CompareTable(Fixture(), "-r", &table, &error)) << error;
  EXPECT_EQ(table.columns,
            (std::vector<std::string>{"f", "r", "against", "total", "pairs", "difference",
                                      "difference_unpaired", "ratio", "ratio_unpaired"}));
  // Only f = 2 has two configurations with runs; r = 16 was swept first.
  ASSERT_EQ(table.rows.size(), 4u);
  const std::vector<Cell>& hsd = table.rows[0];
  EXPECT_EQ(hsd[0].text, "2");
  EXPECT_EQ(hsd[1].text, "4");
  EXPECT_EQ(hsd[2].text, "16");
  EXPECT_EQ(hsd[3].text, "hsd");
  EXPECT_EQ(hsd[4].integer, 3);
  // HSD 55, 67, 79 against 50, 60, 70: differences 5, 7, 9 (mean 7, s 2).
  EXPECT_DOUBLE_EQ(hsd[5].interval.mean, 7);
  EXPECT_NEAR(hsd[5].interval.half_width, kT2 * 2 / std::sqrt(3.0), 1e-9);
  // Unpaired: variances of the means 144/3 and 100/3, Welch-Satterthwaite
  // df (244/3)^2 / ((48^2 + (100/3)^2) / 2).
  const double va = 144.0 / 3, vb = 100.0 / 3;
  // With 48 and 33.33 this is 6615.1 / 1707.6, about 3.87 degrees of freedom.
  const double df = (va + vb) * (va + vb) / ((va * va + vb * vb) / 2);
  EXPECT_DOUBLE_EQ(hsd[6].interval.mean, 7);
  EXPECT_NEAR(hsd[6].interval.half_width, StudentQuantile975(df) * std::sqrt(va + vb), 1e-9);
  // Pairing cancels the spread between seeds: the differences deviate by 2, the totals themselves
  // by 12 and 10.
  EXPECT_GT(hsd[6].interval.half_width, 5 * hsd[5].interval.half_width);
  // Ratios 1.1, 67/60, 79/70.
  EXPECT_NEAR(hsd[7].interval.mean, (1.1 + 67.0 / 60 + 79.0 / 70) / 3, 1e-15);
  // The ratio of means, 201/180, is not the mean of the ratios, which is about 1.1151.
  EXPECT_NEAR(hsd[8].interval.mean, 67.0 / 60, 1e-15);
  EXPECT_EQ(table.rows[2][3].text, "lkh");  // constant LKH totals: no spread
  EXPECT_EQ(table.rows[2][5].interval.half_width, 0);
}

// "seed" is not a setting that can be compared by. "n" is, but every configuration has n = 64, so
// each ends up alone in its group.
TEST(CompareTest, CompareRefusals) {
  ReportTable table;
  std::string error;
  EXPECT_FALSE(CompareTable(Fixture(), "seed", &table, &error));
  EXPECT_NE(error.find("--by takes one of"), std::string::npos);
  EXPECT_FALSE(CompareTable(Fixture(), "n", &table, &error));
  EXPECT_EQ(error, "no two configurations differ only in n");
}

}  // namespace

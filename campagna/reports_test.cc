/*
 * Checks the status table, the summary and the CSV exports against one small campaign built afresh
 * for each test. SetUp records three configurations and stores hand-made runs through Store::Put,
 * so no simulator is run and each expected figure can be worked out by hand. The tests then call
 * the writers on a captured stream and compare the text, whole where the format matters and by
 * number where rounding does. The Status test also adds runs of its own between two calls.
 */
#include "campagna/reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "campagna/compare.h"
#include "campagna/status_testutil.h"
#include "tests/testutil.h"

namespace {

using testutil::Capture;
using testutil::Ok;
using testutil::Slurp;
using testutil::TempDir;

// Gives the first configuration of the sweep, so `args` should name a single value per setting.
Configuration Parse(const std::vector<std::string>& args) {
  std::string error;
  auto configurations = ExpandSweep(args, &error);
  EXPECT_TRUE(configurations) << error;
  return configurations->front();
}

// Builds a successful run with one round. Totals are listed as HSD, HSD balanced, LKH, LKH
// balanced: {10, 20, 30, 40} makes 20 the balanced HSD total.
RunRecord StoredRunOf(int64_t configuration, int32_t seed, RunTotals totals) {
  RunRecord run;
  run.configuration = configuration;
  run.seed = seed;
  run.ok = true;
  run.exit_status = 0;
  // Differs from seed to seed, so that the export shows 0.500, 1.000 and 1.500 and a mixed-up row
  // would be noticed.
  run.wall_seconds = 0.5 * seed;
  // The same 64 digits for each run, the length of a SHA-256 in hexadecimal; status then prints a
  // single simulator line.
  run.digest = std::string(64, 'f');
  run.totals = totals;
  RoundRow row;
  row.revoked = 16;
  row.schemes[0].count = totals.schemes[0].count;
  // The round's balanced counts are fixed markers, 1 for the first scheme and 2 for the second,
  // not derived from the totals. They make the columns easy to tell apart in the rounds export. A
  // scheme that did not run has neither count.
  row.schemes[0].balanced =
      totals.schemes[0].count ? std::optional<int64_t>(1) : std::nullopt;
  row.schemes[1].count = totals.schemes[1].count;
  row.schemes[1].balanced =
      totals.schemes[1].count ? std::optional<int64_t>(2) : std::nullopt;
  row.cover = totals.schemes[0].count ? std::optional<int64_t>(0) : std::nullopt;
  run.rounds = {row};
  return run;
}

// Three configurations: three successful runs and a failed one, one run of
// HSD alone, none at all.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Ok<std::unique_ptr<Store>>(&Store::Open, dir_ / "c.db", OpenMode::kCreate);
    // Two runs are requested per configuration from seed 1 on. ids_ follows the order of the
    // vector, so ids_[0] is n 16, ids_[1] n 32 and ids_[2] n 64.
    ids_ = Ok<std::vector<int64_t>>(
        *store_, &Store::Record,
        std::vector<Configuration>{Parse({"-n", "16"}), Parse({"-n", "32", "-a", "hsd"}),
                                   Parse({"-n", "64"})},
        1, 2);
    Ok<PutOutcome>(*store_, &Store::Put, StoredRunOf(ids_[0], 1, {10, 20, 30, 40}),
                   false);
    Ok<PutOutcome>(*store_, &Store::Put, StoredRunOf(ids_[0], 2, {12, 24, 31, 46}),
                   false);
    // Seed 3, like the failed seed 4 below, lies beyond the two requested runs. Status therefore
    // shows 2 requested but 3 ok, and none missing.
    Ok<PutOutcome>(*store_, &Store::Put, StoredRunOf(ids_[0], 3, {14, 28, 31, 52}),
                   false);
    // A run killed by a signal: exit_status and the totals stay unset and must come out as empty
    // fields, while signal is 9.
    RunRecord failed;
    failed.configuration = ids_[0];
    failed.seed = 4;
    failed.signal = 9;
    failed.reason = "the simulator was killed by signal SIGKILL";
    failed.digest = std::string(64, 'f');
    Ok<PutOutcome>(*store_, &Store::Put, failed, false);
    // HSD alone, so both LKH totals are absent rather than 0.
    Ok<PutOutcome>(*store_, &Store::Put,
                   StoredRunOf(ids_[1], 1, {7, 15, std::nullopt, std::nullopt}), false);
  }

  // Declared before store_ and so destroyed after it: the database file lies in this directory,
  // which must outlast the open store.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::vector<int64_t> ids_;
};

// Per configuration the counts and the precision reached (HSD 10, 12, 14;
// balanced LKH 10, 15, 21, the widest: 4.303 * 5.508 / sqrt(3) / 15.33 =
// 0.892), "-" below two runs, the campaign's that of its least precise
// configuration; with --precision, whether each met it (n 16 only with all
// three runs: HSD 10, 12 gives 1.16) and how many did.
TEST_F(Reports, Status) {
  // Precision 0 asks nothing, so there is no "met" column. The total's precision is "-" because
  // two of the configurations have fewer than two runs.
  Capture plain;
  ASSERT_TRUE(WriteStatus(*store_, 0, plain.file()).ok());
  EXPECT_EQ(
      plain.str(),
      "configuration             requested  ok  failed  missing  precision\n"
      "-n 16 -r 1                        2   3       1        0      0.892\n"
      "-n 32 -r 1 -a hsd                 2   1       0        1          -\n"
      "-n 64 -r 1                        2   0       0        2          -\n"
      "total (3 configurations)          6   4       1        3          -\n"
      "simulator: SHA-256 ffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
      "ffffff\n"
      "failed runs:\n"
      "  -n 16 -r 1 -s 4: the simulator was killed by signal SIGKILL\n");

  // HSD alone 7, 9: 12.706 * sqrt(2) / sqrt(2) / 8 = 1.59; n 64 the same
  // totals twice: 0.
  Ok<PutOutcome>(*store_, &Store::Put,
                 StoredRunOf(ids_[1], 2, {9, 19, std::nullopt, std::nullopt}), false);
  Ok<PutOutcome>(*store_, &Store::Put, StoredRunOf(ids_[2], 1, {10, 20, 30, 40}), false);
  // With equal totals in both runs every half-width is 0, which meets any precision above 0.
  Ok<PutOutcome>(*store_, &Store::Put, StoredRunOf(ids_[2], 2, {10, 20, 30, 40}), false);
  Capture asked;
  // 0.9 lies just above the 0.892 that n 16 reaches with three runs and below the 1.59 of n 32, so
  // the column has to show both answers.
  ASSERT_TRUE(WriteStatus(*store_, 0.9, asked.file()).ok());
  // Cut before the digest and the failed runs, which the first half of the test has compared
  // already.
  EXPECT_EQ(asked.str().substr(0, asked.str().find("simulator:")),
            "configuration             requested  ok  failed  missing  precision  met\n"
            "-n 16 -r 1                        2   3       1        0      0.892  yes\n"
            "-n 32 -r 1 -a hsd                 2   2       0        0       1.59   no\n"
            "-n 64 -r 1                        2   2       0        0          0  yes\n"
            "total (3 configurations)          6   7       1        0       1.59    2\n");
}

// The summary read from a store: runs and failures counted, the balanced
// totals as the sums of the balanced counts (the stored line less the total),
// the configurations with no run left empty.
TEST_F(Reports, SummaryOfTheStoredRuns) {
  Capture out;
  ASSERT_TRUE(WriteSummary(*store_, TableFormat::kCsv, 0, out.file()).ok());
  std::istringstream in(out.str());
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    // Splitting at each comma is enough here, as no field of this table contains one.
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    // getline yields no field after a final comma: "a,b," would give two fields instead of three.
    // The empty one is added so that the column indexes hold.
    if (!line.empty() && line.back() == ',') fields.push_back("");
    rows.push_back(fields);
  }
  // The header and one row per configuration, including the one without runs.
  ASSERT_EQ(rows.size(), 4u) << out.str();
  EXPECT_EQ(rows[0], (std::vector<std::string>{"r",
                                               "t",
                                               "f",
                                               "p",
                                               "n",
                                               "runs",
                                               "failed",
                                               "hsd",
                                               "hsd_half_width",
                                               "hsd_balanced",
                                               "hsd_balanced_half_width",
                                               "lkh",
                                               "lkh_half_width",
                                               "lkh_balanced",
                                               "lkh_balanced_half_width",
                                               "hsd/lkh",
                                               "hsd/lkh_half_width",
                                               "hsd/lkh_balanced",
                                               "hsd/lkh_balanced_half_width",
                                               "hsd-lkh",
                                               "hsd-lkh_half_width",
                                               "hsd-lkh_balanced",
                                               "hsd-lkh_balanced_half_width",
                                               "precision"}));
  // Student's t for 95% with two degrees of freedom, from the closed form (2p - 1) / sqrt(2p(1 -
  // p)) at p = 0.975: 0.95 / 0.2208 = 4.303. It fits three runs only.
  const double t2 = 0.95 / std::sqrt(2 * 0.975 * 0.025);
  auto number = [](const std::string& field) {
    return std::strtod(field.c_str(), nullptr);
  };
  const std::vector<std::string>& n16 = rows[1];
  EXPECT_EQ(n16[4], "16");
  EXPECT_EQ(n16[5], "3");
  EXPECT_EQ(n16[6], "1");
  EXPECT_DOUBLE_EQ(number(n16[7]), 12);  // HSD 10, 12, 14
  // 10, 12, 14 have a standard deviation of 2, so the half-width is 4.303 * 2 / sqrt(3) = 4.97.
  EXPECT_NEAR(number(n16[8]), t2 * 2 / std::sqrt(3.0), 1e-12);
  EXPECT_DOUBLE_EQ(number(n16[9]), 12);  // 20 - 10, 24 - 12, 28 - 14
  // LKH balanced 10, 15, 21: mean 46/3, s^2 = 91/3.
  EXPECT_NEAR(number(n16[13]), 46.0 / 3, 1e-12);
  // The stored balanced totals less the plain ones are 40 - 30, 46 - 31 and 52 - 31. Dividing the
  // variance 91/3 by the three runs gives the squared standard error.
  EXPECT_NEAR(number(n16[14]), t2 * std::sqrt(91.0 / 3 / 3), 1e-12);
  const std::vector<std::string>& n32 = rows[2];  // HSD alone: no LKH, no ratio
  EXPECT_EQ(n32[5], "1");
  EXPECT_EQ(n32[7], "7");
  // With a single run the summary prints a half-width of 0, whereas status shows "-" for the
  // precision of the same configuration.
  EXPECT_EQ(n32[8], "0");
  EXPECT_EQ(n32[11], "");
  EXPECT_EQ(n32[15], "");
  const std::vector<std::string>& n64 = rows[3];
  EXPECT_EQ(n64[5], "0");
  // Without runs the mean is an empty field, not 0.
  EXPECT_EQ(n64[7], "");
}

TEST_F(Reports, ExportIsTidyCsv) {
  Capture runs;
  // The value is WriteExport's last output, the number of failed runs: seed 4 of n 16. That run
  // still has its row below, while n 64 has no run and no row.
  EXPECT_EQ(Ok<int64_t>(&WriteExport, *store_, false, runs.file()), 1);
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
  // The failed run is counted here too, although it adds no row. Each successful run has one
  // round, numbered 0, hence four rows.
  EXPECT_EQ(Ok<int64_t>(&WriteExport, *store_, true, rounds.file()), 1);
  EXPECT_EQ(rounds.str(),
            "configuration,options,n,rh,rl,t,f,p,a,xmin,xmax,seed,round,revoked,hsd,"
            "hsd_balanced,lkh,lkh_balanced,cover,inserted,deleted\n"
            "1,-n 16 -r 1,16,1,1,16,3,1,both,0,0,1,0,16,10,1,30,2,0,,\n"
            "1,-n 16 -r 1,16,1,1,16,3,1,both,0,0,2,0,16,12,1,31,2,0,,\n"
            "1,-n 16 -r 1,16,1,1,16,3,1,both,0,0,3,0,16,14,1,31,2,0,,\n"
            "2,-n 32 -r 1 -a hsd,32,1,1,32,3,1,hsd,0,0,1,0,16,7,1,,,0,,\n");
  // Into a file, whole.
  EXPECT_EQ(Ok<int64_t>(&WriteExportFile, *store_, false, dir_ / "runs.csv"), 1);
  // The file must hold byte for byte what the stream received.
  EXPECT_EQ(Slurp(dir_ / "runs.csv"), runs.str());
  int64_t failed = 0;
  // The directory does not exist, so no file can be created beside the target, and the writer must
  // report a failure.
  EXPECT_EQ(
      WriteExportFile(*store_, false, dir_ / "missing/runs.csv", &failed).exit_status(),
      kCampagnaExitFailure);
}

}  // namespace

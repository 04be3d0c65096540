/*
 * Checks the runner at three levels. The number reading, summing, mean and seed functions are
 * called directly on strings and string streams; RunBatch then runs in a temporary working
 * directory, with a lambda that writes the simulator's result files in place of a real run; last,
 * the built binaries are started with a shell script named progetto as their simulator. The
 * expected figures are worked out by hand, by a simple model on random input, or by the formulas
 * the script follows. The levels meet in the working directory, so a test that reaches a launch
 * needs a directory of its own, and what a run left there is the evidence of what happened.
 */
#include "runner/esecutore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::Listing;
using testutil::TempDir;
using testutil::WriteResult;

// A file that does not open gives nullopt rather than "", so a comparison with expected text tells
// a missing file from an empty one. Bytes are read unchanged, since the tests compare exact
// contents.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // For an empty file this insertion sets content's failbit, but str() still returns "", so an
  // empty file reads as an empty string.
  content << in.rdbuf();
  return content.str();
}

// The result of one command line given to RunBatch.
struct BatchOutcome {
  int status;
  std::string out;
};

// Runs RunBatch inside the test process. `args` is the whole command line with the program name
// first, because RunBatch echoes argv[0] and reads the count from argv[1]. `out` receives the
// runner's own messages; result files go to the current directory, so callers whose batch launches
// runs use the RunBatchTest fixture.
BatchOutcome RunBatchOn(std::vector<std::string> args, const SimulatorLauncher& launch) {
  testutil::Argv argv(std::move(args));
  testutil::Capture out;
  const int status = RunBatch(argv.argc(), argv.argv(), out.file(), launch);
  return {status, out.str()};
}

std::string MeansOf(const std::string& nrevocati, const std::vector<int64_t>& sums,
                    int64_t runs) {
  // A new stream for each call, because WriteMeans reads the counts from the current position and
  // leaves the stream at its end.
  std::istringstream in(nrevocati);
  testutil::Capture out;
  WriteMeans(in, sums, runs, out.file());
  return out.str();
}

// The wording repeats kDatimedia, which sits in an unnamed namespace in esecutore.cc and cannot be
// named here, so the two have to change together.
std::string Datimedia(int runs) {
  return "Numero totale di simulazioni sulle quali e' stata calcolata la media: " +
         std::to_string(runs) + "\n";
}

// ---------------------------------------------------------------------------
// Reading numbers and sizing the tables.

TEST(ScanLongTest, ReadsLikeScanfLd) {
  // One sign at most is taken and a digit must follow it directly, hence nullopt for "+-1" and "-
  // 1". "0x10" stops at the x and gives 0. For the smallest value the magnitude reaches exactly
  // 2^63, which ScanLong maps straight to INT64_MIN; longer digit strings stay at that cap and end
  // at the limit of their sign.
  const struct {
    const char* text;
    std::optional<int64_t> expected;
  } cases[] = {
      {"7", 7},
      {"  -3", -3},
      {"+5", 5},
      {"\t\v\f 12abc", 12},
      {"42\r", 42},
      {"0x10", 0},
      {"007", 7},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"x1", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999999", INT64_MAX},
      {"-99999999999999999999999", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ScanLong(c.text), c.expected);
  }
}

// These are the bounds RunBatch uses for the number of runs and TableSizeFor for its options.
// Clamping comes after a number has been read, so "-x" remains nullopt and does not turn into a
// bound.
TEST(ScanLongTest, ClampsToTheGivenRange) {
  EXPECT_EQ(ScanLong("3000000000", INT32_MIN, INT32_MAX), INT32_MAX);
  EXPECT_EQ(ScanLong("-3000000000", INT32_MIN, INT32_MAX), INT32_MIN);
  EXPECT_EQ(ScanLong("2147483647", INT32_MIN, INT32_MAX), INT32_MAX);
  EXPECT_EQ(ScanLong("-x", INT32_MIN, INT32_MAX), std::nullopt);
}

// Each case is the largest n/batch plus 1: for 64 users with batches 4 and 1 that is max(16, 64) +
// 1 = 65. With -5 users the sum is -4, raised to 0. INT32_MAX users give 2^31, which no longer
// fits 32 bits, so the result has to be computed in 64.
TEST(TableSizeTest, HoldsEveryRoundOfADefaultRun) {
  const struct {
    int32_t n, rh, rl;
    int64_t expected;
  } cases[] = {
      {16, 1, 1, 17}, {64, 4, 1, 65},  {64, 4, 8, 17},
      {10, 3, 3, 4},  {10, 0, -3, 11},  // batch sizes of 0 or less count as 1
      {-5, 1, 1, 0},  {0, 1, 1, 1},    {INT32_MAX, 1, 1, int64_t{1} << 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.rh << " " << c.rl);
    EXPECT_EQ(TableSize(c.n, {c.rh, c.rl}), c.expected);
  }
  // One batch size per scheme, however many: the smallest gives the rounds.
  EXPECT_EQ(TableSize(64, {4, 8, 2}), 33);
  // No batches count as one user a round, so 64 users need 64 + 1 entries.
  EXPECT_EQ(TableSize(64, {}), 65);
}

// ---------------------------------------------------------------------------
// Averaging.

TEST(AddLinesTest, AddsLineByLineAndGrowsPastTheInitialTable) {
  std::vector<int64_t> sums = {1, 1};                 // shorter than the file
  std::istringstream first("  5\n-\n+3\n\t-4\n\n7");  // last line has no newline
  AddLines(first, sums);
  EXPECT_EQ(sums, (std::vector<int64_t>{6, 1, 3, -4, 0, 7}));

  std::istringstream second("-\n-\n-10 trailing\n");
  AddLines(second, sums);
  EXPECT_EQ(sums, (std::vector<int64_t>{6, 1, -7, -4, 0, 7}));

  std::istringstream empty("");
  AddLines(empty, sums);
  EXPECT_EQ(sums, (std::vector<int64_t>{6, 1, -7, -4, 0, 7}));
}

TEST(AddLinesTest, LinesWithoutNumbersNeitherShiftNorGrow) {
  std::vector<int64_t> sums;
  std::istringstream in("-\n\n  \nabc\n2\n-\n");
  AddLines(in, sums);
  EXPECT_EQ(sums, (std::vector<int64_t>{0, 0, 0, 0, 2}));
}

// The first file puts the sums exactly on the limits, and the second pushes both past them, where
// AddToSum holds them.
TEST(AddLinesTest, SumsStickAtTheLimitsInsteadOfWrapping) {
  std::vector<int64_t> sums;
  std::istringstream in("9223372036854775807\n-9223372036854775808\n");
  AddLines(in, sums);
  std::istringstream again("99999999999999999999\n-1\n");
  AddLines(again, sums);
  EXPECT_EQ(sums, (std::vector<int64_t>{INT64_MAX, INT64_MIN}));
  // A sum held at a limit is an ordinary value afterwards: adding -5 to INT64_MAX gives INT64_MAX
  // - 5, with no memory of what was cut off.
  std::istringstream back("-5\n+5\n");
  AddLines(back, sums);
  EXPECT_EQ(sums, (std::vector<int64_t>{INT64_MAX - 5, INT64_MIN + 5}));
}

TEST(WriteMeansTest, OneRowPerRevokedCountWithTruncatedMeans) {
  // 15/2 = 7; -3/2 = -1 (toward zero); entries past the table show 0.
  EXPECT_EQ(MeansOf("1\n2\n3\n4\n", {15, -3, 7}, 2), "1 7\n2 -1\n3 3\n4 0\n");
  // The table may be longer than the revoked counts: rows follow the counts.
  EXPECT_EQ(MeansOf("7\n8", {4, 4, 4, 4}, 1), "7 4\n8 4\n");
  EXPECT_EQ(MeansOf("", {4, 4}, 1), "");
  // A line without a count still gives its row.
  EXPECT_EQ(MeansOf("  +9\n-\n", {9, 9}, 3), "9 3\n0 3\n");
}

// Many random batches: files written with the decorations a reader must
// accept (blanks, signs, trailing text, "-" and empty lines), averaged, and
// compared with means computed straight from the numbers.
TEST(AveragingPropertyTest, MeansMatchAModelOnRandomBatches) {
  // The fixed seed makes the sequence of batches repeatable, so the trial number in a failure
  // message is enough to find the batch again.
  std::mt19937_64 rng(20240607);
  auto pick = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t runs = pick(1, 5);
    const int64_t lines = pick(0, 40);
    std::vector<int64_t> model(static_cast<size_t>(lines), 0);
    std::vector<int64_t> sums;
    // Reserving changes the capacity but not the size, as RunBatch does with its tables. The sums
    // must come out the same whether the reservation is too small, missing or large enough.
    sums.reserve(static_cast<size_t>(pick(0, 10)));
    for (int64_t r = 0; r < runs; ++r) {
      std::string file;
      // A run may leave fewer lines than the others, but never more than `lines`, which keeps
      // every index into `model` in range. Missing lines count as 0 in the mean.
      const int64_t file_lines = pick(0, lines);
      for (int64_t m = 0; m < file_lines; ++m) {
        // About one line in five holds no number. The model is left alone, yet the line still
        // takes up its position m, so the numbers after it must not shift.
        if (pick(0, 4) == 0) {
          file += pick(0, 1) ? "-\n" : "\n";
          continue;
        }
        // At most 5 runs of values up to 10^12 sum to 5 * 10^12, far inside int64_t, so the model
        // can use plain addition and need not imitate the saturation of AddToSum.
        const int64_t value = pick(-1'000'000'000'000, 1'000'000'000'000);
        model[static_cast<size_t>(m)] += value;
        file += std::string(static_cast<size_t>(pick(0, 2)), pick(0, 1) ? ' ' : '\t');
        // The plus goes in front of non-negative values only: "+-5" would read as no number, while
        // the model has already counted the -5.
        if (value >= 0 && pick(0, 1)) file += '+';
        file += std::to_string(value);
        if (pick(0, 3) == 0) file += pick(0, 1) ? "\tfoo" : "\r";
        // The newline of the last line is sometimes left out, because getline still returns such a
        // line and AddLines must count it.
        if (m + 1 < file_lines || pick(0, 1)) file += '\n';
      }
      std::istringstream in(file);
      AddLines(in, sums);
    }
    std::string nrevocati;
    std::string expected;
    for (int64_t m = 0; m < lines; ++m) {
      // There is a row for each of `lines` lines, so rows beyond the longest file of the batch are
      // checked too; they must show 0.
      nrevocati += std::to_string(m + 1) + "\n";
      // Integer division truncates toward zero here just as in WriteMeans, which matters because
      // the sums are often negative.
      expected += std::to_string(m + 1) + " " +
                  std::to_string(model[static_cast<size_t>(m)] / runs) + "\n";
    }
    ASSERT_EQ(MeansOf(nrevocati, sums, runs), expected);
  }
}

std::string StatisticsOf(const std::string& nrevocati, const BatchSums& sums,
                         int64_t runs) {
  // WriteStatistics also reads the counts from the current position to the end, so each call gets
  // its own stream.
  std::istringstream in(nrevocati);
  testutil::Capture out;
  WriteStatistics(in, sums, runs, out.file());
  return out.str();
}

// The table of an averaged file.
FileSums& Table(BatchSums& sums, const char* file) {
  // Looking the table up by file name spares the callers its position in the array. The reference
  // points into `sums` and is good only while that object lives.
  return sums.tables[AveragedIndex(file)];
}

// Adds one run's files, given as texts, as AddRunFiles adds them.
void AddRun(BatchSums& sums, const std::string& hsd, const std::string& lkh,
            const std::string& nsubset) {
  std::istringstream hsd_in(hsd), lkh_in(lkh), nsubset_in(nsubset);
  // The sums and the squares passed together must belong to the same table, or the deviation would
  // combine the figures of two files. An empty text behaves like a file without lines: it adds
  // nothing, and the run still counts in the divisor.
  AddLines(hsd_in, Table(sums, "hsd.dat").sums, &Table(sums, "hsd.dat").squares);
  AddLines(lkh_in, Table(sums, "lkh.dat").sums, &Table(sums, "lkh.dat").squares);
  AddLines(nsubset_in, Table(sums, "nsubset.dat").sums,
           &Table(sums, "nsubset.dat").squares);
}

TEST(WriteStatisticsTest, WorkedExampleOfThreeRuns) {
  // Line 0 of hsd.dat reads 2, 4 and 9 in the three runs (mean 5, variance
  // 13); line 1 reads 10 each time; line 2 reads 1, then "-", then nothing,
  // which count 0.  Only the first run re-keyed HSD, with a cover of 5.
  BatchSums sums;
  AddRun(sums, "2\n10\n1\n", "", "5\n");
  AddRun(sums, "4\n10\n-\n", "", "");
  AddRun(sums, "9\n10\n", "", "");
  // t(0.975, 2) = 4.302653: 4.302653 * sqrt(13) / sqrt(3) = 8.956686.
  EXPECT_EQ(StatisticsOf("1\n2\n3\n", sums, 3),
            std::string(kStatisticsHeader) +
                "1 3 5.000000 3.605551 8.956686 0.000000 0.000000 0.000000 "
                "1.666666 2.886751 7.171088\n"
                "2 3 10.000000 0.000000 0.000000 0.000000 0.000000 0.000000 "
                "0.000000 0.000000 0.000000\n"
                "3 3 0.333333 0.577350 1.434218 0.000000 0.000000 0.000000 "
                "0.000000 0.000000 0.000000\n");
  // The header is put together at compile time from kAveragedFiles, so the text is spelled out
  // here to pin the names and the order of the columns.
  EXPECT_EQ(
      std::string(kStatisticsHeader),
      "# nrevocati esecuzioni media_hsd dev_hsd ic95_hsd media_lkh dev_lkh ic95_lkh "
      "media_sub dev_sub ic95_sub\n");
}

// With one run the n - 1 of the sample variance is 0, so the deviation and the half-width have to
// be written as 0 and not as the result of a division by zero. The 16 in the row is the revoked
// count, the 1 after it the number of runs.
TEST(WriteStatisticsTest, OneRunHasNoSpread) {
  BatchSums sums;
  AddRun(sums, "7\n", "-3\n", "");
  EXPECT_EQ(StatisticsOf("16\n", sums, 1),
            std::string(kStatisticsHeader) +
                "16 1 7.000000 0.000000 0.000000 -3.000000 0.000000 0.000000 "
                "0.000000 0.000000 0.000000\n");
}

// On random batches the means of statistiche.dat, truncated, are the integer
// means of the mean files, row by row.
TEST(WriteStatisticsTest, MeansTruncateToTheMeanFiles) {
  std::mt19937_64 rng(99);
  auto pick = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  for (int trial = 0; trial < 100; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t runs = pick(1, 7);
    const int64_t lines = pick(1, 30);
    BatchSums sums;
    for (int64_t r = 0; r < runs; ++r) {
      std::string files[3];
      for (std::string& file : files) {
        // Every file gets its own random length, so the three tables usually differ in size and
        // some rows lie past the end of one or more of them.
        for (int64_t m = pick(0, lines); m > 0; --m) {
          // Values from -50 up allow negative sums as well, for which truncation toward zero and
          // rounding down differ.
          file += pick(0, 3) == 0 ? "-\n" : std::to_string(pick(-50, 100000)) + "\n";
        }
      }
      AddRun(sums, files[0], files[1], files[2]);
    }
    std::string nrevocati;
    for (int64_t m = 0; m < lines; ++m) nrevocati += std::to_string(m + 1) + "\n";
    std::istringstream rows(StatisticsOf(nrevocati, sums, runs));
    std::istringstream hsd(MeansOf(nrevocati, Table(sums, "hsd.dat").sums, runs));
    std::istringstream lkh(MeansOf(nrevocati, Table(sums, "lkh.dat").sums, runs));
    std::istringstream subset(MeansOf(nrevocati, Table(sums, "nsubset.dat").sums, runs));
    std::string line;
    // Skips the header line, which would otherwise be taken for the row of m = 0.
    std::getline(rows, line);
    for (int64_t m = 0; m < lines; ++m) {
      ASSERT_TRUE(std::getline(rows, line));
      std::istringstream fields(line);
      std::string revoked, count, mean[3], deviation[3], half[3];
      // A row holds the revoked count, the number of runs, and then mean, deviation and half-width
      // for each of the three tables, 11 fields in all.
      fields >> revoked >> count;
      for (int t = 0; t < 3; ++t) fields >> mean[t] >> deviation[t] >> half[t];
      EXPECT_EQ(revoked, std::to_string(m + 1));
      EXPECT_EQ(count, std::to_string(runs));
      // Pointers, because the streams must keep their place from row to row: each pass of the
      // outer loop takes the next line of each mean file.
      std::istringstream* integer_means[3] = {&hsd, &lkh, &subset};
      for (int t = 0; t < 3; ++t) {
        // `first` takes the revoked count of the mean file's row, read only to get to the mean
        // behind it.
        int64_t first, integer_mean;
        *integer_means[t] >> first >> integer_mean;
        // Cutting the text at the point truncates toward zero. A mean between -1 and 0 gives "-0",
        // which stoll reads as 0, the same as the integer mean.
        EXPECT_EQ(std::stoll(mean[t].substr(0, mean[t].find('.'))), integer_mean)
            << mean[t];
        EXPECT_GE(std::stod(deviation[t]), 0);
        EXPECT_GE(std::stod(half[t]), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Per-run seeds.

TEST(OptionsForRunTest, ShiftsEverySeedByTheRunNumber) {
  using Options = std::vector<std::string>;
  // OptionsForRun tests N against INT32_MAX - k, so 2147483640 passes with k = 7 (the limit is
  // 2147483640) and fails with k = 8 (2147483639). One seed out of range refuses the whole command
  // line, even when another "-s" fits. An unreadable value is passed on as it stands, while " +7x"
  // reads as 7 and is replaced by the new number as a whole.
  const struct {
    Options options;
    int64_t k;
    std::optional<Options> expected;
  } cases[] = {
      {{"-n", "64", "-rh", "4"}, 5, Options{"-n", "64", "-rh", "4"}},  // no seed
      {{"-s", "100", "-n", "8"}, 0, Options{"-s", "100", "-n", "8"}},
      {{"-n", "8", "-s", "100"}, 3, Options{"-n", "8", "-s", "103"}},
      {{"-s", " +7x"}, 2, Options{"-s", "9"}},  // read like %ld
      {{"-s", "-5"}, 7, Options{"-s", "2"}},
      {{"-s", "1", "-s", "50"}, 1, Options{"-s", "2", "-s", "51"}},
      {{"-s", "x", "-n", "4"}, 1, Options{"-s", "x", "-n", "4"}},  // unreadable
      {{"-n", "4", "-s"}, 1, Options{"-n", "4", "-s"}},            // no value
      {{"-a", "-s"}, 1, Options{"-a", "-s"}},
      {{"-S", "1", "--s", "1"}, 1, Options{"-S", "1", "--s", "1"}},
      {{"-s", "2147483647"}, 0, Options{"-s", "2147483647"}},
      {{"-s", "2147483640"}, 7, Options{"-s", "2147483647"}},
      {{"-s", "2147483640"}, 8, std::nullopt},
      {{"-s", "-2147483648"}, 0, Options{"-s", "-2147483648"}},
      {{"-s", "-2147483649"}, 0, std::nullopt},
      {{"-s", "99999999999999999999999"}, 0, std::nullopt},
      {{"-s", "0"}, 2147483647, Options{"-s", "2147483647"}},
      {{"-s", "1", "-s", "2147483647"}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.options) << " k=" << c.k);
    EXPECT_EQ(OptionsForRun(c.options, c.k), c.expected);
  }
}

// ---------------------------------------------------------------------------
// The run loop, with a scripted simulator, in a temporary working directory.

using RunBatchTest = testutil::InTempDir;

TEST_F(RunBatchTest, AveragesEveryRunAndKeepsEachSummary) {
  std::vector<std::vector<std::string>> seen;
  // Filled in while the second run is being launched, the one moment when the means of the first
  // run alone can be seen: they are rewritten as soon as that launch returns.
  std::optional<std::string> hsd_means_after_first;
  auto launch = [&](const std::vector<std::string>& options) {
    seen.push_back(options);
    if (seen.size() == 1) {
      WriteResult("nrevocati.dat", "1\n2\n3\n4\n");
      WriteResult("hsd.dat", "7\n-\n  -3\n1\n");
      WriteResult("nsubset.dat", "3\n2\n");
      WriteResult("riassunto.dat", "run 1\n");
    } else {
      hsd_means_after_first = ReadFile("mediahsd.dat");
      // Later runs' counts never reach the first column.
      WriteResult("nrevocati.dat", "9\n9\n9\n9\n");
      WriteResult("hsd.dat", "8\n-\n0\n+2\n5\n");
      WriteResult("nsubset.dat", "4\n");
      WriteResult("riassunto.dat", "run 2\n");
    }
    WriteResult("lkh.dat", "");  // LKH not run
    return true;
  };
  BatchOutcome outcome = RunBatchOn({"esecutore", "2", "-n", "4", "-rl", "2"}, launch);

  EXPECT_EQ(outcome.status, kRunnerExitOk);
  // The headers number the runs from 1, whereas the summaries kept as riassunto.k count from 0.
  EXPECT_EQ(outcome.out,
            "esecutore\n2\n-n\n4\n-rl\n2\n--------1--------\n--------2--------\n");
  const std::vector<std::string> options = {"-n", "4", "-rl", "2"};
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{options, options}));
  EXPECT_EQ(hsd_means_after_first, "1 7\n2 0\n3 -3\n4 1\n");
  EXPECT_EQ(ReadFile("mediahsd.dat"), "1 7\n2 0\n3 -1\n4 1\n");
  EXPECT_EQ(ReadFile("medialkh.dat"), "1 0\n2 0\n3 0\n4 0\n");
  // (3 + 4) / 2 = 3 and (2 + 0) / 2 = 1: a run whose file ends early still counts in the divisor.
  EXPECT_EQ(ReadFile("mediasub.dat"), "1 3\n2 1\n3 0\n4 0\n");
  EXPECT_EQ(ReadFile("datimedia.dat"),
            "Numero totale di simulazioni sulle quali e' stata calcolata la media: 2\n");
  EXPECT_EQ(ReadFile("riassunto.0"), "run 1\n");
  EXPECT_EQ(ReadFile("riassunto.1"), "run 2\n");
  EXPECT_FALSE(fs::exists("riassunto.dat"));
  // Round 0 of hsd.dat read 7 and 8: mean 7.5, deviation sqrt(1/2), and
  // t(0.975, 1) * sqrt(1/2) / sqrt(2) = 12.706205 / 2.
  const std::string statistics = ReadFile("statistiche.dat").value_or("");
  // sizeof counts the closing NUL, so the search starts at the second character of the first row,
  // past the header's own newline, and finds the end of that row.
  EXPECT_EQ(statistics.substr(0, statistics.find('\n', sizeof(kStatisticsHeader)) + 1),
            std::string(kStatisticsHeader) +
                "1 2 7.500000 0.707107 6.353102 0.000000 0.000000 0.000000 "
                "3.500000 0.707107 6.353102\n");
  // The header and one row for each of the four revoked counts.
  EXPECT_EQ(std::count(statistics.begin(), statistics.end(), '\n'), 5);
}

TEST_F(RunBatchTest, WriteMeanFilesReplacesAllFiveOrNamesTheFirstItCannot) {
  const std::string old_means = "1 99\n";
  const struct {
    const char* name;
    // A regular file cannot be renamed over a directory, nor can a file be opened for writing
    // under a directory's name, so this one entry makes a chosen step of WriteMeanFiles fail.
    const char* taken;  // a directory with a file in it
    std::optional<std::string> failed;
    std::vector<std::string> listing;  // afterwards
    std::vector<std::string> replaced;
  } cases[] = {
      {"nothing in the way",
       nullptr,
       std::nullopt,
       {"datimedia.dat", "mediahsd.dat", "medialkh.dat", "mediasub.dat", "statistiche.dat"},
       {"mediahsd.dat", "medialkh.dat", "mediasub.dat", "statistiche.dat",
        "datimedia.dat"}},
      // A temporary that cannot be created stops the update before any file
      // is replaced.
      {"a temporary taken",
       ".statistiche.dat.tmp",
       "statistiche.dat",
       {".statistiche.dat.tmp/", "datimedia.dat", "mediahsd.dat", "medialkh.dat",
        "mediasub.dat", "statistiche.dat"},
       {}},
      // A rename that fails stops the replacements in their order.
      {"a final name taken",
       "mediasub.dat",
       "mediasub.dat",
       {"datimedia.dat", "mediahsd.dat", "medialkh.dat", "mediasub.dat/",
        "statistiche.dat"},
       {"mediahsd.dat", "medialkh.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
    for (const char* name : {"mediahsd.dat", "medialkh.dat", "mediasub.dat",
                             "statistiche.dat", "datimedia.dat"}) {
      // The taken name gets no old file, since the directory is created under it next.
      if (c.taken == nullptr || name != std::string(c.taken)) WriteResult(name, old_means);
    }
    if (c.taken != nullptr) {
      fs::create_directory(c.taken);
      // The file inside keeps the directory from being removed as an empty one would be, so the
      // name stays taken.
      WriteResult(fs::path(c.taken) / "occupato", "x");
    }
    BatchSums sums;
    AddRun(sums, "4\n", "6\n", "2\n");
    std::istringstream nrevocati("1\n");
    EXPECT_EQ(WriteMeanFiles(nrevocati, sums, 1), c.failed);
    // The listing also shows that no temporary is left behind, including those written in full
    // before a later file failed.
    EXPECT_EQ(Listing(), c.listing);
    // statistiche.dat is missing from this map: here it is checked by its presence in the listing,
    // not by its contents.
    const std::map<std::string, std::string> news = {
        {"mediahsd.dat", "1 4\n"},
        {"medialkh.dat", "1 6\n"},
        {"mediasub.dat", "1 2\n"},
        {"datimedia.dat", Datimedia(1)}};
    for (const auto& [name, content] : news) {
      SCOPED_TRACE(name);
      // Passes over the name that is a directory in this case, which has no contents to compare.
      if (!fs::is_regular_file(name)) continue;
      const bool replaced =
          std::find(c.replaced.begin(), c.replaced.end(), name) != c.replaced.end();
      EXPECT_EQ(ReadFile(name), replaced ? content : old_means);
    }
  }
}

TEST_F(RunBatchTest, RunKGetsSeedNPlusK) {
  std::vector<std::vector<std::string>> seen;
  auto launch = [&](const std::vector<std::string>& options) {
    seen.push_back(options);
    // The output is compared in full below, so nrevocati.dat has to exist: without it RunBatch
    // would print its error line after each header. No riassunto.dat is written, and the batch
    // goes on when there is nothing to rename.
    WriteResult("nrevocati.dat", "1\n");
    return true;
  };
  BatchOutcome outcome =
      RunBatchOn({"esecutore", "3", "-n", "8", "-s", "41", "-rh", "2"}, launch);
  EXPECT_EQ(outcome.status, kRunnerExitOk);
  EXPECT_EQ(outcome.out,
            "esecutore\n3\n-n\n8\n-s\n41\n-rh\n2\n"
            "--------1--------\n--------2--------\n--------3--------\n");
  EXPECT_EQ(seen,
            (std::vector<std::vector<std::string>>{{"-n", "8", "-s", "41", "-rh", "2"},
                                                   {"-n", "8", "-s", "42", "-rh", "2"},
                                                   {"-n", "8", "-s", "43", "-rh", "2"}}));
}

TEST_F(RunBatchTest, SeedsBeyond32BitsRefuseTheBatchBeforeAnyRun) {
  const std::string refusal =
      "Esecutore: con -s N le esecuzioni usano i semi da N a N+numeroesecuzioni-1, che "
      "devono essere compresi fra -2147483648 e 2147483647\n"
      "Uso: esecutore numeroesecuzioni parametri_del_simulatore\n";
  // The last run decides: 2147483647 runs from seed 2 would end at 2 + 2147483646 = 2147483648,
  // one too many, while 2 runs from 2147483646 end exactly at the limit. With 0 runs no seed is
  // used, so the check is skipped and the status is the normal one.
  const struct {
    std::vector<std::string> args;
    int status;
    int runs;
  } cases[] = {
      {{"esecutore", "2", "-s", "2147483647"}, kRunnerExitUsage, 0},
      {{"esecutore", "1", "-s", "2147483648"}, kRunnerExitUsage, 0},
      {{"esecutore", "3", "-s", "-2147483649"}, kRunnerExitUsage, 0},
      {{"esecutore", "2147483647", "-s", "2"}, kRunnerExitUsage, 0},
      {{"esecutore", "2", "-s", "2147483646"}, kRunnerExitOk, 2},
      {{"esecutore", "0", "-s", "2147483647"}, kRunnerExitOk, 0},  // nothing to run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    int runs = 0;
    BatchOutcome outcome = RunBatchOn(c.args, [&](const std::vector<std::string>&) {
      ++runs;
      return true;
    });
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(runs, c.runs);
    std::string echo;
    for (const std::string& arg : c.args) echo += arg + "\n";
    // The output is compared for refused batches only. The accepted one launches runs that leave
    // no nrevocati.dat, so its output holds headers and error lines instead.
    if (c.status == kRunnerExitUsage) {
      EXPECT_EQ(outcome.out, echo + refusal);
    }
  }
}

TEST_F(RunBatchTest, RunWithoutRevokedCountsLeavesTheMeansAlone) {
  int runs = 0;
  // Starts as true so that the test fails if the second launch, which sets it, never happens.
  bool means_after_first = true;
  auto launch = [&](const std::vector<std::string>&) {
    if (++runs == 1) {
      WriteResult("hsd.dat", "5\n");  // no nrevocati.dat, no riassunto.dat
    } else {
      means_after_first = fs::exists("mediahsd.dat") || fs::exists("datimedia.dat");
      WriteResult("nrevocati.dat", "1\n");
      WriteResult("hsd.dat", "8\n");
    }
    return true;
  };
  BatchOutcome outcome = RunBatchOn({"esecutore", "2"}, launch);

  EXPECT_EQ(outcome.status, kRunnerExitOk);
  // The error line appears once: the second run leaves the file, which is opened then, and its
  // counts become the first column.
  EXPECT_EQ(outcome.out,
            "esecutore\n2\n--------1--------\n"
            "Esecutore: Errore! C'e' un problema con il numero di revocati!!!\n"
            "--------2--------\n");
  EXPECT_FALSE(means_after_first);
  // The sums still hold the first run: (5 + 8) / 2.
  EXPECT_EQ(ReadFile("mediahsd.dat"), "1 6\n");
  EXPECT_EQ(ReadFile("datimedia.dat"),
            "Numero totale di simulazioni sulle quali e' stata calcolata la media: 2\n");
  // The first run left no summary, so there was nothing to rename and the number 0 stays unused.
  EXPECT_FALSE(fs::exists("riassunto.0"));
}

TEST_F(RunBatchTest, FailedRunEndsTheBatchAndKeepsEarlierMeans) {
  int runs = 0;
  auto launch = [&](const std::vector<std::string>&) {
    ++runs;
    WriteResult("nrevocati.dat", runs == 1 ? "1\n2\n" : "5\n");
    WriteResult("hsd.dat", runs == 1 ? "4\n6\n" : "1000\n");
    WriteResult("riassunto.dat", "run " + std::to_string(runs) + "\n");
    // The second run fails after writing all its files, so it is the returned status alone that
    // keeps its 1000 out of the means.
    return runs != 2;
  };
  BatchOutcome outcome = RunBatchOn({"esecutore", "3"}, launch);

  EXPECT_EQ(outcome.status, kRunnerExitFailedRun);
  // The byte E8 is an accented e in Latin-1, not valid UTF-8 on its own, so the message has to be
  // compared as raw bytes.
  EXPECT_EQ(
      outcome.out,
      "esecutore\n3\n--------1--------\n--------2--------\n"
      "Esecutore: l'esecuzione 2 del simulatore non \xE8 terminata correttamente\n");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ReadFile("mediahsd.dat"), "1 4\n2 6\n");
  EXPECT_EQ(ReadFile("datimedia.dat"),
            "Numero totale di simulazioni sulle quali e' stata calcolata la media: 1\n");
  EXPECT_EQ(ReadFile("riassunto.0"), "run 1\n");
  EXPECT_FALSE(fs::exists("riassunto.1"));
  // RunBatch returns before the rename, so the summary of the failed run keeps the simulator's
  // name and can still be looked at.
  EXPECT_EQ(ReadFile("riassunto.dat"), "run 2\n");
}

TEST_F(RunBatchTest, LeftoversInTheWorkingDirectory) {
  // An old summary of the same name is replaced; the temporaries that a
  // batch killed while writing its means left behind are taken over.
  WriteResult("riassunto.0", "old batch\n");
  // Longer than the 5 bytes the batch writes to mediahsd.dat, so a leftover that was not emptied
  // first would show up as extra text at the end.
  WriteResult(".mediahsd.dat.tmp", "1 2\n3 4\n5");
  WriteResult(".datimedia.dat.tmp", "Numero totale");
  auto launch = [](const std::vector<std::string>&) {
    WriteResult("nrevocati.dat", "3\n");
    WriteResult("hsd.dat", "10\n");
    WriteResult("lkh.dat", "20\n");
    WriteResult("riassunto.dat", "new batch\n");
    return true;
  };
  BatchOutcome outcome = RunBatchOn({"esecutore", "1"}, launch);

  EXPECT_EQ(outcome.status, kRunnerExitOk);
  EXPECT_EQ(outcome.out, "esecutore\n1\n--------1--------\n");
  EXPECT_EQ(ReadFile("riassunto.0"), "new batch\n");
  EXPECT_EQ(ReadFile("mediahsd.dat"), "3 10\n");
  EXPECT_EQ(ReadFile("medialkh.dat"), "3 20\n");
  EXPECT_EQ(ReadFile("mediasub.dat"), "3 0\n");
  EXPECT_EQ(ReadFile("datimedia.dat"), Datimedia(1));
  EXPECT_FALSE(fs::exists(".mediahsd.dat.tmp"));
  EXPECT_FALSE(fs::exists(".datimedia.dat.tmp"));
}

TEST_F(RunBatchTest, MeansThatCannotBeWrittenEndTheBatch) {
  // The means of run 2 cannot replace mediasub.dat: the batch ends there,
  // with run 2's summary kept and the files after mediasub.dat those of
  // run 1.
  int runs = 0;
  auto launch = [&](const std::vector<std::string>&) {
    ++runs;
    WriteResult("nrevocati.dat", "1\n");
    // hsd.dat holds 2 in run 1 and 4 in run 2, so a mean of 3 marks a file updated after run 2 and
    // a 2 one still from run 1.
    WriteResult("hsd.dat", std::to_string(2 * runs) + "\n");
    WriteResult("riassunto.dat", "run " + std::to_string(runs) + "\n");
    if (runs == 2) {
      // mediasub.dat exists from run 1 and has to go before a directory can take its name. Its
      // subdirectory keeps the new directory from being empty.
      fs::remove("mediasub.dat");
      fs::create_directories("mediasub.dat/occupato");
    }
    return true;
  };
  BatchOutcome outcome = RunBatchOn({"esecutore", "3"}, launch);

  EXPECT_EQ(outcome.status, kRunnerExitFailedRun);
  EXPECT_EQ(outcome.out,
            "esecutore\n3\n--------1--------\n--------2--------\n"
            "Esecutore: impossibile scrivere il file mediasub.dat\n");
  EXPECT_EQ(runs, 2);
  // The summary is renamed before the means are written, so it is kept although the update failed.
  EXPECT_EQ(ReadFile("riassunto.1"), "run 2\n");
  // mediahsd.dat comes before mediasub.dat in the order of replacement, so it already holds (2 +
  // 4) / 2, while datimedia.dat, replaced last, still says 1 run.
  EXPECT_EQ(ReadFile("mediahsd.dat"), "1 3\n");
  EXPECT_EQ(ReadFile("datimedia.dat"), Datimedia(1));
  // sizeof less 1 for the closing NUL is the length of the header, which leaves the single row.
  // Its second field shows it is still that of one run.
  EXPECT_EQ(ReadFile("statistiche.dat").value_or("").substr(sizeof(kStatisticsHeader) - 1),
            "1 1 2.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 "
            "0.000000\n");
}

TEST_F(RunBatchTest, CommandLinesThatRunNothing) {
  const std::string usage = "Uso: esecutore numeroesecuzioni parametri_del_simulatore\n";
  // Without a count the runner stops after the echo, with status 0. A count of 0 or less is valid
  // and simply makes the loop empty; -3000000000 is clamped to INT32_MIN and stays negative. A
  // count that does not read, the empty string included, gives the usage message and 255.
  const struct {
    std::vector<std::string> args;
    std::string output;
    int status;
  } cases[] = {
      {{"esecutore"}, "esecutore\n", kRunnerExitOk},
      {{"./esecutore", "0", "-n", "8"}, "./esecutore\n0\n-n\n8\n", kRunnerExitOk},
      {{"esecutore", "-2"}, "esecutore\n-2\n", kRunnerExitOk},
      {{"esecutore", "-3000000000"}, "esecutore\n-3000000000\n", kRunnerExitOk},
      {{"esecutore", "x"}, "esecutore\nx\n" + usage, kRunnerExitUsage},
      {{"esecutore", "", "-n"}, "esecutore\n\n-n\n" + usage, kRunnerExitUsage},
      {{"esecutore", "-"}, "esecutore\n-\n" + usage, kRunnerExitUsage},
      {{"esecutore", "+ 3"}, "esecutore\n+ 3\n" + usage, kRunnerExitUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(no argument)");
    int runs = 0;
    BatchOutcome outcome = RunBatchOn(c.args, [&](const std::vector<std::string>&) {
      ++runs;
      return true;
    });
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.output);
    EXPECT_EQ(runs, 0);
    // A batch without runs creates no files at all, so not even an empty datimedia.dat may appear.
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
  }
}

TEST_F(RunBatchTest, CountIsReadWithLeadingBlanksAndTrailingText) {
  int runs = 0;
  // " 2x" reads as 2. The "-n" has no value after it, so the runner sizes its tables for the
  // default number of users and passes the option on.
  BatchOutcome outcome = RunBatchOn({"esecutore", " 2x", "-n"}, [&](auto&) {
    ++runs;
    return true;
  });
  EXPECT_EQ(outcome.status, kRunnerExitOk);
  EXPECT_EQ(runs, 2);
}

// ---------------------------------------------------------------------------
// The real runner binaries with a stand-in simulator, in a temporary directory.

// Runs the runner binary `program` with `args` in `cwd`.
testutil::RunResult RunRunner(const std::string& program,
                              const std::vector<std::string>& args, const fs::path& cwd,
                              const testutil::Limits& limits = {}) {
  // The program's path becomes argv[0], which the runner echoes first; this is why the expected
  // outputs begin with it.
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::RunProgram(argv, cwd.string(), limits);
}

// Batches started without -n reserve 17 entries a table, from the default of 16 users, so the 64
// lines of the script also make the tables grow during the run.
constexpr int kFakeRounds = 64;
// Fewer than the rounds, so mediasub.dat must show 0 in rows 10 to 63.
constexpr int kFakeCoverLines = 10;

// A stand-in for the simulator, written as a shell script named progetto in
// `dir`.  Run r (from 1, counted in the file "contatore" of its working
// directory) records its arguments in argomenti.r, prints "simulazione r",
// removes and rewrites the result files, then runs `ending` (a shell command,
// e.g. a failure in some run) and exits 0.  Round m (from 0) of run r holds:
//   nrevocati.dat  m + 1 + 100 (r - 1)
//   hsd.dat        m + r*r
//   lkh.dat        m - r*r for even m, "-" for odd m
//   nsubset.dat    " +" (m r + 1), for the first kFakeCoverLines rounds only
void WriteFakeSimulator(const fs::path& dir, const std::string& ending = "") {
  const fs::path path = dir / "progetto";
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before it is made executable and started. `ending` goes after the result files: a run
  // that it makes fail has already replaced them all.
  std::ofstream(path) << "#!/bin/sh\n"
                      << "rounds=" << kFakeRounds << "\n"
                      << "cover=" << kFakeCoverLines << "\n"
                      << R"sh(r=$(( $(cat contatore 2>/dev/null || echo 0) + 1 ))
echo $r > contatore
for a in "$@"; do printf '[%s]\n' "$a"; done > argomenti.$r
echo simulazione $r
rm -f nrevocati.dat hsd.dat lkh.dat nsubset.dat riassunto.dat
m=0
while [ $m -lt $rounds ]; do
  echo $((m + 1 + 100 * (r - 1))) >> nrevocati.dat
  echo $((m + r * r)) >> hsd.dat
  if [ $((m % 2)) -eq 0 ]; then echo $((m - r * r)) >> lkh.dat; else echo - >> lkh.dat; fi
  if [ $m -lt $cover ]; then echo " +$((m * r + 1))" >> nsubset.dat; fi
  m=$((m + 1))
done
echo riassunto $r > riassunto.dat
)sh" << ending << "\nexit 0\n";
  // The runner starts the path directly and not through a shell, so the script needs its execute
  // permission.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// The mean files the stand-in's first `runs` runs give, by the formulas above.
struct Means {
  std::string hsd, lkh, subset;
};
Means FakeMeans(int64_t runs) {
  Means means;
  for (int64_t m = 0; m < kFakeRounds; ++m) {
    int64_t hsd = 0, lkh = 0, subset = 0;
    for (int64_t r = 1; r <= runs; ++r) {
      hsd += m + r * r;
      // Odd rounds hold "-" and add nothing, yet the sum is still divided by all the runs.
      if (m % 2 == 0) lkh += m - r * r;
      if (m < kFakeCoverLines) subset += m * r + 1;
    }
    // The first column is m + 1, the counts of run 1. Run r writes 100 (r - 1) more, so taking the
    // counts from a later run would be noticed in every row.
    const std::string first = std::to_string(m + 1) + " ";
    // For m = 0 and 3 runs the HSD sum is 1 + 4 + 9 = 14, mean 4; LKH gives -14, mean -4, and the
    // cover 3 / 3 = 1.
    means.hsd += first + std::to_string(hsd / runs) + "\n";
    means.lkh += first + std::to_string(lkh / runs) + "\n";
    means.subset += first + std::to_string(subset / runs) + "\n";
  }
  return means;
}

// The test process itself stays where it is: each runner gets its working directory through
// RunRunner, and dir_ is new for each test.
class EsecutoreBinaryTest : public testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(EsecutoreBinaryTest, NoArgumentEchoesItsNameAndRunsNothing) {
  WriteFakeSimulator(dir_.path());
  testutil::RunResult outcome = RunRunner(ESECUTORE_BIN, {}, dir_.path());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, std::string(ESECUTORE_BIN) + "\n");
  // The script writes contatore before anything else it leaves behind, so its absence shows that
  // no run was started.
  EXPECT_FALSE(fs::exists(dir_.path() / "contatore"));
}

// Batches go one run after another, usually several batches at a time: each
// run's simulator gets one thread, unless the user set REKEY_THREADS.
TEST_F(EsecutoreBinaryTest, RunsTheSimulatorOnOneThreadUnlessToldOtherwise) {
  // The shell puts "unset" when the variable does not exist, which tells a missing setting from an
  // empty one. Each run appends a line, so both runs of the batch are seen.
  WriteFakeSimulator(dir_.path(), "echo \"${REKEY_THREADS-unset}\" >> threads");
  const struct {
    std::string env;  // the change of env(1) for the runner
    std::string seen;
  } cases[] = {{"-uREKEY_THREADS", "1"}, {"REKEY_THREADS=2", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    // The script appends to this file, so the lines of the case before have to be removed.
    fs::remove(dir_.path() / "threads");
    const testutil::RunResult outcome = testutil::RunProgram(
        {"/usr/bin/env", c.env, ESECUTORE_BIN, "2", "-n", "16"}, dir_.path().string());
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(ReadFile(dir_.path() / "threads"), c.seen + "\n" + c.seen + "\n");
  }
}

TEST_F(EsecutoreBinaryTest, NonNumericCountGivesUsage) {
  WriteFakeSimulator(dir_.path());
  testutil::RunResult outcome = RunRunner(ESECUTORE_BIN, {"x"}, dir_.path());
  // kRunnerExitUsage is 255, the largest status a process can report, so it arrives unchanged.
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, std::string(ESECUTORE_BIN) +
                                "\nx\nUso: esecutore numeroesecuzioni "
                                "parametri_del_simulatore\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "contatore"));
}

TEST_F(EsecutoreBinaryTest, ThreeRunsKeepEverySummaryAndAverage) {
  const fs::path& dir = dir_.path();
  WriteFakeSimulator(dir);
  testutil::RunResult outcome =
      RunRunner(ESECUTORE_BIN, {"3", "-n", "64", "-rh", "4"}, dir);

  EXPECT_EQ(outcome.status, 0);
  // The runner and the script write to the same output. Each header comes before its run's line
  // only because RunBatch flushes before it launches; buffered headers would otherwise all arrive
  // at the end.
  EXPECT_EQ(outcome.out, std::string(ESECUTORE_BIN) +
                                "\n3\n-n\n64\n-rh\n4\n"
                                "--------1--------\nsimulazione 1\n"
                                "--------2--------\nsimulazione 2\n"
                                "--------3--------\nsimulazione 3\n");
  for (int r = 1; r <= 3; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(ReadFile(dir / ("argomenti." + std::to_string(r))),
              "[-n]\n[64]\n[-rh]\n[4]\n");
    // The script counts its runs from 1 and the runner names the summaries from 0, hence r - 1.
    EXPECT_EQ(ReadFile(dir / ("riassunto." + std::to_string(r - 1))),
              "riassunto " + std::to_string(r) + "\n");
  }
  EXPECT_FALSE(fs::exists(dir / "riassunto.dat"));
  EXPECT_EQ(ReadFile(dir / "datimedia.dat"), Datimedia(3));

  // One row per line of nrevocati.dat, the first column from the first run,
  // means truncated toward zero: round 0 of lkh.dat sums -1 - 4 - 9 = -14.
  const Means expected = FakeMeans(3);
  const std::optional<std::string> lkh = ReadFile(dir / "medialkh.dat");
  EXPECT_EQ(ReadFile(dir / "mediahsd.dat"), expected.hsd);
  EXPECT_EQ(lkh, expected.lkh);
  EXPECT_EQ(ReadFile(dir / "mediasub.dat"), expected.subset);
  EXPECT_EQ(lkh.value_or("").substr(0, 5), "1 -4\n");
}

TEST_F(EsecutoreBinaryTest, FailedSecondRunEndsTheBatchWithTheFirstRunsMeans) {
  const struct {
    const char* name;
    const char* ending;
  } failures[] = {
      {"fatal condition", "[ $r -eq 2 ] && exit 1"},
      {"usage error", "[ $r -eq 2 ] && exit 2"},
      {"killed by a signal", "[ $r -eq 2 ] && kill -KILL $$"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    // Each case needs a new directory: the script counts its runs in contatore, and with an old
    // count r would never be 2.
    TempDir dir;
    WriteFakeSimulator(dir.path(), failure.ending);
    testutil::RunResult outcome = RunRunner(ESECUTORE_BIN, {"3"}, dir.path());

    // However the simulator ends, by its own status or by a signal, the runner reports 1 and does
    // not pass the simulator's status on.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(
        outcome.out,
        std::string(ESECUTORE_BIN) +
            "\n3\n--------1--------\nsimulazione 1\n--------2--------\nsimulazione 2\n"
            "Esecutore: l'esecuzione 2 del simulatore non \xE8 terminata "
            "correttamente\n");
    // The count stopped at 2, so the third run was never started.
    EXPECT_EQ(ReadFile(dir.path() / "contatore"), "2\n");
    const Means expected = FakeMeans(1);
    EXPECT_EQ(ReadFile(dir.path() / "mediahsd.dat"), expected.hsd);
    EXPECT_EQ(ReadFile(dir.path() / "medialkh.dat"), expected.lkh);
    EXPECT_EQ(ReadFile(dir.path() / "mediasub.dat"), expected.subset);
    EXPECT_EQ(ReadFile(dir.path() / "datimedia.dat"), Datimedia(1));
    EXPECT_EQ(ReadFile(dir.path() / "riassunto.0"), "riassunto 1\n");
    EXPECT_FALSE(fs::exists(dir.path() / "riassunto.1"));
  }
}

TEST_F(EsecutoreBinaryTest, MissingSimulatorFailsTheFirstRun) {
  // There is no script in the directory. SpawnAndWait returns false for a program that cannot be
  // started just as for one that fails, so the message is the same.
  testutil::RunResult outcome = RunRunner(ESECUTORE_BIN, {"2"}, dir_.path());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(
      outcome.out,
      std::string(ESECUTORE_BIN) +
          "\n2\n--------1--------\n"
          "Esecutore: l'esecuzione 1 del simulatore non \xE8 terminata correttamente\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "datimedia.dat"));
  EXPECT_FALSE(fs::exists(dir_.path() / "mediahsd.dat"));
}

TEST_F(EsecutoreBinaryTest, OptionsReachTheSimulatorExactlyAsGiven) {
  WriteFakeSimulator(dir_.path());
  testutil::RunResult outcome =
      RunRunner(ESECUTORE_BIN, {"1", "-a", "lkh hsd", "$(touch pwned)", "", "*", "-n"},
                 dir_.path());
  EXPECT_EQ(outcome.status, 0);
  // No shell stands between the runner and the simulator: the substitution and the asterisk arrive
  // as plain text, the blank does not split an argument, and the empty argument is not lost.
  EXPECT_EQ(ReadFile(dir_.path() / "argomenti.1"),
            "[-a]\n[lkh hsd]\n[$(touch pwned)]\n[]\n[*]\n[-n]\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
}

TEST_F(EsecutoreBinaryTest, ParentBuildStartsTheSimulatorOfTheParentDirectory) {
  // The script goes into the directory above the one the runner works in. It still counts and
  // writes in its current directory, so all the files end up in prova.
  WriteFakeSimulator(dir_.path());
  const fs::path work = dir_.path() / "prova";
  fs::create_directory(work);

  testutil::RunResult outcome = RunRunner(ESECUTORE_PADRE_BIN, {"2", "-r", "2"}, work);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, std::string(ESECUTORE_PADRE_BIN) +
                                "\n2\n-r\n2\n--------1--------\nsimulazione 1\n"
                                "--------2--------\nsimulazione 2\n");
  EXPECT_EQ(ReadFile(work / "argomenti.2"), "[-r]\n[2]\n");
  EXPECT_EQ(ReadFile(work / "riassunto.0"), "riassunto 1\n");
  EXPECT_EQ(ReadFile(work / "riassunto.1"), "riassunto 2\n");
  EXPECT_EQ(ReadFile(work / "mediahsd.dat"), FakeMeans(2).hsd);
  EXPECT_EQ(ReadFile(work / "datimedia.dat"), Datimedia(2));

  // The other build looks in the working directory, where there is none.
  outcome = RunRunner(ESECUTORE_BIN, {"1"}, work);
  EXPECT_EQ(outcome.status, 1);
  // Still the count from the first batch, so the other runner did not find the script one level
  // up.
  EXPECT_EQ(ReadFile(work / "contatore"), "2\n");
}

// Each run is started as a shell starts a command: it reads the runner's
// standard input, stays in the runner's process group (where a terminal's
// Ctrl-C reaches it) and keeps the signals the runner ignores (nohup's
// SIGHUP: a batch left running after a logout keeps its runs).
TEST_F(EsecutoreBinaryTest, TheRunIsPartOfTheRunnersJob) {
  // Field 5 of /proc/PID/stat is the process group. The script records its own and then that of
  // its parent, the runner, and copies its mask of ignored signals from /proc/PID/status.
  WriteFakeSimulator(dir_.path(),
                     "cat > ingresso; cut -d' ' -f5 /proc/$$/stat > gruppo; "
                     "cut -d' ' -f5 /proc/$PPID/stat >> gruppo; "
                     "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > ignorati");
  // The shell takes the argument after its command as $0, here the runner's path. nohup ignores
  // SIGHUP and then becomes the runner, which inherits that setting because ignored signals stay
  // ignored across exec.
  const testutil::RunResult outcome = testutil::RunProgram(
      {"/bin/sh", "-c", "echo dati | exec nohup \"$0\" 1", ESECUTORE_BIN},
      dir_.path().string());
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_NE(outcome.out.find("\nsimulazione 1\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(ReadFile(dir_.path() / "ingresso"), "dati\n");
  std::istringstream group(ReadFile(dir_.path() / "gruppo").value_or(""));
  // Two different starting values: if gruppo is empty the reads leave them alone, and the
  // comparison fails instead of passing by chance.
  pid_t run_group = 0, runner_group = -1;
  group >> run_group >> runner_group;
  EXPECT_EQ(run_group, runner_group);
  const std::string ignored = ReadFile(dir_.path() / "ignorati").value_or("");
  ASSERT_FALSE(ignored.empty());
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1, so SIGHUP, number 1, is the
  // lowest bit.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1u << (SIGHUP - 1)), 1u << (SIGHUP - 1));
}

// Ctrl-C (SIGINT to the runner's group) stops the runner and its run, each
// by that signal; a runner killed alone takes its run with it.  Either way
// no further run starts.
TEST_F(EsecutoreBinaryTest, InterruptionStopsTheRunnerAndItsRun) {
  const struct {
    const char* name;
    bool group;  // the signal goes to the runner's group, else to the runner
    int signo;
    int run_signal;  // what ends the run
  } cases[] = {
      {"Ctrl-C", true, SIGINT, SIGINT},
      {"SIGKILL to the runner alone", false, SIGKILL, SIGKILL},
  };
  // The run that its runner leaves behind passes to this process, which can
  // then learn how it ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // exec makes sleep take over the shell's process, so the id written to run.pid is that of the
    // process the signal must end. The 60 seconds limit how long it can stay if the test fails.
    WriteFakeSimulator(dir.path(), "echo $$ > run.pid; exec sleep 60");
    SubprocessSet runner;
    SubprocessCommand command;
    command.argv = {ESECUTORE_BIN, "3"};
    command.directory = dir.path().string();
    command.keep_group = true;  // what the runner leaves is this test's to see
    std::string error;
    ASSERT_TRUE(runner.Start(0, command, &error)) << error;
    const pid_t pid = runner.pids()[0];
    // The run's id, once it is written whole.
    std::string run_pid;
    // Waits up to 2000 * 5 ms = 10 s. The file exists before its text is written, so the newline
    // is what shows that the number is whole.
    for (int i = 0; i < 2000 && run_pid.find('\n') == std::string::npos; ++i) {
      usleep(5000);
      run_pid = ReadFile(dir.path() / "run.pid").value_or("");
    }
    ASSERT_NE(run_pid.find('\n'), std::string::npos);
    const pid_t run = std::stoi(run_pid);
    // A negative id sends the signal to the whole process group that the runner leads, as a
    // terminal does for Ctrl-C.
    kill(c.group ? -pid : pid, c.signo);
    std::vector<SubprocessEnd> ended;
    while (ended.empty()) runner.Wait(-1, &ended);
    EXPECT_EQ(ended[0].signal, c.signo);
    int status = 0;
    // The run is the runner's child, not this test's. Waiting for it works only because the runner
    // is gone and the run has passed to this process as the subreaper.
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.run_signal) << status;
    // The first run was the only one, so the runner did not go on to the second after the signal.
    EXPECT_EQ(ReadFile(dir.path() / "contatore"), "1\n");
  }
  // Undone so that processes orphaned by later tests do not pass to this one.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(EsecutoreBinaryTest, TablesTooLargeForMemoryGiveTheAllocationMessage) {
  // AddressSanitizer reserves far more address space for its shadow memory than the limit used
  // here, so the runner could not even start.
  if (testutil::kAddressSanitizer) {
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
  }
  WriteFakeSimulator(dir_.path());
  // 2^31 entries per table do not fit in 512 MiB of address space.
  testutil::RunResult outcome = RunRunner(ESECUTORE_BIN, {"1", "-n", "2147483647"},
                                      dir_.path(),
                                        testutil::Limits::AddressSpace(rlim_t{512} << 20));
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, std::string(ESECUTORE_BIN) +
                                "\n1\n-n\n2147483647\n"
                                "Errore nell'allocazione della memoria, fatale\n");
  // The tables are reserved before the first launch, so the batch ends without having touched the
  // directory.
  EXPECT_FALSE(fs::exists(dir_.path() / "contatore"));
}

}  // namespace

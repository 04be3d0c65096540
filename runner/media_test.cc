/*
 * Checks the summary reader and the media command from the inside out. Hand-written texts first
 * pin down ReadSummary's column counting and its error messages, with Recover collecting what the
 * visitor receives. Random result files, joined by the simulator's own Riassunto, then have to
 * come back line for line and add the same sums as the files themselves. After that RunMedia is
 * compared byte for byte with RunBatch over the same runs, and finally its messages, exit statuses
 * and output files are checked, once through the real binary. The fixture tests read and write
 * relative names, so they depend on the current working directory.
 */
#include "runner/media.h"

#include <gtest/gtest.h>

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

#include "runner/esecutore.h"
#include "simulator/riassunto.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::InTempDir;
using testutil::Slurp;
using testutil::WriteResult;

// The columns a summary gave back, one vector of lines per file.
struct Recovered {
  // Empty when the summary was refused; `error` then holds the reason, and the vectors below keep
  // the rows visited before the fault.
  std::optional<Layout> layout;
  std::string error;
  std::vector<std::string> nrevocati, hsd, lkh, nsubset;
};

// Runs ReadSummary over a string and copies each field out inside the visitor, since the views in
// a SummaryRow die when the visitor returns. The expectations in the visitor hold for refused
// texts too, because rows ahead of the fault are still visited.
Recovered Recover(const std::string& summary) {
  Recovered r;
  std::istringstream in(summary);
  size_t expected_m = 0;
  r.layout = ReadSummary(
      in,
      [&](const SummaryRow& row) {
        // Row numbers must start at 0 and rise by one, the closing empty row never being visited.
        EXPECT_EQ(row.m, expected_m++);
        r.nrevocati.emplace_back(row.nrevocati);
        // A column, once missing, stays missing: its lines are a prefix.
        auto take = [&](const std::optional<std::string_view>& field,
                        std::vector<std::string>& lines) {
          if (field) {
            // The line about to be added must be line m of its file. If a column were missing in
            // row 1 and came back in row 2, one line would be stored while row.m is 2, and this
            // would fail.
            EXPECT_EQ(lines.size(), row.m);
            lines.emplace_back(*field);
          }
        };
        // Slots are looked up by file name, so the tests do not lean on the order of
        // kAveragedFiles.
        take(row.averaged[AveragedIndex("hsd.dat")], r.hsd);
        take(row.averaged[AveragedIndex("lkh.dat")], r.lkh);
        take(row.averaged[AveragedIndex("nsubset.dat")], r.nsubset);
      },
      &r.error);
  return r;
}

// Cuts a file's text into lines without their newlines, the form in which ReadSummary gives
// fields. A final newline opens no further line: "1\n2\n" gives two lines and an empty file gives
// none, which is what a scheme that did not run must compare equal to.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using Lines = std::vector<std::string>;

// The layouts of the schemes of progetto, by kRunnerSchemes' rows.
constexpr Layout kHsdOnly{1}, kLkhOnly{2}, kBoth{3};

// ---------------------------------------------------------------------------
// Reading summaries back.

TEST(ReadSummaryTest, RecoversTheColumnsOfEachLayout) {
  // In the second case the seventh field of row 1 is 2 * 9999 + 1 = 19999 bytes. Split counts
  // 19999 / 9999 = 2 pieces plus one whole column, so with six fields before it and one after it
  // the row has 6 + 3 + 1 = 10 columns, the layout of both schemes.
  const std::string piece(kSummaryPiece, '1');  // a piece of a long line
  const struct {
    const char* name;
    std::string summary;
    Layout layout;
    Lines nrevocati, hsd, lkh, nsubset;
  } cases[] = {
      {"both",
       "1\t5\t9\t15\t1\t0\t17 \t(0,17) \t6\t9\t\n"
       "2\t4\t-\t\n"
       "3\t-\t8\t\n"
       "\n",
       kBoth,
       {"1", "2", "3"},
       {"9", "-", "8"},
       {"5", "4", "-"},
       {"15"}},
      {"both, with long revocati and subset lines in pieces",
       // Row 1: a piece of revocati, a piece of subset and bil_lkh in one
       // field; row 2: the next piece of revocati, then a whole cover.
       "1\t5\t9\t2\t2\t0\t" + piece + piece + "6\t9\t\n" + "2\t4\t8\t3\t1\t0\t" + piece +
           "(1,2) \t5\t8\t\n" + "\n",
       kBoth,
       {"1", "2"},
       {"9", "8"},
       {"5", "4"},
       {"2", "3"}},
      {"HSD only, the cover sizes run out",
       "7\t12\t3\t3\t0\t17 \t(1,17) (2,5) \t12\t\n"
       "8\t-\t\n"
       "\n",
       kHsdOnly,
       {"7", "8"},
       {"12", "-"},
       {},
       {"3"}},
      {"LKH only, a round's revoked ids longer than a piece",
       "1\t4\t" + piece + "4\t\n" + "2\t-\t3 \t-\t\n" + "3\t  +6\t" + piece + "6\t\n" +
           "\n",
       kLkhOnly,
       {"1", "2", "3"},
       {},
       {"4", "-", "  +6"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recovered r = Recover(c.summary);
    ASSERT_EQ(r.layout, c.layout) << r.error;
    EXPECT_EQ(r.nrevocati, c.nrevocati);
    EXPECT_EQ(r.hsd, c.hsd);
    EXPECT_EQ(r.lkh, c.lkh);
    EXPECT_EQ(r.nsubset, c.nsubset);
  }
}

// Each text gets past the checks that come before the one it is meant to trip, so the exact
// message shows which rule refused it. An empty text and a lone newline differ for this reason:
// the first never closes, the second closes with no data row.
TEST(ReadSummaryTest, RefusesWhatIsNoSummary) {
  // Made of digits, so the last case is refused for its length and not for a stray letter. There
  // the second field is 10000 bytes and counts as two columns; with its neighbours that makes 1 +
  // 2 + 1 = 4, a valid LKH-only row, and only CheckCounts can turn it down.
  const std::string piece(kSummaryPiece, '1');
  const std::string both = "1\t5\t9\t15\t1\t0\t17 \t(0,17) \t6\t9\t\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "\xE8 vuoto"},
      {"\n", "non ha alcuna riga di dati"},
      {both, "\xE8 troncato: manca la riga vuota che lo chiude"},
      {both + "2\t4\t-", "\xE8 troncato: la riga 2 non finisce con un a capo"},
      {both + "\n\n", "la riga 3 segue la riga vuota che chiude il riassunto"},
      {both + "\n" + both, "la riga 3 segue la riga vuota che chiude il riassunto"},
      {"1\t5\t9\t\n\n",
       "la riga 1 ha 3 colonne, mentre un riassunto ne ha 10 (HSD e LKH), 8 (solo HSD) o "
       "4 (solo LKH)"},
      {"1 5\n\n", "la riga 1 finisce con un campo senza tabulazione"},
      {"1\t5\t9\t" + piece + "x\n\n", "la riga 1 finisce con un campo senza tabulazione"},
      {both + "2\t4\t-\t\n" + both + "\n",
       "la riga 3 ha 10 colonne, oltre le 3 della riga precedente"},
      {both + "2\t4\t\n\n", "la riga 2 ha 2 colonne, meno delle 3 che ogni riga ha"},
      {"1\t4\t3 \t4\t\n2\t\n\n", "la riga 2 ha 1 colonne, meno delle 2 che ogni riga ha"},
      {"1\tx\t3 \t4\t\n\n",
       "alla riga 1 la colonna di lkh.dat, \"x\", non \xE8 un numero"},
      {both + "2\t4\t\t\n\n",
       "alla riga 2 la colonna di hsd.dat, \"\", non \xE8 un numero"},
      {"1\t12\t3\t3\t0\t17 \t(1,17) \t12\t\n- \t12\t3\t3\t0\t17 \t(1,17) \t12\t\n\n",
       "alla riga 2 la colonna di nrevocati.dat, \"- \", non \xE8 un numero"},
      {"1\t5\t9\tabcdefghijklmnopqrstuvwxyz\t1\t0\t17 \t(0,17) \t6\t9\t\n\n",
       "alla riga 1 la colonna di nsubset.dat, \"abcdefghijklmnopqrst...\", non \xE8 un "
       "numero"},
      // A count as long as a piece is no count.
      {"1\t" + piece + "4\t4\t\n\n", "alla riga 1 la colonna di lkh.dat, \"" +
                                         piece.substr(0, 20) +
                                         "...\", non \xE8 un numero"},
  };
  for (const auto& c : cases) {
    // Cut short because some of these texts run to thousands of bytes.
    SCOPED_TRACE(c.text.substr(0, 60));
    Recovered r = Recover(c.text);
    EXPECT_EQ(r.layout, std::nullopt);
    EXPECT_EQ(r.error, c.error);
  }
}

// ---------------------------------------------------------------------------
// Summaries written by the simulator's own join, from random result files.

// The result files of one random run with `algoritmi` (1 HSD only, 2 LKH
// only, 3 both), written into the working directory as the simulator leaves
// them, with riassunto.dat joined by the simulator's Riassunto.  Per-round
// files have `rounds` lines, a count or "-"; the per-update files (cover
// size, cover, subsets in and out) have one line per HSD update; revoked ids
// and covers are now and then longer than a piece of the join.
std::map<std::string, std::string> WriteRandomRun(std::mt19937_64& rng, int algoritmi,
                                                  int rounds) {
  // Both ends are included.
  auto pick = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  // A finished line, newline included. A round in which the scheme is not due still gets its "-"
  // line, which keeps the per-round files as long as nrevocati.dat.
  auto count_or_dash = [&](bool due) {
    return due ? std::to_string(pick(0, 5000)) + "\n" : std::string("-\n");
  };
  const bool hsd = algoritmi != 2;
  const bool lkh = algoritmi != 1;
  // An HSD batch longer than the LKH one leaves HSD not due in some rounds.
  const int hsd_every = algoritmi == 3 ? static_cast<int>(pick(1, 3)) : 1;
  // Stretched only when HSD runs every round, so at most one of the two schemes skips rounds.
  const int lkh_every =
      algoritmi == 3 && hsd_every == 1 ? static_cast<int>(pick(1, 3)) : 1;
  std::map<std::string, std::string> files;
  // Creates an empty entry for every name in the simulator's table, so that files which receive no
  // line below are still written.
  for (const char* name : nomefile) files[name];
  int64_t revoked = pick(0, 10);
  for (int m = 0; m < rounds; ++m) {
    const bool last = m + 1 == rounds;
    // Strictly rising, so no two lines of nrevocati.dat are equal and a lost or swapped row cannot
    // go unnoticed.
    revoked += pick(1, 5);
    files["nrevocati.dat"] += std::to_string(revoked) + "\n";
    // About one round in ten gets a long line: 1500 ids, mostly of six digits and a space, already
    // come to some 10400 bytes, more than kSummaryPiece.
    const int64_t ids = pick(0, 9) == 0 ? pick(1500, 3500) : pick(1, 4);
    for (int64_t i = 0; i < ids; ++i)
      files["revocati.dat"] += std::to_string(pick(15, 1 << 20)) + " ";
    files["revocati.dat"] += "\n";
    if (hsd) {
      // The last round is always due, so the per-update files have at least one line and the first
      // row of the summary shows the full column count. With hsd_every 3 and 5 rounds, HSD is due
      // at m = 2 and m = 4: nsubset.dat gets 2 lines, hsd.dat gets 5.
      const bool due = (m + 1) % hsd_every == 0 || last;
      files["hsd.dat"] += count_or_dash(due);
      // A separate draw from the one for hsd.dat, so reading the wrong one of the two columns
      // would nearly always show.
      files["bil_hsd.dat"] += count_or_dash(due);
      if (due) {
        // A large cover takes roughly 8000 to 19000 bytes, at up to 11 a subset, so these lines
        // fall on both sides of kSummaryPiece.
        const int64_t cover = pick(0, 9) == 0 ? pick(800, 2000) : pick(0, 5);
        files["nsubset.dat"] += std::to_string(cover) + "\n";
        files["ins.dat"] += std::to_string(pick(0, cover)) + "\n";
        files["canc.dat"] += std::to_string(pick(0, 9)) + "\n";
        std::string& subsets = files["subset.dat"];
        for (int64_t s = 0; s < cover; ++s) {
          subsets.append("(").append(std::to_string(pick(0, 500)));
          subsets.append(",").append(std::to_string(pick(0, 1000))).append(") ");
        }
        files["subset.dat"] += "\n";
      }
    }
    if (lkh) {
      const bool due = (m + 1) % lkh_every == 0 || last;
      files["lkh.dat"] += count_or_dash(due);
      files["bil_lkh.dat"] += count_or_dash(due);
    }
  }
  for (const auto& [name, content] : files) WriteResult(name, content);
  // A scheme not run leaves no per-round lines (the simulator still creates
  // hsd.dat and lkh.dat, empty) and no bil file.
  if (!hsd) fs::remove("bil_hsd.dat");
  if (!lkh) fs::remove("bil_lkh.dat");
  // Has to come after the writes and removals, since it joins the files as they stand in the
  // working directory.
  Riassunto(algoritmi);
  return files;
}

// The layout ReadSummary should report for a run made with this `algoritmi`; anything but 3 and 1
// counts as LKH only.
Layout LayoutOf(int algoritmi) {
  return algoritmi == 3   ? kBoth
         : algoritmi == 1 ? kHsdOnly
                          : kLkhOnly;
}

using RandomSummaries = InTempDir;

// The columns read back from real joins equal the files they were joined
// from, line for line, and a summary adds to the sums exactly what the run's
// files add.
TEST_F(RandomSummaries, GiveBackTheFilesTheyJoin) {
  // A fixed seed, so a failing trial can be run again with the same files.
  std::mt19937_64 rng(2024);
  for (int trial = 0; trial < 120; ++trial) {
    const int algoritmi = 1 + trial % 3;
    const int rounds = static_cast<int>(std::uniform_int_distribution<int>(1, 25)(rng));
    SCOPED_TRACE(testing::Message() << "trial " << trial << " algoritmi " << algoritmi
                                    << " rounds " << rounds);
    std::map<std::string, std::string> files = WriteRandomRun(rng, algoritmi, rounds);
    const std::string summary = Slurp("riassunto.dat");

    Recovered r = Recover(summary);
    ASSERT_EQ(r.layout, LayoutOf(algoritmi)) << r.error;
    EXPECT_EQ(r.nrevocati, LinesOf(files["nrevocati.dat"]));
    EXPECT_EQ(r.hsd, LinesOf(files["hsd.dat"]));
    EXPECT_EQ(r.lkh, LinesOf(files["lkh.dat"]));
    EXPECT_EQ(r.nsubset, LinesOf(files["nsubset.dat"]));

    BatchSums from_files, from_summary;
    // Added twice to match the two passes over the summary below; the second addition also covers
    // tables that already hold sums.
    AddRunFiles(from_files);
    AddRunFiles(from_files);
    std::string nrevocati, error;
    for (int twice = 0; twice < 2; ++twice) {
      std::istringstream in(summary);
      // Only the first pass collects the revoked counts, as RunMedia does for its first file.
      // Collecting on both would leave the lines in `nrevocati` twice.
      ASSERT_EQ(AddSummary(in, from_summary, twice == 0 ? &nrevocati : nullptr, &error),
                LayoutOf(algoritmi))
          << error;
    }
    for (size_t i = 0; i < kNumAveraged; ++i) {
      SCOPED_TRACE(kAveragedFiles[i].file);
      EXPECT_EQ(from_summary.tables[i].sums, from_files.tables[i].sums);
      EXPECT_TRUE(from_summary.tables[i].squares == from_files.tables[i].squares);
    }
    EXPECT_EQ(nrevocati, files["nrevocati.dat"]);
  }
}

// ---------------------------------------------------------------------------
// media against the batch runner: the same runs give the same files.

const char* const kResultFiles[] = {"mediahsd.dat", "medialkh.dat", "mediasub.dat",
                                    "datimedia.dat", "statistiche.dat"};

struct CommandOutcome {
  int status;
  std::string output;
};

// Calls RunMedia in this process with "media" put in front as argv[0], so an empty `args` gives
// argc 1, the usage case.
CommandOutcome RunMediaOn(std::vector<std::string> args) {
  args.insert(args.begin(), "media");
  testutil::Argv argv(std::move(args));
  testutil::Capture out;
  const int status = RunMedia(argv.argc(), argv.argv(), out.file());
  return {status, out.str()};
}

using MediaMatchesEsecutore = InTempDir;

TEST_F(MediaMatchesEsecutore, OnBatchesOfEveryLayoutAndUnequalLengths) {
  std::mt19937_64 rng(77);
  for (int trial = 0; trial < 18; ++trial) {
    const int algoritmi = 1 + trial % 3;
    // Layouts repeat every 3 trials and run counts every 5, so the first 15 of the 18 trials
    // already cover every pairing.
    const int runs = 1 + trial % 5;
    SCOPED_TRACE(testing::Message() << "algoritmi " << algoritmi << " runs " << runs);
    // Built from dir_.path() and not from the working directory, which each trial changes twice.
    const fs::path batch = dir_.path() / ("batch" + std::to_string(trial));
    const fs::path elsewhere = dir_.path() / ("media" + std::to_string(trial));
    fs::create_directory(batch);
    fs::create_directory(elsewhere);

    // The runner's own loop, with runs of different lengths (as joins give).
    fs::current_path(batch);
    testutil::Argv argv({"esecutore", std::to_string(runs)});
    std::FILE* sink = std::tmpfile();
    ASSERT_EQ(RunBatch(argv.argc(), argv.argv(), sink,
                       [&](const std::vector<std::string>&) {
                         // Stands in for the simulator: RunBatch calls it for a run, and it leaves
                         // fresh result files and riassunto.dat in the batch directory.
                         WriteRandomRun(rng, algoritmi,
                                        std::uniform_int_distribution<int>(1, 20)(rng));
                         return true;
                       }),
              kRunnerExitOk);
    std::fclose(sink);

    // media writes into the working directory, so it needs one of its own; otherwise it would
    // replace the very files it is compared with.
    fs::current_path(elsewhere);
    std::vector<std::string> summaries;
    for (int k = 0; k < runs; ++k) {
      // In run order, because the first summary supplies the column of revoked counts.
      summaries.push_back((batch / ("riassunto." + std::to_string(k))).string());
    }
    CommandOutcome outcome = RunMediaOn(summaries);
    EXPECT_EQ(outcome.status, kMediaExitOk) << outcome.output;
    EXPECT_EQ(outcome.output, "");
    for (const char* name : kResultFiles) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(fs::exists(batch / name));
      EXPECT_EQ(Slurp(name), Slurp((batch / name).string()));
    }
  }
}

// ---------------------------------------------------------------------------
// The command line.

using MediaCommand = InTempDir;

TEST_F(MediaCommand, UsageAndHelp) {
  CommandOutcome none = RunMediaOn({});
  EXPECT_EQ(none.status, kMediaExitUsage);
  EXPECT_EQ(none.output, "Uso: media riassunto.0 [riassunto.1 ...]\n");
  CommandOutcome help = RunMediaOn({"-h"});
  EXPECT_EQ(help.status, kMediaExitOk);
  EXPECT_EQ(help.output.substr(0, none.output.size()), none.output);
  EXPECT_NE(help.output.find("statistiche.dat"), std::string::npos);
  // Neither usage nor help may leave a file behind.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// In the cases with two names the first summary is good and has already been added to the sums
// when the second is refused. Nothing reaches the disk because RunMedia calls WriteMeanFiles only
// after its loop over the names.
TEST_F(MediaCommand, MissingOrMalformedSummariesWriteNothing) {
  WriteResult("riassunto.0", "1\t4\t3 \t4\t\n2\t5\t9 \t5\t\n\n");
  WriteResult("riassunto.1", "1\t4\t3 \t4\t\n2\t5\t9 \t5\t\n");
  WriteResult("riassunto.2", "1\t5\t9\t15\t1\t0\t17 \t(0,17) \t6\t9\t\n\n");
  // RunMedia asks whether a name is a directory before opening it, so a folder gets the same
  // message as a missing file.
  fs::create_directory("cartella");
  const struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"riassunto.0", "manca"}, "media: impossibile aprire il file manca\n"},
      {{"cartella"}, "media: impossibile aprire il file cartella\n"},
      {{"riassunto.0", "riassunto.1"},
       "media: il file riassunto.1 non \xE8 un riassunto di una simulazione: \xE8 "
       "troncato: manca la riga vuota che lo chiude\n"},
      {{"riassunto.0", "riassunto.2"},
       "media: il file riassunto.0 viene da una simulazione con il solo LKH, il file "
       "riassunto.2 da una simulazione con HSD e LKH: le loro medie non si possono "
       "unire\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    CommandOutcome outcome = RunMediaOn(c.args);
    EXPECT_EQ(outcome.status, kMediaExitFailure);
    EXPECT_EQ(outcome.output, c.output);
    for (const char* name : kResultFiles) EXPECT_FALSE(fs::exists(name)) << name;
  }
}

TEST_F(MediaCommand, WritesTheMeansOfTheGivenRunsInTheWorkingDirectory) {
  // Two LKH-only runs of different lengths; the first gives the first column.
  WriteResult("a", "1\t4\t3 \t4\t\n2\t-\t9 \t-\t\n3\t7\t8 \t7\t\n\n");
  WriteResult("b", "5\t9\t3 \t4\t\n6\t2\t9 \t-\t\n\n");
  CommandOutcome outcome = RunMediaOn({"a", "b"});
  EXPECT_EQ(outcome.status, kMediaExitOk);
  EXPECT_EQ(outcome.output, "");
  // Sums are divided by the number of runs and cut to whole numbers, even where a run has a "-" or
  // has ended: 13 / 2 gives 6, 2 / 2 gives 1, and 7 / 2 gives 3 although "b" has no third row. The
  // first column is 1, 2, 3 from "a", not 5, 6 from "b".
  EXPECT_EQ(Slurp("medialkh.dat"), "1 6\n2 1\n3 3\n");
  // A scheme that no run used still gets a row per round, with mean 0.
  EXPECT_EQ(Slurp("mediahsd.dat"), "1 0\n2 0\n3 0\n");
  EXPECT_EQ(Slurp("mediasub.dat"), "1 0\n2 0\n3 0\n");
  EXPECT_EQ(Slurp("datimedia.dat"),
            "Numero totale di simulazioni sulle quali e' stata calcolata la media: 2\n");
  // Round 0: 4 and 9, mean 6.5, deviation sqrt(12.5), half-width
  // 12.706205 * 3.535534 / 1.414214 = 31.765512.
  const std::vector<std::string> rows = LinesOf(Slurp("statistiche.dat"));
  // The header and one row for each of the three rounds of the longer run.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0] + "\n", kStatisticsHeader);
  EXPECT_EQ(rows[1],
            "1 2 0.000000 0.000000 0.000000 6.500000 3.535534 31.765512 0.000000 "
            "0.000000 0.000000");
}

TEST_F(MediaCommand, UnwritableResultIsReported) {
  WriteResult("r", "1\t4\t3 \t4\t\n\n");
  // A directory of that name keeps the result file from being put in place.
  fs::create_directory("medialkh.dat");
  CommandOutcome outcome = RunMediaOn({"r"});
  EXPECT_EQ(outcome.status, kMediaExitFailure);
  EXPECT_EQ(outcome.output, "media: impossibile scrivere il file medialkh.dat\n");
  // Result files are replaced one by one, so the one written before the failure stays.
  EXPECT_EQ(Slurp("mediahsd.dat"), "1 0\n");
}

// Starts the built program in its own directory, which covers main and the status the system sees.
// The statuses are plain numbers here, so a changed kMediaExit constant would be caught.
TEST(MediaBinaryTest, StatusesOfTheRealCommand) {
  testutil::TempDir dir;
  std::ofstream(dir / "r", std::ios::binary) << "1\t4\t3 \t4\t\n\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{MEDIA_BIN}, 2, "Uso: media riassunto.0 [riassunto.1 ...]\n"},
      {{MEDIA_BIN, "r", "nessuno"}, 1, "media: impossibile aprire il file nessuno\n"},
      {{MEDIA_BIN, "r"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    testutil::RunResult result = testutil::RunProgram(c.args, dir.path());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.output);
  }
  // Written by the last case, the only one that succeeds: one run, so the mean is its own count.
  EXPECT_EQ(Slurp(dir / "medialkh.dat"), "1 4\n");
}

}  // namespace

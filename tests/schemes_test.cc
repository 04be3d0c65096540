// End-to-end runs of the simulator with both schemes: result files, progress
// line, summaries and joins, on seeded draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "simulator/creasij.h"
#include "tests/testutil.h"

namespace {

using testutil::Lines;
using testutil::RunProgram;
using testutil::Slurp;
using testutil::TempDir;

// Takes the arguments by value because it inserts the program path at the front; a caller's own
// vector stays unchanged.
testutil::RunResult Progetto(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), PROGETTO_BIN);
  return RunProgram(args, dir.path());
}

// The fields of the progress lines: every round's line ends with "\r".
std::vector<std::vector<std::string>> ProgressFields(const std::string& out) {
  std::vector<std::vector<std::string>> rounds;
  std::stringstream lines(out);
  // Splits at "\r", so the newline that closes a normal run arrives as a piece of its own and ends
  // the loop. For example "1\t5\t4\r2\t3\t6\r\n" gives {1,5,4} and {2,3,6}.
  for (std::string line; std::getline(lines, line, '\r');) {
    if (line == "\n") break;
    std::vector<std::string> fields;
    std::stringstream f(line);
    // getline yields no empty field after a final tab, so "1\t-\t" gives two fields and not three.
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    rounds.push_back(fields);
  }
  return rounds;
}

// Reads until the first token that is not an integer or the end of the line; an empty line gives
// an empty vector.
std::vector<int32_t> Numbers(const std::string& line) {
  std::vector<int32_t> out;
  std::stringstream s(line);
  for (int32_t v; s >> v;) out.push_back(v);
  return out;
}

int64_t Sum(const std::vector<std::string>& lines) {
  int64_t sum = 0;
  // atoll returns 0 for "-", the mark of a round without an update, so such rounds add nothing to
  // the total.
  for (const auto& l : lines) sum += std::atoll(l.c_str());
  return sum;
}

// Checks the simulator's covers against calcolasij, called here on a tree rebuilt from the ids in
// revocati.dat. The tree and the revoked list are kept across the rounds, because each cover
// depends on all users revoked so far and not only on those of its own round.
TEST(HsdRun, SubsetFileHoldsTheCoverOfTheRevokedSoFar) {
  TempDir dir;
  auto r = Progetto(dir, {"-a", "hsd", "-s", "5"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Lines(dir / "hsd.dat").size(), 16u);
  EXPECT_EQ(Lines(dir / "bil_hsd.dat").size(), 16u);
  EXPECT_EQ(Slurp(dir / "lkh.dat"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "bil_lkh.dat"));
  // Recompute each round's cover from the revoked users read back.
  sdtree tree;
  tree.numerofoglie = 16;
  tree.albero.Reset(16);
  l_revocati list;
  // The list is sized for all 16 leaves beforehand because the loop below stores by index;
  // tot_revocati tells how many entries are in use.
  list.revocati.assign(16, 0);
  auto revoked = Lines(dir / "revocati.dat");
  auto covers = Lines(dir / "subset.dat");
  auto sizes = Lines(dir / "nsubset.dat");
  ASSERT_EQ(covers.size(), 16u);
  for (size_t round = 0; round < 16; ++round) {
    for (int32_t id : Numbers(revoked[round])) {
      // Ids number the nodes of the whole tree, in which the 16 leaves are 15 to 30. Subtracting
      // 15 gives the leaf index: 15 becomes 0 and 30 becomes 15.
      tree.albero[id - 15].revocato = 1;
      list.revocati[list.tot_revocati++] = id;
    }
    // A fresh cover per round, so no subset of the previous round is left in it.
    copertura cover;
    calcolasij(tree, cover, list);
    std::string line;
    // Builds the text of a subset.dat line, such as "(3,17) " for i = 3 and j = 17, with a space
    // after each pair. As the lines are compared as text, the order of the subsets matters too.
    for (const sij& s : cover.elementi) {
      line.append("(").append(std::to_string(s.i)).append(",");
      line.append(std::to_string(s.j)).append(") ");
    }
    EXPECT_EQ(covers[round], line) << round;
    EXPECT_EQ(sizes[round], std::to_string(cover.dimensione()));
  }
  EXPECT_EQ(covers.back(), "");  // everybody revoked: the empty cover
  auto totals = Lines(dir / "totale.dat");
  ASSERT_EQ(totals.size(), 4u);
  // bil_hsd.dat holds only the extra messages due to balancing, so the total with balancing is the
  // sum of both files.
  EXPECT_EQ(totals[0], "HSD\tTotale messaggi senza bilanciamento: " +
                           std::to_string(Sum(Lines(dir / "hsd.dat"))));
  EXPECT_EQ(totals[1], "HSD\tTotale messaggi con bilanciamento: " +
                           std::to_string(Sum(Lines(dir / "hsd.dat")) +
                                          Sum(Lines(dir / "bil_hsd.dat"))));
  EXPECT_EQ(totals[2], "LKH\tTotale messaggi senza bilanciamento: 0");
  EXPECT_EQ(totals[3], "LKH\tTotale messaggi con bilanciamento: 0");
}

// One user is revoked per round, so three are pending in rounds 3, 6 and 9. The tenth round has
// only one pending and is due because it is the last.
TEST(HsdRun, BatchOfThreeIsDueEveryThirdRoundAndInTheLast) {
  TempDir dir;
  auto r = Progetto(dir, {"-n", "10", "-rh", "3", "-s", "2"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto hsd = Lines(dir / "hsd.dat");
  auto bil = Lines(dir / "bil_hsd.dat");
  ASSERT_EQ(hsd.size(), 10u);
  ASSERT_EQ(bil.size(), 10u);
  auto rounds = ProgressFields(r.out);
  ASSERT_EQ(rounds.size(), 10u);
  for (size_t k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    const bool due = k == 2 || k == 5 || k == 8 || k == 9;
    // Compares two truth values, so it fails both when a due round shows "-" and when another
    // round shows a count.
    EXPECT_EQ(hsd[k] == "-", !due);
    EXPECT_EQ(bil[k] == "-", !due);
    EXPECT_EQ(rounds[k][0], std::to_string(k + 1));
    EXPECT_EQ(rounds[k][1] == "-", !due);
    if (due) {
      EXPECT_EQ(rounds[k][1], hsd[k]);
    }
  }
  // Unlike hsd.dat, nsubset.dat gets no "-" lines: it has one line per update, here 4 for 10
  // rounds. Its line numbers are therefore update numbers and not round numbers.
  EXPECT_EQ(Lines(dir / "nsubset.dat").size(), 4u);
}

TEST(HsdRun, CoverBoundAllowsBatchesFollowingMoreRevocationsThanTheBatch) {
  // With a quota of 2 per round some HSD batches of 3 follow 4 new
  // revocations; with seed 7 such a cover grows by 7 subsets.
  TempDir dir;
  auto r = Progetto(dir, {"-n", "300", "-rh", "3", "-rl", "2", "-s", "7"});
  // Shows only the last 300 characters, since a failing run prints its message last. The size test
  // keeps the start within the string, as substr throws when the start lies beyond the end.
  EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  auto sizes = Lines(dir / "nsubset.dat");
  ASSERT_GE(sizes.size(), 3u);
  // A growth above 6, twice the batch size of 3, shows that this seed really reaches the case in
  // question. Without it, a changed sequence of draws could leave the status check passing on an
  // easier run.
  EXPECT_GT(std::stoi(sizes[2]) - std::stoi(sizes[1]), 6);
}

TEST(HsdRun, ThousandUsersPassEverySessionKeyCheck) {
  TempDir dir;
  auto r = Progetto(dir, {"-n", "1024", "-r", "8", "-s", "11"});
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  // 1024 users revoked 8 at a time take 1024 / 8 = 128 rounds, with one line for each.
  EXPECT_EQ(Lines(dir / "nrevocati.dat").size(), 128u);
}

// Each case blocks one result file and expects the message for that file at the end of the output,
// with status 1. Cases without options run both schemes.
TEST(Runs, UnwritableResultFilesEndTheRun) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"bil_hsd.dat",
       {"-a", "hsd"},
       "ERRORE impossibile salvare i dati relativi al bilanciamento\n"
       "Errore nell'aggiornamento dell'albero HSD al passo 0\n"},
      {"bil_lkh.dat",
       {"-a", "lkh"},
       "ERRORE impossibile salvare i dati relativi al bilanciamento\n"
       "Errore nell'aggiornamento dell'albero LKH con 1 revocati\n"},
      {"nsubset.dat", {"-a", "hsd"}, "Impossibile salvare su file nsubset.dat\n"},
      {"subset.dat", {"-a", "hsd"}, "Impossibile salvare su file subset.dat\n"},
      {"ins.dat", {"-a", "hsd"}, "Impossibile salvare su file ins.dat\n"},
      {"canc.dat", {"-a", "hsd"}, "Impossibile salvare su file canc.dat\n"},
      {"revocati.dat", {}, "Impossibile salvare su file revocati.dat\n"},
      {"totale.dat",
       {},
       "Errore: impossibile salvare su file il numero totale di messaggi\n"},
      {"riassunto.dat",
       {},
       "Errore nella creazione del file riassuntivo della simulazione\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    // A result file name taken by a directory that start-up cannot remove.
    std::filesystem::create_directory(dir / c.file);
    std::ofstream(dir / (std::string(c.file) + "/x")) << "x";
    auto args = c.args;
    args.insert(args.end(), {"-s", "1"});
    auto r = Progetto(dir, args);
    EXPECT_EQ(r.status, 1);
    const std::string& out = r.out;
    // Needed before the subtraction below: the sizes are unsigned, so a shorter output would wrap
    // to a huge start and make substr throw.
    ASSERT_GE(out.size(), c.message.size());
    // Only the end is compared, because progress lines may come before the message.
    EXPECT_EQ(out.substr(out.size() - c.message.size()), c.message);
    EXPECT_EQ(out.find("\r\n"), std::string::npos);  // no normal end
  }
}

TEST(BothSchemes, SummaryHasTenColumnsPerRoundAndAnEmptyLastRow) {
  TempDir dir;
  auto r = Progetto(dir, {"-s", "3"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto rows = Lines(dir / "riassunto.dat");
  // Sixteen rounds plus the empty last row.
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(rows.back(), "");
  for (size_t k = 0; k < 16; ++k) {
    // Each column ends with a tab, the last one included, so the number of tabs is the number of
    // columns.
    EXPECT_EQ(std::count(rows[k].begin(), rows[k].end(), '\t'), 10) << rows[k];
    EXPECT_EQ(rows[k].back(), '\t');
    // A search limited to position 0 acts as a "starts with" test. The tab is part of the prefix
    // so that "1" does not also match a row starting with "10".
    EXPECT_EQ(rows[k].rfind(std::to_string(k + 1) + "\t", 0), 0u);
  }
  auto lkh = Lines(dir / "lkh.dat");
  auto hsd = Lines(dir / "hsd.dat");
  auto totals = Lines(dir / "totale.dat");
  ASSERT_EQ(totals.size(), 4u);
  EXPECT_EQ(totals[1], "HSD\tTotale messaggi con bilanciamento: " +
                           std::to_string(Sum(hsd) + Sum(Lines(dir / "bil_hsd.dat"))));
  EXPECT_EQ(totals[3], "LKH\tTotale messaggi con bilanciamento: " +
                           std::to_string(Sum(lkh) + Sum(Lines(dir / "bil_lkh.dat"))));
  // The progress line shows both counts of each round; the last has no tab.
  auto rounds = ProgressFields(r.out);
  ASSERT_EQ(rounds.size(), 16u);
  for (size_t k = 0; k < 16; ++k) {
    // Comparing whole vectors fixes the order, HSD before LKH, and rejects extra fields.
    EXPECT_EQ(rounds[k],
              (std::vector<std::string>{std::to_string(k + 1), hsd[k], lkh[k]}));
  }
}

// Ten revocations in batches of 3 take four rounds. The progress field shows the nominal end of
// each batch, so the last one reads 12, while nrevocati.dat records the real count, 10.
TEST(LkhRun, ProgressShowsTheBatchEnd) {
  TempDir dir;
  auto r = Progetto(dir, {"-a", "lkh", "-n", "16", "-t", "10", "-r", "3", "-s", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto rounds = ProgressFields(r.out);
  ASSERT_EQ(rounds.size(), 4u);
  const char* expected[] = {"3", "6", "9", "12"};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(rounds[k][0], expected[k]);
  EXPECT_EQ(Lines(dir / "nrevocati.dat"),
            (std::vector<std::string>{"3", "6", "9", "10"}));
  EXPECT_EQ(Slurp(dir / "hsd.dat"), "");
  // LKH only: four columns.
  auto rows = Lines(dir / "riassunto.dat");
  // Four rounds and the empty last row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(std::count(rows[0].begin(), rows[0].end(), '\t'), 4);
}

// The smaller of -rh and -rl is the number of users revoked per round, while LKH waits for -rl of
// them. With a quota of 2 the totals are 2, 4, 6, 8, 10, 12 and the processed ones 0, 3, 6, 6, 9,
// 12, so rounds 2, 3, 5 and 6 are due.
TEST(LkhRun, BatchesOfThreeWithAQuotaOfOneOrTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<bool> due;  // per round, for the first rounds
  } cases[] = {
      {{"-rh", "1", "-rl", "3"}, {false, false, true, false, false, true}},
      // Quota 2: in round 2, 4 revocations are pending; 3 are processed, the
      // fourth goes with the next batch (due again in round 3: 6 - 3 >= 3).
      {{"-rh", "2", "-rl", "3"}, {false, true, true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    auto args = c.args;
    args.insert(args.end(), {"-n", "40", "-s", "4"});
    auto r = Progetto(dir, args);
    ASSERT_EQ(r.status, 0) << r.out;
    auto lkh = Lines(dir / "lkh.dat");
    auto bil = Lines(dir / "bil_lkh.dat");
    ASSERT_EQ(lkh.size(), bil.size());
    // Only the first six rounds are checked one by one; lkh.dat and bil_lkh.dat must show "-" in
    // the same ones.
    for (size_t k = 0; k < c.due.size(); ++k) {
      EXPECT_EQ(lkh[k] != "-", c.due[k]) << k;
      EXPECT_EQ(bil[k] != "-", c.due[k]) << k;
    }
    // With a quota of 1, 39 of the 40 users are processed in full batches, so the last round has a
    // single one pending and is due only because it ends the run.
    EXPECT_NE(lkh.back(), "-");  // the last round is always due
  }
}

// One user per round gives 32 rounds, and an HSD batch of 4 gives 32 / 4 = 8 updates. Columns with
// one line per update are placed by update number, so such a figure in row 2 belongs to the second
// update, in round 8, and not to round 2.
TEST(BothSchemes, RowsStopAfterTheExhaustedPerUpdateColumn) {
  TempDir dir;
  auto r = Progetto(dir, {"-n", "32", "-rh", "4", "-rl", "1", "-s", "6"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto rows = Lines(dir / "riassunto.dat");
  ASSERT_EQ(rows.size(), 33u);
  // Eight HSD updates: rows 1 to 8 are full, later rows hold nrevocati.dat,
  // lkh.dat and hsd.dat only.
  for (size_t k = 0; k < 32; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(std::count(rows[k].begin(), rows[k].end(), '\t'), k < 8 ? 10 : 3);
  }
}

// Ten users in 16 leaves leave 6 excluded. The count is recorded after the draw and before the
// join, so it goes from 6 to 7 and back to 6 in each of the first six rounds. Then no leaf is left
// to admit, and ten more rounds take the count from 7 to 16, which makes 16 rounds.
TEST(Joins, OneUserJoinsEachRoundUntilTheLeavesRunOut) {
  TempDir dir;
  auto r = Progetto(dir, {"-n", "10", "-x", "1", "1", "-s", "8"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto counts = Lines(dir / "nrevocati.dat");
  // finale is every leaf; six rounds each admit one excluded leaf.
  ASSERT_EQ(counts.size(), 16u);
  // Each of the first six rounds draws one user and then admits one.
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(counts[k], "7") << k;
  EXPECT_EQ(counts.back(), "16");
}

TEST(Joins, HsdOnlyRunsStillAdmitUsers) {
  TempDir dir;
  auto r = Progetto(dir, {"-a", "hsd", "-n", "20", "-x", "0", "3", "-s", "9"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Twenty users need a tree of 32 leaves, 12 of them excluded at the start; the run ends with all
  // 32 revoked.
  EXPECT_EQ(Lines(dir / "nrevocati.dat").back(), "32");
}

TEST(Runs, RandomConfigurationsEndNormally) {
  // Every combination of schemes, unequal batches, fan-out 2..6, imbalance
  // 1..3 and joins, on a few hundred users: every session-key check passes.
  const char* schemes[] = {"both", "hsd", "lkh"};
  // Each option is derived from k with its own modulus, so the settings vary from run to run but
  // are the same each time the test is run. For k = 9 they are both schemes, 174 users, fan-out 6,
  // -p 1, -rh 2, -rl 3, seed 9 and up to 5 joins; k = 0 covers a single user.
  for (int k = 0; k < 30; ++k) {
    std::vector<std::string> args = {"-a",  schemes[k % 3],
                                     "-n",  std::to_string(1 + (k * 97) % 700),
                                     "-f",  std::to_string(2 + k % 5),
                                     "-p",  std::to_string(1 + k % 3),
                                     "-rh", std::to_string(1 + k % 4),
                                     "-rl", std::to_string(1 + (k / 4) % 3),
                                     "-s",  std::to_string(k)};
    if (k % 4 == 1) args.insert(args.end(), {"-x", "0", std::to_string(1 + k % 5)});
    // Puts the options in the failure text, so a failing configuration can be repeated by hand
    // with its seed.
    SCOPED_TRACE(::testing::PrintToString(args));
    TempDir dir;
    auto r = Progetto(dir, args);
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  }
}

}  // namespace

// End-to-end runs of the built simulator in a temporary directory.
#include <gtest/gtest.h>

#include <set>

#include "simulator/ambiente.h"
#include "simulator/riassunto.h"
#include "tests/testutil.h"

namespace {

using testutil::Lines;
using testutil::RunProgram;
using testutil::Slurp;
using testutil::TempDir;

// Puts the program path in front of the options, so each test lists only what follows argv[0].
std::vector<std::string> Args(std::initializer_list<std::string> rest) {
  std::vector<std::string> argv = {PROGETTO_BIN};
  argv.insert(argv.end(), rest);
  return argv;
}

// With no options one user is revoked per round, so the cumulative counts in nrevocati.dat run 1,
// 2, ... 16 and revocati.dat has one line per round.
TEST(Progetto, DefaultsRunSixteenRoundsRevokingEveryUserOnce) {
  TempDir dir;
  auto r = RunProgram(Args({}), dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> expected;
  for (int k = 1; k <= 16; ++k) expected.push_back(std::to_string(k));
  EXPECT_EQ(Lines(dir / "nrevocati.dat"), expected);
  auto revoked = Lines(dir / "revocati.dat");
  ASSERT_EQ(revoked.size(), 16u);
  std::set<int> ids;
  for (const auto& line : revoked) {
    // Stops the test before line.back(), which is undefined on an empty string.
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), ' ');
    int id = std::stoi(line);
    // Rebuilding the line from the parsed number proves that it holds a single id and one trailing
    // space: "15 16 " would parse as 15 and fail the comparison.
    EXPECT_EQ(line, std::to_string(id) + " ");
    EXPECT_GE(id, 15);
    EXPECT_LE(id, 30);
    ids.insert(id);
  }
  // The 16 lines hold ids between 15 and 30, a range of 16 values, so 16 distinct ids mean that
  // each leaf was drawn exactly once.
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(r.out.back(), '\n');
}

// Ten users need a tree of 16 leaves, and the 6 left over count as revoked from the start. The
// first round therefore records 6 + 1 = 7 and the tenth 6 + 10 = 16.
TEST(Progetto, TenUsersStartWithTheExcludedLeavesRevoked) {
  TempDir dir;
  auto r = RunProgram(Args({"-n", "10", "-a", "hsd"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  auto counts = Lines(dir / "nrevocati.dat");
  ASSERT_EQ(counts.size(), 10u);
  EXPECT_EQ(counts.front(), "7");
  EXPECT_EQ(counts.back(), "16");
  // The progress line's first field counts the revocations drawn.
  EXPECT_EQ(r.out.substr(0, 2), "1\t");
}

TEST(Progetto, UsageErrorPrintsUsageAndHelpWithStatusTwoAndTheReasonOnStandardError) {
  TempDir dir;
  std::string err;
  // One argument too many.
  auto r = RunProgram(Args({"-n", "1024", "-t", "102", "-r", "16", "-f", "3", "-a",
                            "both", "-x", "0", "0", "-func", "u", "-s", "1", "-v"}),
                      dir.path(), {}, &err);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, std::string("Uso del programma errato!\n") + kHelpText);
  EXPECT_EQ(err, "progetto: troppi argomenti (18): se ne accettano al massimo 17\n");
  // The string is used again for the second run, whose standard error must be empty.
  err.clear();
  auto h = RunProgram(Args({"-h"}), dir.path(), {}, &err);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, kHelpText);
  EXPECT_EQ(err, "");
}

// Both runs use seed 1, so if "1e4" really is read as 1 they must agree in standard output and in
// each file listed in nomefile. Separate directories keep one run from replacing the other's
// files.
TEST(Progetto, MisreadNumberRunsAsReadWithOneLineOnStandardError) {
  TempDir misread, clean;
  std::string misread_err, clean_err;
  auto m = RunProgram(Args({"-n", "1e4", "-s", "1"}), misread.path(), {}, &misread_err);
  auto c = RunProgram(Args({"-n", "1", "-s", "1"}), clean.path(), {}, &clean_err);
  ASSERT_EQ(m.status, 0) << m.out;
  EXPECT_EQ(m.out, c.out);
  for (const char* name : nomefile) {
    EXPECT_EQ(Slurp(misread / name), Slurp(clean / name)) << name;
  }
  EXPECT_EQ(misread_err,
            "progetto: \"1e4\" letto come 1 per -n (i caratteri dopo le cifre sono "
            "ignorati)\n");
  EXPECT_EQ(clean_err, "");
}

TEST(Progetto, StartUpRemovesEarlierResultFiles) {
  TempDir dir;
  for (const char* name : {"bil_lkh.dat", "riassunto.dat", "totale.dat", "ins.dat"}) {
    std::ofstream(dir / name) << "stale\n";
  }
  // The -h run ends without writing results, so the absence of the files shows that they were
  // removed at start-up and not just rewritten.
  auto r = RunProgram(Args({"-a", "hsd", "-h"}), dir.path());
  EXPECT_EQ(r.status, 0);
  for (const char* name : {"bil_lkh.dat", "riassunto.dat", "totale.dat", "ins.dat"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
}

TEST(Progetto, SameSeedSameFilesOtherSeedOtherDraws) {
  TempDir a, b, c;
  auto args = Args({"-n", "200", "-r", "7", "-s", "42"});
  ASSERT_EQ(RunProgram(args, a.path()).status, 0);
  ASSERT_EQ(RunProgram(args, b.path()).status, 0);
  ASSERT_EQ(RunProgram(Args({"-n", "200", "-r", "7", "-s", "43"}), c.path()).status, 0);
  for (const char* name : nomefile) {
    EXPECT_EQ(Slurp(a / name), Slurp(b / name)) << name;
  }
  // revocati.dat records the draws themselves, so it is the file in which a change of seed must
  // show.
  EXPECT_NE(Slurp(a / "revocati.dat"), Slurp(c / "revocati.dat"));
}

TEST(Progetto, UnwritableDirectoryEndsWithTheCountFileMessage) {
  TempDir dir;
  // A result file name taken by a directory (not empty, so start-up cannot
  // remove it).
  std::filesystem::create_directory(dir / "hsd.dat");
  std::ofstream(dir / "hsd.dat/x") << "x";
  auto r = RunProgram(Args({}), dir.path());
  EXPECT_EQ(r.status, 1);
  // Comparing the whole output, not just its end, also proves that no progress line was printed
  // before the failure.
  EXPECT_EQ(r.out, "Impossibile salvare il numero di messaggi su file\n");
}

}  // namespace

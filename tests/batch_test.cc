// End-to-end batches of the real simulator: esecutore with per-run seeds,
// the same runs spread over processes by GNU parallel, and media forming the
// means from their summaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::Lines;
using testutil::RunProgram;
using testutil::Slurp;
using testutil::TempDir;

const char* const kMeanFiles[] = {"mediahsd.dat", "medialkh.dat", "mediasub.dat",
                                  "datimedia.dat", "statistiche.dat"};

// A batch directory from which esecutore finds the simulator as ./progetto.
void LinkSimulator(const fs::path& dir) {
  fs::create_symlink(PROGETTO_BIN, dir / "progetto");
}

std::vector<std::string> Esecutore(const std::string& runs,
                                   const std::vector<std::string>& options) {
  std::vector<std::string> argv = {ESECUTORE_BIN, runs};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += " " + word;
  return text;
}

// The means of a batch hold figures, not only zeros and empty files.
void ExpectSomeMeans(const fs::path& dir, const char* file) {
  bool nonzero = false;
  for (const std::string& row : Lines((dir / file).string())) {
    nonzero = nonzero || row.substr(row.find(' ') + 1) != "0";
  }
  EXPECT_TRUE(nonzero) << file << " holds only zeros";
}

TEST(ParallelBatch, SameMeansAsTheRunnerByteForByte) {
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "command -v parallel"}, "/").status, 0)
      << "GNU parallel is missing: scripts/deps installs it";
  const std::vector<std::string> options = {"-n", "64", "-rh", "4", "-rl", "2"};

  // One machine, one process: the runner with seeds 500, 501, 502, 503.
  TempDir serial;
  LinkSimulator(serial.path());
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-s", "500"});
  testutil::RunResult runner = RunProgram(Esecutore("4", args), serial.path());
  ASSERT_EQ(runner.status, 0) << runner.out;

  // The same runs, two at a time, each in its own directory, then media.
  TempDir spread;
  const std::string script =
      "seq 0 3 | parallel -j 2 \"mkdir -p run/{} && cd run/{} && " +
      std::string(PROGETTO_BIN) + Join(options) +
      " -s \\$((500 + {})) > /dev/null\" && " + MEDIA_BIN +
      " $(printf 'run/%d/riassunto.dat ' $(seq 0 3))";
  testutil::RunResult parallel = RunProgram({"/bin/bash", "-c", script}, spread.path());
  ASSERT_EQ(parallel.status, 0) << parallel.out;

  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const std::string summary = Slurp(serial / ("riassunto." + std::to_string(k)));
    EXPECT_EQ(Slurp(spread / ("run/" + std::to_string(k) + "/riassunto.dat")), summary);
    EXPECT_FALSE(summary.empty());
  }
  for (const char* name : kMeanFiles) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(serial.path() / name));
    EXPECT_EQ(Slurp(spread / name), Slurp(serial / name));
  }
  // 64 users, 2 revoked per round: 32 rounds.
  EXPECT_EQ(Lines(serial / "mediahsd.dat").size(), 32u);
  EXPECT_EQ(Lines(serial / "statistiche.dat").size(), 33u);
  ExpectSomeMeans(serial.path(), "mediahsd.dat");
  ExpectSomeMeans(serial.path(), "medialkh.dat");
  ExpectSomeMeans(serial.path(), "mediasub.dat");
}

// media on a batch's riassunto.k files gives the runner's own files, for
// every choice of schemes and unequal batches.
TEST(MediaOnRealSummaries, EveryLayoutGivesTheRunnersFiles) {
  // (Both schemes with equal batches: the parallel batch above.)
  const std::vector<std::string> configurations[] = {
      {"-n", "32", "-a", "hsd", "-rh", "3"},
      {"-n", "32", "-a", "lkh"},
      {"-n", "32", "-rh", "4", "-rl", "1"},
      {"-n", "32", "-rh", "1", "-rl", "3"},
      {"-n", "20", "-rh", "2", "-x", "1", "3"},  // joins
      {"-n", "20", "-a", "lkh", "-rl", "3", "-x", "0", "4"},
  };
  for (const auto& options : configurations) {
    SCOPED_TRACE(Join(options));
    TempDir dir;
    LinkSimulator(dir.path());
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-s", "7"});
    testutil::RunResult runner = RunProgram(Esecutore("2", args), dir.path());
    ASSERT_EQ(runner.status, 0) << runner.out;

    const fs::path elsewhere = dir.path() / "altrove";
    fs::create_directory(elsewhere);
    testutil::RunResult media =
        RunProgram({MEDIA_BIN, "../riassunto.0", "../riassunto.1"}, elsewhere);
    ASSERT_EQ(media.status, 0) << media.out;
    EXPECT_EQ(media.out, "");
    for (const char* name : kMeanFiles) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Slurp((elsewhere / name).string()), Slurp(dir / name));
    }
  }
}

// Runs of unequal lengths (here: other targets, run by run, through a
// wrapper that the runner starts as ./progetto): the first run gives the
// rows, longer runs add lines past them, shorter ones count 0.
TEST(MediaOnRealSummaries, RunsOfUnequalLengthsGiveTheRunnersFiles) {
  TempDir dir;
  std::ofstream(dir / "progetto")
      << "#!/bin/sh\n"
         "r=$(( $(cat contatore 2>/dev/null || echo 0) + 1 )); echo $r > contatore\n"
         "case $r in 1) t=20;; 2) t=32;; *) t=8;; esac\n"
         "exec "
      << PROGETTO_BIN << " \"$@\" -t $t\n";
  fs::permissions(dir / "progetto", fs::perms::owner_all);
  testutil::RunResult runner = RunProgram(
      Esecutore("3", {"-n", "32", "-rh", "2", "-rl", "1", "-s", "3"}), dir.path());
  ASSERT_EQ(runner.status, 0) << runner.out;
  EXPECT_EQ(Lines(dir / "riassunto.0").size(), 21u);  // 20 rounds and the closing row
  EXPECT_EQ(Lines(dir / "riassunto.1").size(), 33u);
  EXPECT_EQ(Lines(dir / "riassunto.2").size(), 9u);

  const fs::path elsewhere = dir.path() / "altrove";
  fs::create_directory(elsewhere);
  testutil::RunResult media = RunProgram(
      {MEDIA_BIN, "../riassunto.0", "../riassunto.1", "../riassunto.2"}, elsewhere);
  ASSERT_EQ(media.status, 0) << media.out;
  for (const char* name : kMeanFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Slurp((elsewhere / name).string()), Slurp(dir / name));
  }
  EXPECT_EQ(Lines(dir / "mediahsd.dat").size(), 20u);
}

TEST(SeededBatch, SeedsTheSimulatorCannotTakeEndTheBatch) {
  TempDir dir;
  LinkSimulator(dir.path());
  // Seeds 2147483646 and 2147483647 fit; a third run would not.
  testutil::RunResult refused =
      RunProgram(Esecutore("3", {"-s", "2147483646"}), dir.path());
  EXPECT_EQ(refused.status, 255);
  EXPECT_NE(refused.out.find("Esecutore: con -s N le esecuzioni usano i semi da N a "
                             "N+numeroesecuzioni-1"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "nrevocati.dat"));

  // A seed that does not read reaches the simulator, whose usage error ends
  // the batch at its first run.
  testutil::RunResult unreadable = RunProgram(Esecutore("2", {"-s", "x"}), dir.path());
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.out.find("Uso del programma errato!\n"), std::string::npos);
  EXPECT_NE(unreadable.out.find("Esecutore: l'esecuzione 1 del simulatore non \xE8 "
                                "terminata correttamente\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "datimedia.dat"));
}

}  // namespace

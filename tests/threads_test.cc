// One thread or two: from 8192 users, a round of both schemes updates the
// Classic LKH tree on a second thread while the HSD step runs, and reports
// its part afterwards.  Seeded runs of the real simulator with
// REKEY_THREADS=1 and =2 must leave the same standard output, exit status,
// result files and counts of key deliveries byte for byte, in normal runs,
// verbose runs, runs with joins and runs that end on a file that cannot be
// written by either scheme.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::Slurp;
using testutil::TempDir;

struct Outcome {
  int status = -1;
  std::string out;
  std::map<std::string, std::string> files;  // every regular file by name
};

// Runs progetto with `options` and REKEY_THREADS=`threads` in a fresh
// directory, where `taken` (when not empty) is a directory in place of a file.
Outcome RunWithThreads(const std::vector<std::string>& options, int threads,
                       const std::string& taken) {
  TempDir dir;
  if (!taken.empty()) {
    fs::create_directory(dir / taken);
    std::ofstream(dir / (taken + "/occupato")) << "x";
  }
  // The key deliveries and withdrawals the run reports on standard error go
  // to a file of their own, compared with the rest.
  std::vector<std::string> argv = {
      "/bin/sh", "-c",
      "REKEY_THREADS=" + std::to_string(threads) +
          " REKEY_COUNTS=1 exec \"$0\" \"$@\" 2> consegne.txt",
      PROGETTO_BIN};
  argv.insert(argv.end(), options.begin(), options.end());
  const RunResult r = RunProgram(argv, dir.path().string());
  Outcome outcome{r.status, r.out, {}};
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.is_regular_file()) {
      outcome.files[entry.path().filename().string()] = Slurp(entry.path().string());
    }
  }
  return outcome;
}

TEST(TwoThreads, GiveTheSameRunAsOne) {
  const struct {
    std::vector<std::string> options;
    std::string taken;
    int status;
  } cases[] = {
      {{"-n", "8192", "-t", "600", "-r", "20", "-x", "1", "4", "-s", "31"}, "", 0},
      {{"-n", "8192", "-t", "300", "-r", "30", "-v", "-s", "32"}, "", 0},
      // HSD batches due in other rounds than LKH ones, a larger tree.
      {{"-n", "9000", "-rh", "7", "-rl", "3", "-t", "200", "-f", "5", "-p", "3", "-s",
        "33"},
       "",
       0},
      // Every user revoked: the last round checks no session key.
      {{"-n", "8192", "-r", "1024", "-s", "34"}, "", 0},
      {{"-n", "8192", "-t", "150", "-rh", "5", "-rl", "1", "-x", "2", "3", "-v", "-s",
        "35"},
       "",
       0},
      // The HSD step fails while the LKH work runs, or the LKH count cannot
      // be saved after it.
      {{"-n", "8192", "-t", "100", "-r", "10", "-s", "36"}, "subset.dat", 1},
      {{"-n", "8192", "-t", "100", "-r", "10", "-s", "36"}, "bil_hsd.dat", 1},
      {{"-n", "8192", "-t", "100", "-r", "10", "-v", "-s", "36"}, "bil_lkh.dat", 1},
      {{"-n", "8192", "-t", "100", "-r", "10", "-x", "1", "2", "-s", "36"}, "ins.dat", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << testing::PrintToString(c.options) << " " << c.taken);
    Outcome one = RunWithThreads(c.options, 1, c.taken);
    const Outcome two = RunWithThreads(c.options, 2, c.taken);
    EXPECT_EQ(one.status, c.status) << one.out.substr(0, 2000);
    EXPECT_EQ(two.status, one.status);
    EXPECT_TRUE(two.out == one.out) << "standard output differs";
    EXPECT_GE(one.files.size(), 3u);
    EXPECT_EQ(one.files["consegne.txt"].rfind("deliveries ", 0), 0u);
    for (const auto& [name, content] : one.files) {
      auto it = two.files.find(name);
      ASSERT_NE(it, two.files.end()) << name;
      EXPECT_TRUE(it->second == content) << name << " differs";
    }
    EXPECT_EQ(two.files.size(), one.files.size());
  }
}

}  // namespace

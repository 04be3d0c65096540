// The batch runner driving the real simulator: summaries kept, means equal to
// the truncated means recomputed from the summaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/testutil.h"

namespace {

using testutil::Lines;
using testutil::RunProgram;
using testutil::Slurp;
using testutil::TempDir;

std::vector<std::string> Split(const std::string& row) {
  std::vector<std::string> fields;
  std::stringstream s(row);
  for (std::string field; std::getline(s, field, '\t');) fields.push_back(field);
  return fields;
}

// Runs `runs` runs of the runner with `options` in a fresh directory holding
// the simulator.
// What the runs write to standard error goes to *err when given.
testutil::RunResult Batch(const TempDir& dir, int runs, std::vector<std::string> options,
                          std::string* err = nullptr) {
  std::filesystem::copy_file(PROGETTO_BIN, dir / "progetto");
  options.insert(options.begin(), {ESECUTORE_BIN, std::to_string(runs)});
  return RunProgram(options, dir.path(), {}, err);
}

// The truncated means of column `column` of the summaries over `runs` runs:
// row m of every summary adds its value ("-" and missing columns add 0).
std::vector<int64_t> MeansOfColumn(const TempDir& dir, int runs, size_t column,
                                   size_t rows) {
  std::vector<int64_t> sums(rows, 0);
  for (int k = 0; k < runs; ++k) {
    auto summary = Lines(dir / ("riassunto." + std::to_string(k)));
    for (size_t m = 0; m < rows && m < summary.size(); ++m) {
      auto fields = Split(summary[m]);
      if (column < fields.size()) sums[m] += std::atoll(fields[column].c_str());
    }
  }
  for (auto& s : sums) s /= runs;
  return sums;
}

void ExpectMeans(const TempDir& dir, const char* file,
                 const std::vector<int64_t>& means) {
  auto counts = Lines(dir / "nrevocati.dat");
  auto rows = Lines(dir / file);
  ASSERT_EQ(rows.size(), counts.size()) << file;
  for (size_t m = 0; m < rows.size(); ++m) {
    EXPECT_EQ(rows[m], counts[m] + " " + std::to_string(means[m]))
        << file << " row " << m;
  }
}

TEST(EsecutoreWithSimulator, ThreeRunsAverageTheirSummaries) {
  TempDir dir;
  auto r = Batch(dir, 3, {"-n", "64", "-rh", "4"});
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 500);
  EXPECT_EQ(Slurp(dir / "datimedia.dat"),
            "Numero totale di simulazioni sulle quali e' stata calcolata la media: 3\n");
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::filesystem::exists(dir / ("riassunto." + std::to_string(k))));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "riassunto.dat"));
  const size_t rounds = Lines(dir / "nrevocati.dat").size();
  ASSERT_EQ(rounds, 64u);
  // Both schemes: lkh.dat is column 1, hsd.dat column 2, nsubset.dat column 3.
  ExpectMeans(dir, "medialkh.dat", MeansOfColumn(dir, 3, 1, rounds));
  ExpectMeans(dir, "mediahsd.dat", MeansOfColumn(dir, 3, 2, rounds));
  ExpectMeans(dir, "mediasub.dat", MeansOfColumn(dir, 3, 3, rounds));
  // One HSD update in four rounds: the cover sizes fill the first 16 rows.
  auto sub = Lines(dir / "mediasub.dat");
  EXPECT_EQ(sub[16], Lines(dir / "nrevocati.dat")[16] + " 0");
}

TEST(EsecutoreWithSimulator, LkhOnlyLeavesTheHsdMeansAtZero) {
  TempDir dir;
  auto r = Batch(dir, 2, {"-a", "lkh", "-n", "20", "-r", "3"});
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 500);
  auto counts = Lines(dir / "nrevocati.dat");
  auto hsd = Lines(dir / "mediahsd.dat");
  ASSERT_EQ(hsd.size(), counts.size());
  for (size_t m = 0; m < hsd.size(); ++m) EXPECT_EQ(hsd[m], counts[m] + " 0");
  ExpectMeans(dir, "medialkh.dat", MeansOfColumn(dir, 2, 1, counts.size()));
}

TEST(EsecutoreWithSimulator, UsageErrorOfTheSimulatorFailsTheBatch) {
  TempDir dir;
  std::string err;
  auto r = Batch(dir, 2, {"-n", "0"}, &err);
  EXPECT_EQ(r.status, 1);
  // The simulator's reason passes through the runner unchanged.
  EXPECT_EQ(err,
            "progetto: valore fuori intervallo per -n: 0 (sono ammessi i valori da 1 a "
            "1073741824)\n");
  const std::string message =
      "Esecutore: l'esecuzione 1 del simulatore non \xE8 terminata correttamente\n";
  ASSERT_GE(r.out.size(), message.size());
  EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message);
  EXPECT_FALSE(std::filesystem::exists(dir / "riassunto.0"));
}

}  // namespace

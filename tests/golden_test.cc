// The golden corpus: seeded runs of the simulator whose result files,
// standard output and exit status were kept as fixtures (tests/golden, made
// by tests/golden/make_golden).  Each run is redone in a temporary directory
// and must reproduce its fixture byte for byte: the same draws must always
// give the same results, however the simulator computes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::RunProgram;
using testutil::Slurp;
using testutil::TempDir;

const std::string kGoldenDir = std::string(SOURCE_DIR) + "/tests/golden";

struct GoldenRun {
  std::string name;
  std::vector<std::string> options;
};

// Names a run in test listings.
void PrintTo(const GoldenRun& run, std::ostream* os) { *os << run.name; }

// The runs of configs.txt: a name and the options, one run per line.
std::vector<GoldenRun> LoadRuns() {
  std::vector<GoldenRun> runs;
  std::ifstream in(kGoldenDir + "/configs.txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    GoldenRun run;
    if (!(words >> run.name) || run.name[0] == '#') continue;
    for (std::string option; words >> option;) run.options.push_back(option);
    runs.push_back(run);
  }
  return runs;
}

// Every regular file of `dir` by name, with its content.
std::map<std::string, std::string> ReadFiles(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[entry.path().filename().string()] = Slurp(entry.path().string());
    }
  }
  return files;
}

// Empty when equal; otherwise where the two texts first differ, with the
// lines there (at most 200 bytes of each: progress lines end in \r, so the
// standard output of a run is one long line).
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  if (expected == actual) return "";
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  const size_t line_start = expected.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = line_start == std::string::npos ? 0 : line_start + 1;
  const size_t line = std::count(expected.begin(), expected.begin() + from, '\n') + 1;
  auto line_of = [from](const std::string& text) {
    const size_t end = std::min(text.find('\n', from), from + 200);
    return from >= text.size() ? std::string() : text.substr(from, end - from);
  };
  std::ostringstream report;
  report << "first difference at byte " << at << " (line " << line << ") of "
         << expected.size() << " expected, " << actual.size() << " actual bytes\n"
         << "  expected: " << line_of(expected) << "\n"
         << "  actual:   " << line_of(actual);
  return report.str();
}

class GoldenTest : public testing::TestWithParam<GoldenRun> {};

TEST_P(GoldenTest, ReproducesItsFixtureByteForByte) {
  const GoldenRun& run = GetParam();
  TempDir fixture;
  auto untar = RunProgram({"/bin/tar", "-xzf", kGoldenDir + "/" + run.name + ".tar.gz",
                           "-C", fixture.path().string()},
                          fixture.path().string());
  ASSERT_EQ(untar.status, 0) << "cannot unpack the fixture " << run.name;
  std::map<std::string, std::string> expected = ReadFiles(fixture.path());
  ASSERT_EQ(expected.count("stdout"), 1u);
  ASSERT_EQ(expected.count("status"), 1u);
  const std::string expected_out = expected["stdout"];
  const int expected_status = std::stoi(expected["status"]);
  expected.erase("stdout");
  expected.erase("status");

  TempDir work;
  std::vector<std::string> argv = {PROGETTO_BIN};
  argv.insert(argv.end(), run.options.begin(), run.options.end());
  auto result = RunProgram(argv, work.path().string());
  EXPECT_EQ(result.status, expected_status);
  EXPECT_EQ(FirstDifference(expected_out, result.out), "") << "standard output";

  const std::map<std::string, std::string> actual = ReadFiles(work.path());
  for (const auto& [name, content] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      ADD_FAILURE() << name << " was not written";
      continue;
    }
    EXPECT_EQ(FirstDifference(content, it->second), "") << name;
  }
  for (const auto& [name, content] : actual) {
    EXPECT_EQ(expected.count(name), 1u) << name << " was written but is not expected";
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, GoldenTest, testing::ValuesIn(LoadRuns()),
                         [](const testing::TestParamInfo<GoldenRun>& param_info) {
                           return param_info.param.name;
                         });

TEST(GoldenCorpus, ListsRunsThatAllHaveFixtures) {
  const std::vector<GoldenRun> runs = LoadRuns();
  ASSERT_GE(runs.size(), 20u);
  for (const GoldenRun& run : runs) {
    EXPECT_TRUE(std::filesystem::exists(kGoldenDir + "/" + run.name + ".tar.gz"))
        << run.name;
  }
}

}  // namespace

// The runners' table of schemes against the simulator's schemes, and the
// summary layouts derived from it.
#include "runner/schemes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "runner/media.h"
#include "simulator/ambiente.h"
#include "simulator/main.h"
#include "simulator/tipi.h"

namespace {

// The settings that the simulator reads from `args`.
enviroment Settings(std::vector<std::string> args, sdtree* tree) {
  // The option reader starts at argv[1], so without a word in slot 0 the first option would be
  // skipped.
  args.insert(args.begin(), "progetto");
  std::vector<char*> argv;
  // These pointers aim into the strings of args, which must not grow or be reassigned until
  // crea_ambiente has returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  enviroment env;
  // Must precede the call: crea_ambiente keeps this pointer across its reset of env and writes the
  // leaf counts through it. The returned settings still point to the caller's tree.
  env.alberosd = tree;
  EXPECT_EQ(crea_ambiente(static_cast<int>(argv.size()), argv.data(), &env), 1);
  return env;
}

TEST(RunnerSchemes, AreTheSimulatorsSchemesInTheOrderOfTheirTotals) {
  const Schemes simulator = BuiltInSchemes();
  // Fatal on mismatch, because the loop indexes kRunnerSchemes by the simulator's count.
  ASSERT_EQ(std::size(kRunnerSchemes), simulator.size());
  for (size_t k = 0; k < simulator.size(); ++k) {
    const RunnerScheme& ours = kRunnerSchemes[k];
    const Scheme& theirs = *simulator[k];
    SCOPED_TRACE(ours.name);
    EXPECT_STREQ(ours.name, theirs.name());
    EXPECT_STREQ(ours.count_file, theirs.count_file());
    EXPECT_STREQ(ours.bil_file, theirs.bil_file());
    EXPECT_EQ(SchemeFiles(ours), theirs.files());
    // Its batch option sets its batch alone.
    sdtree tree;
    // No -a is passed: with a single scheme selected, crea_ambiente copies one batch over the
    // other, and the two could not differ as checked below. For HSD, "-rh 3" must give batches 3
    // and 1.
    const enviroment env = Settings({ours.batch_option, "3"}, &tree);
    for (size_t other = 0; other < simulator.size(); ++other) {
      EXPECT_EQ(simulator[other]->batch(env), other == k ? 3 : 1) << other;
    }
  }
  EXPECT_LE(std::count_if(std::begin(kRunnerSchemes), std::end(kRunnerSchemes),
                          [](const RunnerScheme& s) { return s.cover; }),
            1);
}

TEST(RunnerSchemes, AveragedFilesAreTheCountFilesThenTheCoverSize) {
  std::vector<std::string> files, means, stems;
  for (const AveragedFile& file : kAveragedFiles) {
    files.push_back(file.file);
    means.push_back(file.mean_file);
    stems.push_back(file.stem);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"hsd.dat", "lkh.dat", "nsubset.dat"}));
  EXPECT_EQ(means,
            (std::vector<std::string>{"mediahsd.dat", "medialkh.dat", "mediasub.dat"}));
  EXPECT_EQ(stems, (std::vector<std::string>{"hsd", "lkh", "sub"}));
  EXPECT_EQ(AveragedIndex("lkh.dat"), 1u);
  // Balanced files are not averaged. The result is then one past the last entry, so callers must
  // compare before indexing.
  EXPECT_EQ(AveragedIndex("bil_lkh.dat"), kNumAveraged);
}

// A summary's first row tells its layout by its column count alone: no two
// layouts may have as many columns.
TEST(SummaryLayouts, AreTheSetsOfSchemesEachWithItsOwnColumnCount) {
  const std::vector<Layout> layouts = SummaryLayouts();
  ASSERT_EQ(layouts.size(), (size_t{1} << kNumRunnerSchemes) - 1);
  std::set<size_t> counts;
  std::set<uint32_t> sets;
  for (Layout layout : layouts) {
    EXPECT_NE(layout.schemes, 0u);
    sets.insert(layout.schemes);
    counts.insert(SummaryColumns(layout).size());
  }
  // Sets drop duplicates, so equal sizes prove that no scheme mask and no column count occurs
  // twice.
  EXPECT_EQ(sets.size(), layouts.size());
  EXPECT_EQ(counts.size(), layouts.size());

  using Files = std::vector<std::string>;
  // Not a concatenation of SchemeFiles: lkh.dat comes before hsd.dat, and revocati.dat sits
  // between two cover files. The three layouts have 10, 8 and 4 columns.
  const Files both = {"nrevocati.dat", "lkh.dat",    "hsd.dat",      "nsubset.dat",
                      "ins.dat",       "canc.dat",   "revocati.dat", "subset.dat",
                      "bil_lkh.dat",   "bil_hsd.dat"};
  const Files hsd = {"nrevocati.dat", "hsd.dat",      "nsubset.dat", "ins.dat",
                     "canc.dat",      "revocati.dat", "subset.dat",  "bil_hsd.dat"};
  const Files lkh = {"nrevocati.dat", "lkh.dat", "revocati.dat", "bil_lkh.dat"};
  ASSERT_EQ(layouts.size(), 3u);
  // Bit k of the mask stands for row k of kRunnerSchemes: 1 is HSD, 2 is LKH, 3 is both.
  EXPECT_EQ(layouts[0], Layout{3});
  EXPECT_EQ(SummaryColumns(layouts[0]), both);
  EXPECT_EQ(layouts[1], Layout{1});
  EXPECT_EQ(SummaryColumns(layouts[1]), hsd);
  EXPECT_EQ(layouts[2], Layout{2});
  EXPECT_EQ(SummaryColumns(layouts[2]), lkh);
}

}  // namespace

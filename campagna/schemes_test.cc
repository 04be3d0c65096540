// campagna's table of schemes against the simulator's schemes: the same
// names, count files and files of the cover, in the same order.
#include "campagna/schemes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "simulator/classiclkh.h"
#include "simulator/hsd.h"

namespace {

// Builds one simulator object per scheme and compares it by index with the row of kRunSchemes at
// the same place, so a row added, dropped or swapped on one side alone fails here.
TEST(RunSchemes, AreTheSimulatorsSchemesInTheOrderOfTheirTotals) {
  std::vector<std::unique_ptr<Scheme>> simulator;
  simulator.push_back(std::make_unique<HsdScheme>());
  simulator.push_back(std::make_unique<ClassicLkhScheme>());
  // Stops the test at once on a mismatch, because the loop below indexes kRunSchemes by the
  // simulator's count.
  ASSERT_EQ(std::size(kRunSchemes), simulator.size());
  for (size_t k = 0; k < simulator.size(); ++k) {
    const RunScheme& ours = kRunSchemes[k];
    const Scheme& theirs = *simulator[k];
    SCOPED_TRACE(ours.name);
    EXPECT_STREQ(ours.name, theirs.name());
    EXPECT_STREQ(ours.file, theirs.count_file());
    EXPECT_STREQ(ours.bil_file, theirs.bil_file());
    const std::vector<std::string> files = theirs.files();
    for (const char* cover : {"nsubset.dat", "ins.dat", "canc.dat"}) {
      EXPECT_EQ(std::find(files.begin(), files.end(), cover) != files.end(), ours.cover)
          << cover;
    }
    EXPECT_TRUE(ours.RunsIn(Schemes::kBoth));
    EXPECT_TRUE(ours.RunsIn(ours.alone));
  }
  // With two rows, different `alone` settings mean that each -a word for a single scheme picks one
  // row.
  EXPECT_NE(kRunSchemes[0].alone, kRunSchemes[1].alone);
}

// The files of each scheme, in the simulator's order: the files of a run
// directory and the columns that the scheme adds to riassunto.dat.
TEST(RunSchemes, ListEachSchemesFilesAsTheSimulatorDoes) {
  const HsdScheme hsd;
  const ClassicLkhScheme lkh;
  const Scheme* simulator[] = {&hsd, &lkh};
  ASSERT_EQ(std::size(kRunSchemes), std::size(simulator));
  for (size_t k = 0; k < std::size(simulator); ++k) {
    const RunScheme& ours = kRunSchemes[k];
    SCOPED_TRACE(ours.name);
    EXPECT_EQ(std::vector<std::string>(ours.files.begin(), ours.files.end()),
              simulator[k]->files());
    EXPECT_FALSE(ours.PerUpdate(ours.file));
    EXPECT_FALSE(ours.PerUpdate(ours.bil_file));
    EXPECT_EQ(ours.PerUpdate("nsubset.dat"), ours.cover);
  }
  EXPECT_FALSE(kRunSchemes[0].PerUpdate("nrevocati.dat"));
}

// The ratio and the difference are HSD's over LKH's, and the cover HSD's, as
// every report names them.
TEST(RunSchemes, TheComparedSchemesAreHsdAgainstLkh) {
  EXPECT_EQ(RatioName(), "HSD/LKH");
  EXPECT_EQ(RatioName(true), "hsd/lkh");
  EXPECT_EQ(DifferenceName(), "HSD - LKH");
  EXPECT_EQ(DifferenceName(true), "hsd-lkh");
  EXPECT_STREQ(kRunSchemes[CoverScheme()].name, "HSD");
}

}  // namespace

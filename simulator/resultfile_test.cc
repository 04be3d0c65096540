#include "simulator/resultfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "simulator/errore.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::Slurp;

using AppendSessionTest = testutil::InTempDir;

// Files kept open between appends must read, after every append, exactly as
// files opened and closed for each line would: each line whole and on disk,
// a file that cannot be opened refused each time and taken once it can.
TEST_F(AppendSessionTest, FilesReadAsWithAnOpenAndCloseForEveryLine) {
  AppendSession session;
  AppendOrFail("canc.dat", "3\n");
  EXPECT_EQ(Slurp("canc.dat"), "3\n");
  const std::string long_line(100000, '7');
  AppendOrFail("canc.dat", long_line + "\n");
  EXPECT_EQ(Slurp("canc.dat"), "3\n" + long_line + "\n");

  fs::create_directory("ins.dat");
  EXPECT_FALSE(AppendToFile("ins.dat", "1\n"));
  EXPECT_THROW(AppendOrFail("ins.dat", "1\n"), FatalError);
  fs::remove("ins.dat");
  AppendOrFail("ins.dat", "2\n");
  EXPECT_EQ(Slurp("ins.dat"), "2\n");
  EXPECT_EQ(Slurp("canc.dat"), "3\n" + long_line + "\n");
}

// A full disk: every append that cannot be written says so, though the file
// stays open; the other files go on.
TEST_F(AppendSessionTest, AWriteThatFailsIsReportedEveryTime) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  AppendSession session;
  EXPECT_FALSE(AppendToFile("/dev/full", "perso\n"));
  EXPECT_FALSE(AppendToFile("/dev/full", "perso\n"));
  AppendOrFail("hsd.dat", "5\n");
  EXPECT_EQ(Slurp("hsd.dat"), "5\n");
}

}  // namespace

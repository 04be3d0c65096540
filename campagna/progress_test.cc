#include "campagna/progress.h"

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

TEST(Progress, Line) {
  EXPECT_EQ(Progress::Line(0, 0, 40, 0.4, 200),
            "[....................] 0/40, trascorso 0:00");
  EXPECT_EQ(
      Progress::Line(10, 1, 40, 65, 200),
      "[#####...............] 10/40, fallite 1, trascorso 1:05, ne manca circa 3:15");
  EXPECT_EQ(Progress::Line(40, 0, 40, 3725, 200),
            "[####################] 40/40, trascorso 1:02:05");
  EXPECT_EQ(Progress::Line(10, 1, 40, 65, 28), "[#####...............] 10/40");
}

// Off a terminal nothing is drawn; on one the line is redrawn in place and
// erased at the end.
TEST(Progress, DrawsOnlyOnATerminal) {
  testutil::Capture plain;
  {
    Progress progress(plain.file(), false, 4);
    progress.Update(1, 0, 1);
  }
  EXPECT_EQ(plain.str(), "");
  testutil::Capture terminal;
  {
    Progress progress(terminal.file(), true, 4);
    progress.Update(1, 0, 1);
  }
  EXPECT_EQ(
      terminal.str(),
      "\r[#####...............] 1/4, trascorso 0:01, ne manca circa 0:03\x1b[K\r\x1b[K");
}

}  // namespace

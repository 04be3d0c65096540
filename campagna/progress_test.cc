#include "campagna/progress.h"

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

TEST(Progress, Line) {
  EXPECT_EQ(Progress::Line(0, 0, 40, 0.4, 200), "[....................] 0/40, elapsed 0:00");
  EXPECT_EQ(Progress::Line(10, 1, 40, 65, 200),
            "[#####...............] 10/40, failed 1, elapsed 1:05, about 3:15 left");
  EXPECT_EQ(Progress::Line(40, 0, 40, 3725, 200),
            "[####################] 40/40, elapsed 1:02:05");
  EXPECT_EQ(Progress::Line(10, 1, 40, 65, 28), "[#####...............] 10/40");
}

// On a terminal the line is redrawn in place and erased at the end; in a log
// a line is written when the interval has passed, and one at the end; quiet
// writes nothing.
TEST(Progress, EachMode) {
  testutil::Capture terminal;
  {
    Progress progress(terminal.file(), ProgressMode::kTerminal, 4);
    progress.Update(1, 0, 1);
    progress.End(4, 0, 2);
  }
  EXPECT_EQ(terminal.str(),
            "\r[#####...............] 1/4, elapsed 0:01, about 0:03 left\x1b[K\r\x1b[K");

  testutil::Capture log;
  {
    Progress progress(log.file(), ProgressMode::kLog, 4, 10);
    progress.Update(0, 0, 0);
    progress.Update(1, 0, 9);  // within the interval: nothing
    progress.Update(2, 1, 12);
    progress.Update(3, 1, 21);
    progress.End(4, 1, 23);
  }
  EXPECT_EQ(log.str(),
            "campagna: runs 0/4, elapsed 0:00\n"
            "campagna: runs 2/4, failed 1, elapsed 0:12, about 0:12 left\n"
            "campagna: runs 4/4, failed 1, elapsed 0:23\n");

  testutil::Capture quiet;
  {
    Progress progress(quiet.file(), ProgressMode::kQuiet, 4);
    progress.Update(1, 0, 100);
    progress.End(4, 0, 200);
  }
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace

#include "campagna/manage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::Campagna;
using testutil::CampagnaOutcome;

class Manage : public testutil::InTempDir {};

// The export's rows without their configuration ids and wall times, sorted:
// what two databases of the same runs share.
std::vector<std::string> Runs(const std::string& db) {
  const CampagnaOutcome exported = Campagna({"export", db});
  EXPECT_EQ(exported.status, 0) << exported.err;
  std::vector<std::string> rows;
  std::istringstream in(exported.out);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    fields.erase(fields.begin() + 15);  // wall_seconds
    fields.erase(fields.begin());       // configuration id
    std::string row;
    for (const std::string& f : fields) row += f + ",";
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Two campaigns run apart, with a configuration and two seeds in common,
// merge into the campaign that runs them all; merging again adds nothing.
TEST_F(Manage, MergeAddsByCanonicalOptions) {
  ASSERT_EQ(Campagna({"run", "a.db", "--runs", "2", "--quiet", "--", "-n", "64", "-r", "4,8"})
                .status,
            0);
  ASSERT_EQ(Campagna({"run", "b.db", "--runs", "3", "--quiet", "--", "-n", "64", "-r", "8,16"})
                .status,
            0);
  ASSERT_EQ(Campagna({"run", "all.db", "--runs", "3", "--quiet", "--", "-n", "64", "-r",
                      "4,8,16"})
                .status,
            0);
  const CampagnaOutcome merge = Campagna({"merge", "m.db", "a.db", "b.db"});
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(merge.out,
            "campagna: merged a.db: 2 configurations, 4 runs added, 0 already there\n"
            "campagna: merged b.db: 2 configurations, 4 runs added, 2 already there\n");
  std::vector<std::string> expected = Runs("all.db");
  // all.db ran seed 3 of -r 4 too, which neither a.db nor b.db has.
  expected.erase(std::remove_if(expected.begin(), expected.end(),
                                [](const std::string& row) {
                                  return row.rfind("-n 64 -r 4,", 0) == 0 &&
                                         row.find(",3,ok,") != std::string::npos;
                                }),
                 expected.end());
  EXPECT_EQ(Runs("m.db"), expected);
  EXPECT_EQ(Campagna({"check", "m.db"}).status, 0);
  const CampagnaOutcome again = Campagna({"merge", "m.db", "b.db"});
  EXPECT_EQ(again.out, "campagna: merged b.db: 2 configurations, 0 runs added, 6 already there\n");
}

// A run stored in both with other results, or runs of another simulator
// build, are refused before anything is written.
TEST_F(Manage, MergeRefusesDifferentResultsAndAnotherBuild) {
  ASSERT_EQ(Campagna({"run", "a.db", "--runs", "2", "--quiet", "--", "-n", "64", "-r", "4"})
                .status,
            0);
  std::filesystem::copy_file("a.db", "edited.db");
  testutil::Sql("edited.db",
                "UPDATE rounds SET hsd = hsd + 1 WHERE round = 0 AND run = "
                "(SELECT id FROM runs WHERE seed = 2); "
                "UPDATE runs SET hsd_total = hsd_total + 1, "
                "hsd_balanced_total = hsd_balanced_total + 1 WHERE seed = 2;");
  CampagnaOutcome merge = Campagna({"merge", "m.db", "a.db", "edited.db"});
  EXPECT_EQ(merge.status, 1);
  EXPECT_EQ(merge.err,
            "campagna: the run of -n 64 -r 4 with seed 2 is stored in edited.db and in a.db "
            "with different results\n");
  EXPECT_FALSE(std::filesystem::exists("m.db"));

  std::filesystem::copy_file("a.db", "other.db");
  testutil::Sql("other.db", "UPDATE runs SET digest = '" + std::string(64, 'f') + "'");
  merge = Campagna({"merge", "a.db", "other.db"});
  EXPECT_EQ(merge.status, 1);
  EXPECT_NE(merge.err.find("the results of two simulator builds are not merged"),
            std::string::npos)
      << merge.err;
  EXPECT_EQ(Runs("a.db").size(), 2u);
}

}  // namespace

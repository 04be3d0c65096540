/*
 * Runs a small real campaign into a temporary database before each test, then has Verify make its
 * runs again and checks the exit status and the text written. The fixture holds the database path
 * and the settings, which a test may alter before verifying. One test leaves the stored numbers
 * alone, one edits them through SQL, and one swaps the simulator binary.
 */
#include "campagna/verify.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

#include "campagna/campaign.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Capture;
using testutil::Sql;
using testutil::TempDir;

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "c.db";
    CampaignSettings campaign;
    campaign.database = db_;
    // The two values of -n give two configurations; with 3 runs each the database holds 6 runs,
    // the total the tests count on.
    campaign.options = {"-n", "32,48", "-r", "4", "-x", "1", "3"};
    campaign.runs = 3;
    campaign.simulator = PROGETTO_BIN;
    Capture out, err;
    int exit_status = -1;
    // A fatal failure here keeps the test body from running on an incomplete database.
    ASSERT_TRUE(
        RunCampaign(campaign, out.file(), err.file(), ProgressMode::kQuiet, &exit_status)
            .ok());
    ASSERT_EQ(exit_status, 0) << err.str();
    settings_.database = db_;
    settings_.simulator = PROGETTO_BIN;
    settings_.jobs = 2;
  }

  // Runs verify, expected to succeed; its exit status, and what it wrote in
  // *out.
  int Run(std::string* out) {
    Capture captured, err;
    // Starts at -1 so that a status Verify never set cannot pass for 0 or 1.
    int exit_status = -1;
    const Status status = Verify(settings_, captured.file(), err.file(),
                                 ProgressMode::kQuiet, &exit_status);
    EXPECT_TRUE(status.ok()) << status.message();
    *out = captured.str();
    return exit_status;
  }

  TempDir dir_;
  std::string db_;
  VerifySettings settings_;
};

TEST_F(VerifyTest, EveryStoredNumberAgreesWithTheRunMadeAgain) {
  std::string out;
  EXPECT_EQ(Run(&out), 0) << out;
  EXPECT_NE(out.find(": 6 agree, 0 differ, 0 could not be made"), std::string::npos)
      << out;
  EXPECT_NE(out.find("6 of 6 runs made again"), std::string::npos) << out;
  settings_.sample = 2;
  EXPECT_EQ(Run(&out), 0) << out;
  EXPECT_NE(out.find("2 of 2 runs made again"), std::string::npos) << out;
}

TEST_F(VerifyTest, EachStoredNumberThatDiffersIsNamed) {
  // The edits fall in two different runs, so 4 of the 6 still agree. Adding 1 to cover makes it
  // differ whatever value was stored.
  Sql(db_,
      "UPDATE rounds SET cover = cover + 1 WHERE round = 1 AND run = "
      "(SELECT id FROM runs WHERE seed = 2 AND configuration = 1);"
      "UPDATE runs SET hsd_total = 1 WHERE seed = 3 AND configuration = 2");
  std::string out;
  EXPECT_EQ(Run(&out), 1) << out;
  EXPECT_NE(out.find("campagna: -n 32 -r 4 -x 1 3 -s 2: round 1: cover stored "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("campagna: -n 48 -r 4 -x 1 3 -s 3: hsd_total stored 1, made again "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(": 4 agree, 2 differ, 0 could not be made"), std::string::npos)
      << out;
}

TEST_F(VerifyTest, OnlyTheSimulatorThatMadeTheRunsVerifiesThem) {
  const std::string other = dir_ / "progetto";
  fs::copy_file(PROGETTO_BIN, other);
  // One byte appended changes the file's digest but not the program's behaviour, so only the
  // digest can tell the copy from the original.
  std::FILE* f = std::fopen(other.c_str(), "ab");
  std::fputc(0, f);
  std::fclose(f);
  fs::permissions(other, fs::perms::owner_all);
  settings_.simulator = other;
  Capture out, err;
  int exit_status = -1;
  const Status status =
      Verify(settings_, out.file(), err.file(), ProgressMode::kQuiet, &exit_status);
  EXPECT_EQ(status.exit_status(), kCampagnaExitFailure) << "verified with another build";
  EXPECT_NE(status.message().find("verify makes them again with the simulator that made "
                                  "them"),
            std::string::npos)
      << status.message();
}

}  // namespace

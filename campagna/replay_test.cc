/*
 * Runs one command line through SimulateInChild and through the program itself, in separate
 * directories, and compares the files they leave.
 */
#include "campagna/replay.h"

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

using testutil::RunProgram;
using testutil::Slurp;
using testutil::TempDir;

TEST(SimulateInChild, WritesTheFilesTheSimulatorWrites) {
  TempDir in_child;
  TempDir by_binary;
  const std::vector<std::string> args = {"progetto", "-n", "64", "-r", "4", "-x", "1", "3",
                                         "-s", "7"};
  // Not 0, so that the check below proves the call set it.
  int status = -1;
  std::string error;
  ASSERT_TRUE(SimulateInChild(args, in_child.path().string(), &status, &error)) << error;
  EXPECT_EQ(status, 0);
  std::vector<std::string> argv = args;
  argv[0] = PROGETTO_BIN;
  ASSERT_EQ(RunProgram(argv, by_binary.path().string()).status, 0);
  for (const char* file : {"revocati.dat", "hsd.dat", "lkh.dat", "riassunto.dat",
                           "totale.dat"}) {
    EXPECT_EQ(Slurp(in_child / file), Slurp(by_binary / file)) << file;
  }
  // A refused command line is still a child that ran: the call succeeds and the simulator's 2
  // arrives in status.
  ASSERT_TRUE(SimulateInChild({"progetto", "-q"}, in_child.path().string(), &status,
                              &error));
  EXPECT_EQ(status, 2);
}

}  // namespace

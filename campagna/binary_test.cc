/*
 * Exercises the digest, the executable check and the in-memory copy on small files in temporary
 * directories. Shell scripts stand for the simulator, since what they print tells which version of
 * the file ran. The copy is run through RunSubprocess by its descriptor, as program_fd.
 */
#include "campagna/binary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "base/subprocess.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;

TEST(Binary, DigestIsTheFilesSha256) {
  TempDir dir;
  std::ofstream(dir / "abc") << "abc";
  std::string error;
  // The file holds three bytes and no newline, the well-known SHA-256 example.
  EXPECT_EQ(FileDigest(dir / "abc", &error),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileDigest(dir / "missing", &error), std::nullopt);
  EXPECT_NE(error.find("cannot read the simulator"), std::string::npos) << error;
}

TEST(Binary, OnlyAnExecutableFileCanBeTheSimulator) {
  TempDir dir;
  std::ofstream(dir / "script") << "#!/bin/sh\n";
  std::string error;
  // A newly created file has no execute permission, so this fails until the chmod below.
  EXPECT_FALSE(CheckExecutable(dir / "script", &error));
  EXPECT_NE(error.find("is not an executable file"), std::string::npos) << error;
  chmod((dir / "script").c_str(), 0755);
  EXPECT_TRUE(CheckExecutable(dir / "script", &error)) << error;
  // A directory usually carries execute permission too, but is refused because it is not a regular
  // file.
  EXPECT_FALSE(CheckExecutable(dir.path().string(), &error));
  EXPECT_FALSE(CheckExecutable(dir / "missing", &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

// The copy is what runs: replacing the file afterwards changes neither
// its digest nor what it executes.
TEST(Binary, TheCopyOfTheSimulatorIsWhatRunsWhateverBecomesOfTheFile) {
  TempDir dir;
  const std::string script = dir / "simulatore";
  std::ofstream(script) << "#!/bin/sh\necho first \"$@\"\n";
  chmod(script.c_str(), 0755);
  std::string error;
  const std::unique_ptr<SimulatorCopy> copy = SimulatorCopy::Make(script, &error);
  ASSERT_TRUE(copy) << error;
  EXPECT_EQ(copy->digest(), FileDigest(script, &error));
  // Another script now stands under the same name, so running by path would print "second".
  std::filesystem::remove(script);
  std::ofstream(script) << "#!/bin/sh\necho second\n";
  SubprocessCommand command;
  // argv[0] still names the replaced path, but the program comes from program_fd.
  command.argv = {script, "-n", "16"};
  command.program_fd = copy->fd();
  SubprocessEnd end;
  ASSERT_TRUE(RunSubprocess(command, &end, &error)) << error;
  EXPECT_EQ(end.output, "first -n 16\n");
  // A copy cannot be written to.
  EXPECT_LT(write(copy->fd(), "x", 1), 0);
  EXPECT_FALSE(SimulatorCopy::Make(dir / "missing", &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

// The tests run from the top of the build directory, where progetto is.
TEST(Binary, TheDefaultSimulatorIsTheProgettoNextToTheProgram) {
  // Compared as paths, so that repeated slashes make no difference.
  EXPECT_EQ(std::filesystem::path(DefaultSimulator()),
            std::filesystem::path(PROGETTO_BIN));
}

}  // namespace

#include "campagna/binary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/testutil.h"

namespace {

using testutil::TempDir;

TEST(Binary, DigestIsTheFilesSha256) {
  TempDir dir;
  std::ofstream(dir / "abc") << "abc";
  std::string error;
  EXPECT_EQ(FileDigest(dir / "abc", &error),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileDigest(dir / "missing", &error), std::nullopt);
  EXPECT_NE(error.find("impossibile leggere il simulatore"), std::string::npos) << error;
}

TEST(Binary, OnlyAnExecutableFileCanBeTheSimulator) {
  TempDir dir;
  std::ofstream(dir / "script") << "#!/bin/sh\n";
  std::string error;
  EXPECT_FALSE(CheckExecutable(dir / "script", &error));
  EXPECT_NE(error.find("non e' un file eseguibile"), std::string::npos) << error;
  chmod((dir / "script").c_str(), 0755);
  EXPECT_TRUE(CheckExecutable(dir / "script", &error)) << error;
  EXPECT_FALSE(CheckExecutable(dir.path().string(), &error));
  EXPECT_FALSE(CheckExecutable(dir / "missing", &error));
  EXPECT_NE(error.find("non esiste"), std::string::npos) << error;
}

// The tests run from the top of the build directory, where progetto is.
TEST(Binary, TheDefaultSimulatorIsTheProgettoNextToTheProgram) {
  EXPECT_EQ(std::filesystem::path(DefaultSimulator()),
            std::filesystem::path(PROGETTO_BIN));
}

}  // namespace

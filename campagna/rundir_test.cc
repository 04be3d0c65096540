/*
 * Builds small directories on disk and checks which of them the run directory functions recognise,
 * empty and delete, and which they refuse and leave in place. A table of cases goes first through
 * InspectRunDirectory and then through RemoveRunFiles, in that order because a successful removal
 * takes the directory away. The remaining tests cover the file names alone and the making of
 * scratch directories, for which TMPDIR is changed and put back.
 */
#include "campagna/rundir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Slurp;
using testutil::TempDir;

TEST(RunDirectory, TheNamesARunLeaves) {
  for (const char* name : {"hsd.dat", "riassunto.dat", ".riassunto.dat.tmp", "totale.dat",
                           "esecuzione.txt", ".esecuzione.txt.tmp", "progetto.out"}) {
    EXPECT_TRUE(IsRunFileName(name)) << name;
  }
  // Names must match whole: ".hsd.dat" has the leading dot of a temporary but not its ".tmp"
  // ending.
  for (const char* name : {"notes.txt", "hsd.dat.bak", ".hsd.dat", "riassunto.0", "lock",
                           ""}) {
    EXPECT_FALSE(IsRunFileName(name)) << name;
  }
}

TEST(RunDirectory, OnlyRegularRunFilesAreRecognisedAndRemoved) {
  // Stands for data beyond the run directory, reachable from it through the link made in one of
  // the cases.
  TempDir outside;
  std::ofstream(outside / "hsd.dat") << "the user's\n";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> fill;
    const char* error;  // empty: a run directory
    bool empty;
    bool ours;
  } cases[] = {
      {"empty", [](const fs::path&) {}, "", true, false},
      {"a run of one",
       [](const fs::path& d) {
         std::ofstream(d / "hsd.dat") << "1\n";
         // Opening the stream creates the file even though no bytes are written, and its name
         // alone makes the directory count as ours.
         std::ofstream(d / "progetto.out") << "";
       },
       "", false, true},
      {"result files only", [](const fs::path& d) { std::ofstream(d / "lkh.dat") << "1\n"; },
       "", false, false},
      {"another file",
       [](const fs::path& d) {
         std::ofstream(d / "hsd.dat") << "1\n";
         std::ofstream(d / "notes.txt") << "mine\n";
       },
       "it holds notes.txt, which no run writes", false, false},
      {"a link among the run files",
       [&outside](const fs::path& d) { fs::create_symlink(outside / "hsd.dat", d / "hsd.dat"); },
       "its hsd.dat is not a regular file", false, false},
      {"a subdirectory",
       [](const fs::path& d) { fs::create_directory(d / "canc.dat"); },
       "its canc.dat is not a regular file", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The run directory sits one level below the TempDir, so RemoveRunFiles can delete it without
    // taking away the TempDir itself.
    const fs::path run = dir.path() / "run";
    fs::create_directory(run);
    c.fill(run);
    RunDirectoryContents contents;
    std::string error;
    const bool recognised = *c.error == '\0';
    EXPECT_EQ(InspectRunDirectory(run.string(), &contents, &error), recognised) << error;
    // The message is written on failure only, so it must still be empty for a recognised
    // directory.
    EXPECT_EQ(error, c.error);
    // After a refusal the contents may be half filled, depending on which entry was read first, so
    // they are compared only on success.
    if (recognised) {
      EXPECT_EQ(contents.empty, c.empty);
      EXPECT_EQ(contents.ours, c.ours);
    }
    // rmdir fails on a directory that is not empty, so success also shows that the run files went
    // first.
    EXPECT_EQ(RemoveRunFiles(run.string(), true, &error), recognised) << error;
    EXPECT_EQ(fs::exists(run), !recognised);
  }
  // The link was refused as not a regular file before anything was unlinked, and its target is
  // unchanged.
  EXPECT_EQ(Slurp(outside / "hsd.dat"), "the user's\n");

  // A link to a run directory is not one.
  TempDir dir;
  // This directory is empty and would be accepted under its own name; through the link, opening it
  // with O_NOFOLLOW fails.
  fs::create_directory(dir.path() / "run");
  fs::create_directory_symlink(dir.path() / "run", dir.path() / "link");
  RunDirectoryContents contents;
  std::string error;
  EXPECT_FALSE(InspectRunDirectory(dir / "link", &contents, &error));
  EXPECT_FALSE(RemoveRunFiles(dir / "link", true, &error));
  EXPECT_TRUE(fs::exists(dir / "run"));
}

TEST(RunDirectory, TemporaryDirectoriesAreNewAndUnderTmpdir) {
  TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::string error;
  const std::string a = MakeTemporaryDirectory("campagna-test", &error);
  const std::string b = MakeTemporaryDirectory("campagna-test", &error);
  // Restored before the checks, with an unset variable kept distinct from an empty one.
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), dir.path());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the random ending open.
  EXPECT_EQ(fs::path(a).filename().string().rfind("campagna-test.", 0), 0u);
  EXPECT_TRUE(fs::is_directory(a));
}

}  // namespace
